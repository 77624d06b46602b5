#include "authorization/dg_access.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "authorization/dg_authority.h"

unsigned char global_allow = 0;
access_entry* access_cache[kDGBuckets];

void dg_auth_release(dg_auth* auth) { free(auth); }

uint32_t dg_bucket(const char* device) {
    uint32_t h = 0x10EA2E39u;
    for (const char* p = device; *p; p++) {
        const int32_t c = static_cast<signed char>(*p);
        h = (h << 5) ^ static_cast<uint32_t>(c) ^ (h >> 27);
    }
    return h & 0x3FF;
}

access_entry* access_entry_from_name(const char* device, uint32_t* bucket) {
    const uint32_t b = dg_bucket(device);
    if (bucket) *bucket = b;
    for (access_entry* e = access_cache[b]; e; e = e->next)
        if (strcmp(e->device, device) == 0) return e;
    return nullptr;
}

namespace {

void drop_entry(access_entry* entry) {
    *entry->back = entry->next;
    if (entry->next) entry->next->back = entry->back;
    dg_auth_release(entry->auth);
    free(entry);
}

}  // namespace

int get_access(const dg_caller* caller, dg_auth* auth, const dg_device* device, int level, int interactive) {
    if (global_allow) {
        dg_auth_release(auth);
        return 0;
    }
    uint32_t bucket;
    access_entry* entry = access_entry_from_name(device->canonical, &bucket);
    // A right dies with its medium: another disk under the same name is a
    // new question.
    if (entry && (entry->rdev != device->rdev || entry->diskseq != device->diskseq || device->diskseq == 0)) {
        drop_entry(entry);
        entry = nullptr;
    }
    if (entry && entry->level >= level) {
        dg_auth_release(auth);
        return 0;
    }
    const dg_verdict v = dg_authority_check(caller, level ? kDGActionWriteDisk : kDGActionReadDisk, device, interactive);
    if (v != DG_GRANTED) {
        dg_auth_release(auth);
        errno = EACCES;
        return -1;
    }
    if (entry) {
        dg_auth_release(auth);
    } else {
        const size_t len = strlen(device->canonical);
        entry = static_cast<access_entry*>(malloc(sizeof(access_entry) + len + 1));
        if (!entry) {
            dg_auth_release(auth);
            errno = ENOMEM;
            return -1;
        }
        entry->device = reinterpret_cast<char*>(entry + 1);
        memcpy(entry->device, device->canonical, len + 1);
        entry->auth = auth;
        entry->rdev = device->rdev;
        entry->diskseq = device->diskseq;
        entry->next = access_cache[bucket];
        entry->back = &access_cache[bucket];
        if (entry->next) entry->next->back = &entry->next;
        access_cache[bucket] = entry;
    }
    entry->level = level;
    return 0;
}

int revoke_access(const char* device, int level) {
    access_entry* entry = access_entry_from_name(device, nullptr);
    if (entry && level == 0) {
        drop_entry(entry);
        return 0;
    }
    if (entry && entry->level == 1) {
        entry->level = 0;
        return 0;
    }
    errno = ENOENT;
    return -1;
}
