// Rights diskgrant has granted, remembered per device name for the life of
// the process and bound to the medium they were granted for, and the check
// that consults them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "authorization/dg_caller.h"
#include "authorization/dg_device.h"
#include "authorization/dg_wire.h"

// The reference a right was granted under: the client's 32-byte form, kept
// as it came. It carries no authority of its own.
struct dg_auth {
    unsigned char form[kDGFormSize];
};

struct access_entry {
    access_entry* next;
    access_entry** back;  // the field that points at this entry
    char* device;         // behind the record, in the same allocation
    dg_auth* auth;
    int level;            // 0 read, 1 write
    dev_t rdev;           // the device and its whole disk's diskseq when granted
    uint64_t diskseq;
};

inline constexpr size_t kDGBuckets = 1024;

extern unsigned char global_allow;
extern access_entry* access_cache[kDGBuckets];

void dg_auth_release(dg_auth* auth);
// The bucket of a device name.
uint32_t dg_bucket(const char* device);
// The device's entry (or null) and its bucket.
access_entry* access_entry_from_name(const char* device, uint32_t* bucket);
// Checks the right to a level (0 read, 1 write) of a resolved device for
// the caller, consulting and filling the cache. An entry counts only for the
// device number and medium (diskseq) it was granted for: any other drops it
// and the authority is asked again; a disk without a diskseq is asked every
// time. The reference passes to the cache or is released. 0, or -1 with
// errno (13 refused, 12 no memory).
int get_access(const dg_caller* caller, dg_auth* auth, const dg_device* device, int level, int interactive);
// "revoke read" (level 0) forgets the device's entry, "revoke write" (level
// 1) lowers a write entry to read; the entry is found by the name it was
// granted under, whether or not that node still exists. 0, or -1 with errno
// ENOENT when nothing was dropped.
int revoke_access(const char* device, int level);
