// Volume open, close and header flush.
#include "libhfs/hfs_open.h"

#include <cerrno>
#include <cstring>

#include "base/engine_log.h"
#include "libfsutils/cache.h"
#include "libhfs/btree/btree.h"
#include "libhfs/hfs_btree.h"
#include "libhfs/hfs_consist.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_identity.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_wrapper.h"

namespace {

inline constexpr uint32_t kQv01 = 0x51763031;  // "Qv01"

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

bool known_signature(const uint8_t* h) {
    const uint16_t sig = get16(h);
    return sig == HFS_SIG_HFS || sig == HFS_SIG_HFSPLUS || sig == HFS_SIG_HFSX;
}

// 1 writable, 0 read-only, -1 refused (error 3 recorded for letters out of
// order; nothing recorded for an unknown letter).
int parse_mode(const char* mode) {
    if (!mode || !*mode) return -1;
    int writable = 0;
    if (mode[0] == 'w')
        writable = 1;
    else if (mode[0] == '+')
        return HFS_ERROR(3);
    else if (mode[0] != 'r')
        return -1;
    for (const char* p = mode + 1; *p; ++p) {
        if (*p == '+')
            writable = 1;
        else if (*p == 'r' || *p == 'w')
            return HFS_ERROR(3);
        else
            return -1;
    }
    return writable;
}

int read_header_at(hfs_volume* vol, uint64_t at) {
    if (at + HFS_HEADER_SIZE > vol->offset + vol->size) {
        errno = EINVAL;
        return HFS_ERROR(4, errno, at, HFS_HEADER_SIZE);
    }
    if (cache_read(vol->cache, at, vol->header, HFS_HEADER_SIZE) != 0) return HFS_ERROR(4, errno, at, HFS_HEADER_SIZE);
    return 0;
}

// Releases a handle whose open failed: its trees and hash entries, without
// writing its header.
void discard(hfs_volume* vol) {
    if (vol->hotFilesTree) bt_close(vol->hotFilesTree);
    vol->hotFilesTree = nullptr;
    if (vol->hotFilesFile) hfs_file_release(vol->hotFilesFile);
    vol->hotFilesFile = nullptr;
    hfs_close_btrees(vol);
    hfs_journal_close(vol);
    hfs_volume_free(vol);
}

// The folder ID of the hard-link folder, 0 when there is none.
uint32_t private_folder_id(hfs_volume* vol) {
    BTreeIterator* it = hfs_catalog_find_private_folder(vol);
    if (!it) return 0;
    uint32_t length = 0;
    const uint8_t* data = bti_data(it, &length);
    uint32_t id = 0;
    if (data && length >= 12 && get16(data) == HFSPLUS_FOLDER_RECORD)
        id = uint32_t(get16(data + 8)) << 16 | get16(data + 10);
    bti_release(it);
    return id;
}

hfs_volume* fail(hfs_volume* vol) {
    discard(vol);
    return nullptr;
}

thread_local bool checksSkipped = false;
thread_local bool wrapperRepairing = false;

}  // namespace

hfs_open_checks_skipped::hfs_open_checks_skipped(bool skip) : previous_(checksSkipped) { checksSkipped = checksSkipped || skip; }
hfs_open_checks_skipped::~hfs_open_checks_skipped() { checksSkipped = previous_; }

// Whether a writable open has to check the volume: HFS and unjournaled
// volumes left in use, and journaled ones this engine left in use, since
// the journal never covered its own writes.
bool hfs_open_needs_check(const hfs_volume* vol) {
    const bool inUse = (vol->attributes & hfsVolumeInconsistent) || !(vol->attributes & hfsVolumeUnmounted);
    if (!inUse) return false;
    if (!hfs_is_hfs_plus(vol) || !(vol->attributes & hfsVolumeJournaled)) return true;
    return (vol->attributes & hfsVolumeInconsistent) && vol->lastMountedVersion == kQv01;
}

bool hfs_open_check_fails(hfs_volume* vol) {
    if (!hfs_open_needs_check(vol)) return hfs_check_trees(vol) != 0;
    hfs_check_report report{};
    return hfs_check_volume(vol, &report) != 0;
}

hfs_volume* hfs_open(cache* c, uint64_t offset, uint64_t containerOffset, uint64_t size, const char* mode) {
    hfs_volume* vol = hfs_volume_alloc();
    if (!vol) return nullptr;
    vol->sectorSize = 512;
    vol->cache = c;
    vol->offset = offset;
    vol->containerOffset = containerOffset;
    vol->size = size;

    const int writable = parse_mode(mode);
    if (writable < 0) return fail(vol);
    vol->writable = uint32_t(writable);

    if (read_header_at(vol, offset + HFS_HEADER_OFFSET) != 0) return fail(vol);
    if (!known_signature(vol->header)) {
        const uint32_t deviceSector = cache_sector_size(c);
        if (deviceSector == 512 || deviceSector == 0 || deviceSector > 65536) {
            HFS_ERROR(5, get16(vol->header));
            return fail(vol);
        }
        if (read_header_at(vol, offset + 2ull * deviceSector) != 0) return fail(vol);
        if (!known_signature(vol->header)) {
            HFS_ERROR(5, get16(vol->header));
            return fail(vol);
        }
        vol->sectorSize = deviceSector;
    }
    if (size < 4ull * vol->sectorSize) {
        HFS_ERROR(7, size, 4ull * vol->sectorSize);
        return fail(vol);
    }
    if (!hfs_parse_volume_header(vol, offset, size)) return fail(vol);
    // A volume its owner locked is never written. A wrapper carries the
    // lock by design (old systems only read it); its embedded volume decides.
    if (vol->writable && (vol->attributes & hfsVolumeSoftwareLock) && !hfs_is_wrapped(vol)) {
        HFS_ERROR(8);
        return fail(vol);
    }

    if (hfs_is_hfs_plus(vol) && (vol->attributes & hfsVolumeJournaled)) {
        // Reading needs no journal: a damaged one is only left closed.
        if (hfs_journal_open(vol) != 0 && vol->writable) return fail(vol);
        if (vol->writable) {
            if (read_header_at(vol, offset + 2ull * vol->sectorSize) != 0) return fail(vol);
            if (!hfs_parse_volume_header(vol, offset, size)) return fail(vol);
        }
    }

    // Special files: IDs, names and parents come with the handle.
    const uint32_t fileFlags = vol->writable ? HFSFF_WRITABLE : 0;
    for (hfs_file* f : {&vol->allocationFile, &vol->extentsFile, &vol->catalogFile, &vol->attributesFile,
                        &vol->startupFile, &vol->badBlockFile})
        f->flags = fileFlags;
    vol->extentsPerRecord = hfs_is_hfs_plus(vol) ? 8 : 3;
    if (hfs_is_hfs_plus(vol)) {
        hfs_fork& bitmap = vol->allocationFile.dataFork;
        const uint64_t need = (uint64_t(vol->totalBlocks) - 1) / 8 + 1;
        if (bitmap.logicalSize < need) {
            const uint64_t rounded = (need + vol->blockSize - 1) / vol->blockSize * vol->blockSize;
            if (uint64_t(bitmap.totalBlocks) * vol->blockSize < rounded) {
                HFS_ERROR(29);
                return fail(vol);
            }
            bitmap.logicalSize = rounded;
        }
    }
    for (hfs_file* f : {&vol->allocationFile, &vol->catalogFile, &vol->extentsFile, &vol->startupFile,
                        &vol->attributesFile}) {
        f->refCount = 1;
        hfs_file_hash_insert(f);
    }
    if (hfs_open_btrees(vol) != 0) return fail(vol);

    // A volume marked clean still has its trees checked before anything is
    // written: an edit in a tree with keys out of order, or whose map calls
    // a live node free, would spread the damage over records it holds.
    if (vol->writable && !checksSkipped &&
        (hfs_open_needs_check(vol) ? hfs_check_consistency(vol, true) : hfs_check_trees(vol)) != 0) {
        HFS_ERROR(29);
        // A wrapper holds nothing but its embedded volume: one whose own
        // structures are torn (a cut while a new one was written) is
        // written again around it, then opened.
        const bool wrapper = hfs_is_wrapped(vol) != 0;
        discard(vol);
        if (!wrapper || wrapperRepairing || hfs_wrapper_repair(c, offset, size) != 0) return nullptr;
        wrapperRepairing = true;
        hfs_volume* again = hfs_open(c, offset, containerOffset, size, mode);
        wrapperRepairing = false;
        return again;
    }

    if (vol->writable) {
        vol->attributes = (vol->attributes & ~hfsVolumeUnmounted) | hfsVolumeInconsistent;
        if (hfs_is_hfs_plus(vol)) vol->lastMountedVersion = kQv01;
        // A volume that cannot carry the in-use mark is not written to.
        if (hfs_flush_volume_header(vol) != 0 || cache_flush(c) != 0) {
            if (hfs_last_error() != 31) HFS_ERROR(21, errno);
            return fail(vol);
        }
    }

    hfs_metadata_zone_init(vol);
    if (vol->hotFileBlocks && hfs_hotfiles_open(vol) != 0)
        hfs_log("Unable to open hot files B-Tree; the hot files B-Tree may be damaged.");

    if (hfs_is_hfs_plus(vol)) vol->privateFolderID = private_folder_id(vol);
    return vol;
}

hfs_volume* hfs_open_embedded(hfs_volume* wrapper, const char* mode) {
    if (!wrapper || !hfs_is_wrapped(wrapper)) {
        HFS_ERROR(30);
        return nullptr;
    }
    const hfs_extent e = hfs_embedded_extent(wrapper);
    const uint64_t offset = wrapper->offset + uint64_t(wrapper->firstBlockSector) * wrapper->sectorSize +
                            uint64_t(e.startBlock) * wrapper->blockSize;
    const uint64_t size = uint64_t(wrapper->blockSize) * e.blockCount;
    return hfs_open(wrapper->cache, offset, wrapper->offset, size, mode);
}

int hfs_close(hfs_volume* vol) {
    if (!vol) return 0;
    int result = 0;
    {
        hfs_volume_lock_guard guard(vol);
        if (vol->hotFilesTree && bt_close(vol->hotFilesTree) != 0) result = -1;
        vol->hotFilesTree = nullptr;
        if (vol->hotFilesFile && hfs_file_release(vol->hotFilesFile) != 0) result = -1;
        vol->hotFilesFile = nullptr;
        while (hfs_file* f = vol->openFiles) {
            if (hfs_file_release(f) != 0) result = -1;
            // A release that failed may leave the handle listed: never loop on it.
            if (vol->openFiles == f) {
                vol->openFiles = f->next;
                if (f->next) f->next->prevLink = &vol->openFiles;
                f->prevLink = nullptr;
            }
        }
        if (vol->catalogTree && bt_close(vol->catalogTree) != 0) result = -1;
        if (vol->extentsTree && bt_close(vol->extentsTree) != 0) result = -1;
        vol->catalogTree = vol->extentsTree = nullptr;
        if (hfs_journal_close(vol) != 0) result = -1;
        if (cache_flush(vol->cache) != 0) result = HFS_ERROR(21, errno);
        if (vol->writable) {
            // The clean mark goes down only over metadata that reached the disk.
            if (result == 0) {
                vol->attributes = (vol->attributes & ~hfsVolumeInconsistent) | hfsVolumeUnmounted;
                if (hfs_flush_volume_header(vol) != 0) result = -1;
                if (result == 0 && cache_flush(vol->cache) != 0) result = HFS_ERROR(21, errno);
            }
        }
    }
    hfs_volume_free(vol);
    return result;
}

int hfs_commit_barrier(hfs_volume* vol) {
    if (!vol || !vol->writable) return 0;
    hfs_volume_lock_guard guard(vol);
    int result = 0;
    // Ordinary files only: a special file's record is the header itself.
    for (hfs_file* f = vol->openFiles; f; f = f->next)
        if (hfs_flush_file_metadata(f) != 0) result = -1;
    for (BTree* t : {vol->catalogTree, vol->extentsTree, vol->hotFilesTree})
        if (t && bt_flush_all(t) != 0) result = -1;
    if (cache_flush(vol->cache) != 0) result = HFS_ERROR(21, errno);
    return result;
}
