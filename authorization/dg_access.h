// Rights diskgrant has granted, remembered per device for the life of the
// process, and the check that consults them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "authorization/dg_caller.h"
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
};

inline constexpr size_t kDGBuckets = 1024;

extern unsigned char global_allow;
extern access_entry* access_cache[kDGBuckets];

void dg_auth_release(dg_auth* auth);
// The bucket of a device name.
uint32_t dg_bucket(const char* device);
// The device's entry (or null) and its bucket.
access_entry* access_entry_from_name(const char* device, uint32_t* bucket);
// Checks the right to a level (0 read, 1 write) of the canonical device for
// the caller, consulting and filling the cache. The reference passes to the
// cache or is released. 0, or -1 with errno (13 refused, 12 no memory).
int get_access(const dg_caller* caller, dg_auth* auth, const char* device, int level, int interactive);
// "revoke read" (level 0) forgets the device; "revoke write" (level 1) lowers
// a write entry to read. Always 0.
int revoke_access(const char* device, int level);
