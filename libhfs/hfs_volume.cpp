#include "libhfs/hfs_volume.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

#include "libhfs/hfs_error.h"

std::atomic<uint32_t> hfs_option_flags{0};

void hfs_set_option_flags(uint32_t bits) { hfs_option_flags.fetch_or(bits); }

namespace {

void init_special(hfs_volume* vol, hfs_file* f, uint32_t cnid, const char* name) {
    f->volume = vol;
    f->fileID = cnid;
    f->parentID = HFS_ROOT_PARENT_ID;
    f->name = name;
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

hfs_volume* hfs_volume_alloc() {
    // Value-initialised: every plain field starts at zero.
    hfs_volume* vol = new (std::nothrow) hfs_volume();
    if (!vol) {
        HFS_ERROR(1);
        return nullptr;
    }
    vol->sectorSize = 512;
    init_special(vol, &vol->allocationFile, HFS_ALLOCATION_FILE_ID, ":/Allocation File/:");
    init_special(vol, &vol->extentsFile, HFS_EXTENTS_FILE_ID, ":/Extents File/:");
    init_special(vol, &vol->catalogFile, HFS_CATALOG_FILE_ID, ":/Catalog File/:");
    init_special(vol, &vol->attributesFile, HFS_ATTRIBUTES_FILE_ID, ":/Attributes File/:");
    init_special(vol, &vol->startupFile, HFS_STARTUP_FILE_ID, ":/Startup File/:");
    init_special(vol, &vol->badBlockFile, HFS_BAD_BLOCK_FILE_ID, ":/Bad Block File/:");
    return vol;
}

void hfs_volume_free(hfs_volume* vol) {
    if (!vol) return;
    delete vol;
}

int hfs_is_wrapped(const hfs_volume* vol) {
    return vol->signature == HFS_SIG_HFS && be16(vol->header + 124) == HFS_SIG_HFSPLUS ? 1 : 0;
}

int hfs_is_hfs_plus(const hfs_volume* vol) { return vol->signature != HFS_SIG_HFS ? 1 : 0; }

uint32_t hfs_end_reserved_blocks(const hfs_volume* vol) {
    if (!vol->blockSize) return 0;
    const uint64_t bytes = 2ull * vol->sectorSize;
    return uint32_t((bytes + vol->blockSize - 1) / vol->blockSize);
}

hfs_extent hfs_embedded_extent(const hfs_volume* vol) {
    if (vol->signature != HFS_SIG_HFS) return {0, 0};
    return {be16(vol->header + 126), be16(vol->header + 128)};
}

void hfs_fs_lock_real(hfs_volume* vol, const char* file, uint32_t line) {
    try {
        vol->lock.lock();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "pthread_mutex_lock() returned %d\n", e.code().value());
        hfs_assert_failed("0", __func__, __LINE__, __FILE__);
    }
    ++vol->lockCount;
}

int hfs_fs_trylock_real(hfs_volume* vol, const char* file, uint32_t line) {
    if (!vol->lock.try_lock()) return 0;
    ++vol->lockCount;
    return 1;
}

void hfs_fs_unlock_real(hfs_volume* vol, const char* file, uint32_t line) {
    if (!vol->lockCount) hfs_assert_failed("volume->lockcount", __func__, __LINE__, __FILE__);
    --vol->lockCount;
    vol->lock.unlock();
}

uint32_t hfs_next_cnid(hfs_volume* vol) {
    hfs_fs_lock(vol);
    if (vol->nextCatalogID == 0xFFFFFFFFu) {
        if (!hfs_is_hfs_plus(vol)) {
            hfs_fs_unlock(vol);
            HFS_ERROR(32);
            return 0;
        }
        vol->attributes |= hfsCatalogNodeIDsReused;
        vol->nextCatalogID = HFS_FIRST_USER_CNID;
    }
    if (vol->nextCatalogID < HFS_FIRST_USER_CNID) vol->nextCatalogID = HFS_FIRST_USER_CNID;
    const uint32_t id = vol->nextCatalogID++;
    hfs_fs_unlock(vol);
    return id;
}

uint32_t hfs_time_now() { return uint32_t(uint64_t(std::time(nullptr)) + HFS_EPOCH_OFFSET); }

uint32_t hfs_local_time_now() {
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return uint32_t(uint64_t(timegm(&local)) + HFS_EPOCH_OFFSET);
}
