// Wrapped volumes: resize through a new wrapper, and their size limits.
#include "libhfs/hfs_resize_wrapped.h"

#include <cerrno>
#include <cstring>

#include "base/engine_log.h"
#include "base/text_conv.h"
#include "libfsutils/block_move.h"
#include "libfsutils/cache.h"
#include "libhfs/hfs_dryrun.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_open.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_used.h"
#include "libhfs/hfs_wrapper.h"

namespace {

void report(hfs_progress_fn progress, void* data, uint32_t operation, int32_t value) {
    if (progress) progress(operation, value, data);
}

// The embedded volume's block size and used bytes, read-only. 0 / -1.
int embedded_usage(hfs_volume* vol, uint32_t* blockSize, uint64_t* used) {
    hfs_volume* e = hfs_open_embedded(vol, "r");
    if (!e) return -1;
    *blockSize = e->blockSize;
    *used = (uint64_t(e->totalBlocks) - std::min(e->freeBlocks, e->totalBlocks)) * e->blockSize;
    hfs_close(e);
    return 0;
}

// Where a layout puts the embedded volume, from the wrapper's start.
uint64_t embedded_start(const hfs_wrapper_layout& l) {
    return uint64_t(l.firstBlockSector) * 512 + uint64_t(l.wrapperBlocks) * l.blockSize;
}

hfs_volume* fail(hfs_volume* embedded, hfs_volume* wrapper) {
    hfs_close(embedded);
    hfs_close(wrapper);
    return nullptr;
}

}  // namespace

hfs_volume* hfs_resize_wrapped(hfs_volume* vol, uint64_t newSize, hfs_progress_fn progress, void* data,
                               uint32_t flags, uint32_t pbs, uint64_t rangeStart, uint64_t rangeEnd) {
    if (!vol) return nullptr;
    if (!hfs_is_wrapped(vol) || !vol->writable) {
        if (!hfs_is_wrapped(vol))
            HFS_ERROR(30);
        else
            HFS_ERROR(95, HFS_BAD_BLOCK_FILE_ID);
        hfs_close(vol);
        return nullptr;
    }
    cache* c = vol->cache;
    const uint64_t oldSize = vol->size, oldOffset = vol->offset;
    const uint32_t oldBlockSize = vol->blockSize;
    const hfs_extent oldExtent = hfs_embedded_extent(vol);
    const uint64_t oldEmbedded = oldOffset + uint64_t(vol->firstBlockSector) * 512 + uint64_t(oldExtent.startBlock) * oldBlockSize;
    char name[128] = "untitled";
    {
        uint8_t pname[32] = {};
        pname[0] = std::min<uint8_t>(vol->header[36], 27);
        std::memcpy(pname + 1, vol->header + 37, pname[0]);
        for (uint32_t i = 1; i <= pname[0]; ++i)
            if (pname[i] == '/') pname[i] = ':';
        if (pname[0]) pstring_to_utf8(pname, name, sizeof name);
    }

    hfs_volume* embedded = hfs_open_embedded(vol, "w");
    if (!embedded) return fail(nullptr, vol);
    const uint32_t ebs = embedded->blockSize;
    hfs_wrapper_layout l{};
    if (hfs_wrapper_compute_layout(newSize, ebs, pbs, &l) != 0) return fail(embedded, vol);

    const bool keep = flags & HFS_RESIZE_KEEP_EMBEDDED;
    uint64_t newOffset = oldOffset;
    if (keep) {
        // The embedded volume stays put: the wrapper begins where its new front area must.
        if (oldEmbedded < embedded_start(l)) {
            HFS_ERROR(49, newSize, rangeEnd > oldOffset ? rangeEnd - oldOffset : 0);
            return fail(embedded, vol);
        }
        newOffset = oldEmbedded - embedded_start(l);
    }
    const uint64_t windowEnd = std::min<uint64_t>(rangeEnd, cache_window_end(c));
    if (newOffset < rangeStart || newOffset > windowEnd || newSize > windowEnd - newOffset) {
        HFS_ERROR(49, newSize, windowEnd > oldOffset ? windowEnd - oldOffset : 0);
        return fail(embedded, vol);
    }
    const uint64_t embeddedBytes = uint64_t(l.embeddedBlocks) * l.blockSize;
    if (embeddedBytes / ebs > HFS_MAX_BLOCK_COUNT) {
        HFS_ERROR(51);
        return fail(embedded, vol);
    }

    report(progress, data, HFS_PROGRESS_MOUNTING, -1);
    const uint32_t created = embedded->createDate;
    const bool shrink = embeddedBytes / ebs < embedded->totalBlocks;
    // A shrink that cannot finish is refused before anything moves.
    if (shrink && hfs_resize_dry_run(embedded, embeddedBytes) != 0) return fail(embedded, vol);
    if (shrink && hfs_resize_plain(embedded, embeddedBytes, progress, data, 0) != 0) return fail(embedded, vol);

    if (!keep) {
        const uint64_t newEmbedded = newOffset + embedded_start(l);
        if (hfs_close(vol) != 0) {
            hfs_close(embedded);
            return nullptr;
        }
        vol = nullptr;
        report(progress, data, HFS_PROGRESS_MOVING, 0);
        hfs_resize_progress_context context{progress, data};
        errno = 0;
        if (hfs_fast_move(embedded, newEmbedded, 2, hfs_resize_move_progress, &context) != 0) {
            const int error = errno;
            HFS_ERROR(54, oldEmbedded, newEmbedded, uint64_t(oldExtent.blockCount) * oldBlockSize, 512u, error);
            // Put the old wrapper back around the embedded volume where it still lies.
            hfs_wrapper_layout old{};
            if (hfs_wrapper_compute_layout(oldSize, ebs, pbs, &old) == 0 && old.wrapperBlocks == oldExtent.startBlock &&
                old.embeddedBlocks == oldExtent.blockCount && old.blockSize == oldBlockSize) {
                hfs_volume* again = hfs_wrapper_create(c, oldOffset, oldSize, name, ebs, pbs);
                if (!again)
                    HFS_ERROR(143);
                else
                    hfs_close(again);
            } else {
                HFS_ERROR(142, oldOffset + embedded_start(old), uint64_t(old.embeddedBlocks) * old.blockSize, oldEmbedded,
                          uint64_t(oldExtent.blockCount) * oldBlockSize);
            }
            return nullptr;
        }
    } else {
        const int a = hfs_close(embedded), b = hfs_close(vol);
        if (a != 0 || b != 0) return nullptr;
    }
    embedded = nullptr;

    report(progress, data, HFS_PROGRESS_MOVING, 10000);
    report(progress, data, HFS_PROGRESS_WRAPPING, -1);
    hfs_volume* wrapper = hfs_wrapper_create(c, newOffset, newSize, name, ebs, pbs);
    if (!wrapper) {
        hfs_log("unable to create new wrapper filesystem for resize");
        return nullptr;
    }
    wrapper->createDate = wrapper->modifyDate = created;
    // The new wrapper whole on disk (trees, bitmap, header) before anything
    // goes on: a cut from here finds it around its embedded volume.
    if (hfs_commit_barrier(wrapper) != 0 || hfs_flush_volume_header(wrapper) != 0 || cache_flush(c) != 0)
        return fail(nullptr, wrapper);
    if (shrink) return wrapper;

    report(progress, data, HFS_PROGRESS_MOUNTING, -1);
    embedded = hfs_open_embedded(wrapper, "w");
    if (!embedded) {
        hfs_log("unable to open wrapped filesystem for growth");
        return fail(nullptr, wrapper);
    }
    if (hfs_resize_plain(embedded, embeddedBytes, progress, data, 1) != 0) return fail(embedded, wrapper);
    if (hfs_close(embedded) != 0) return fail(nullptr, wrapper);
    return wrapper;
}

int hfs_wrapped_min_volume_size(hfs_volume* vol, uint32_t pbs, uint64_t* bytes) {
    uint32_t ebs = 0;
    uint64_t used = 0;
    if (!bytes || embedded_usage(vol, &ebs, &used) != 0) return -1;
    hfs_volume* embedded = hfs_open_embedded(vol, "r");
    if (!embedded) return -1;
    // The embedded volume's smallest reachable size, then the smallest
    // wrapper whose embedded extent a dry run of its shrink also reaches.
    uint32_t reachable = 0;
    const bool dry = hfs_reachable_minimum_blocks(embedded, &reachable) == 0;
    uint64_t need = dry ? uint64_t(reachable) * ebs : used;
    int result = -1;
    for (int round = 0; round < 8; ++round) {
        hfs_wrapper_layout l{}, sized{};
        if (hfs_wrapper_layout_for_embedded_size(need, ebs, pbs, &l) != 0) break;
        const uint64_t size = hfs_wrapper_size(&l);
        if (hfs_wrapper_compute_layout(size, ebs, pbs, &sized) != 0) break;
        const uint64_t extent = uint64_t(sized.embeddedBlocks) * sized.blockSize;
        if (!dry || extent / ebs >= embedded->totalBlocks || hfs_resize_dry_run(embedded, extent) == 0) {
            *bytes = size;
            result = 0;
            break;
        }
        need = extent + std::max<uint64_t>(16ull * ebs, extent / 256);
    }
    hfs_close(embedded);
    return result;
}

int hfs_wrapped_max_volume_size(hfs_volume* vol, uint32_t pbs, uint64_t* bytes) {
    uint32_t ebs = 0;
    uint64_t used = 0;
    if (!bytes || embedded_usage(vol, &ebs, &used) != 0) return -1;
    const uint64_t largest = HFS_MAX_BLOCK_COUNT * ebs;
    if (largest > HFS_WRAPPER_MAX_EMBEDDED_BYTES && !(hfs_option_flags.load() & HFSOF_ALLOW_LARGE_WRAPPER)) {
        *bytes = HFS_WRAPPER_MAX_BYTES;
        return 0;
    }
    hfs_wrapper_layout l{};
    if (hfs_wrapper_layout_for_embedded_size(largest, ebs, pbs, &l) != 0) return -1;
    *bytes = hfs_wrapper_size(&l);
    return 0;
}
