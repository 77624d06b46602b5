// The processes that hold a block device open, as "p", "c" and "L" field
// lines, found by a walk of /proc (no other program is run).
#pragma once

#include <sys/types.h>

inline constexpr const char* kDGListEnd = "---com.halvorn.diskgrant.END---\n";
inline constexpr const char* kDGListAbort = "\n---com.halvorn.diskgrant.ABORT---\n";

// Writes one record per process with a descriptor on the device to fd out,
// then the end marker; the abort marker when /proc cannot be read or a write
// fails. A device nobody holds is an empty list closed by the end marker.
void dg_list_processes(int out, dev_t rdev);
