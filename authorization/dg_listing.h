// Who uses a block device, as lsof means it for one: the processes that
// hold the device or one of its partitions (or a device built on them) open,
// or have a file, working folder, root, executable or mapping on a
// filesystem mounted from them; the kernel's own users (swap areas, devices
// built on them) as records of process 0. Found by a walk of /proc; no other
// program is run.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "authorization/dg_device.h"

inline constexpr const char* kDGListEnd = "---com.halvorn.diskgrant.END---\n";
inline constexpr const char* kDGListAbort = "\n---com.halvorn.diskgrant.ABORT---\n";
// Whole seconds a listing may take before it is stopped.
inline constexpr int kDGListLimit = 5;

inline constexpr size_t kDGMaxTargets = 256;

// The devices and filesystems that count as the disk.
struct dg_targets {
    dev_t block[kDGMaxTargets];  // the device, its partitions, what is built on them
    size_t blocks;
    dev_t fs[kDGMaxTargets];     // st_dev of filesystems mounted from them
    size_t filesystems;
    char kernel[8][64];          // kernel users: "swap", or a device built on the disk
    size_t kernelUsers;
};

// Collects the targets of a device from sysfs (sys), the mount table
// (mountinfo) and the swap areas (swaps).
void dg_collect_targets(dev_t rdev, const char* sys, const char* mountinfo, const char* swaps, dg_targets* out);
// Writes one "p", "c" and "L" record per user of the targets to fd out,
// walking proc ("/proc") and leaving out the processes skip and skip2; 0, or
// -1 when a write failed or proc cannot be read.
int dg_write_users(int out, const dg_targets* targets, const char* proc, pid_t skip, pid_t skip2);

// The listing of command 13: the records, written by a child process, then
// the end marker when it finished, else the abort marker. A child that runs
// for more than kDGListLimit whole seconds is killed ("lsof stalled").
void dg_list_processes(int out, const dg_device* device);
// The same frame around any walk, with its own limit (for tests).
void dg_list_bounded(int out, const char* name, int limit, int (*walk)(int out, void* context), void* context);
