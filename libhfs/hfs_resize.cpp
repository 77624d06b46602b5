#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_resize_wrapped.h"

#include <algorithm>
#include <vector>

#include "base/engine_log.h"
#include "libfsutils/cache.h"
#include "libhfs/btree/btree.h"
#include "libhfs/hfs_bitmap.h"
#include "libhfs/hfs_dryrun.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_open.h"

namespace {

uint32_t get16(const uint8_t* p) { return uint32_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return get16(p) << 16 | get16(p + 2); }

void report(hfs_progress_fn progress, void* data, uint32_t operation, int32_t value) {
    if (progress) progress(operation, value, data);
}

// Bytes of an allocation file for `blocks` blocks: whole allocation blocks.
uint64_t bitmap_file_bytes(const hfs_volume* vol, uint64_t blocks) {
    const uint64_t bytes = (blocks + 7) / 8;
    return (bytes + vol->blockSize - 1) / vol->blockSize * vol->blockSize;
}

void resize_journal(hfs_volume* vol) {
    if (!(vol->attributes & hfsVolumeJournaled)) return;
    if (hfs_journal_resize(vol, 0) != 0) hfs_log("unable to resize journal during resize\n");
}

// Clears the bits of blocks [from, from rounded up to a byte) without
// counting them: they lay beyond the volume's end until now.
int clear_tail_bits(hfs_volume* vol, uint64_t from) {
    if (from % 8 == 0) return 0;
    uint8_t byte = 0;
    if (hfs_read(&vol->allocationFile, 0, from / 8, &byte, 1) != 1) return -1;
    byte &= uint8_t(~(0xFFu >> (from % 8)));
    return hfs_write(&vol->allocationFile, 0, from / 8, &byte, 1) == 1 ? 0 : -1;
}

// The new bitmap bytes are zeroed before the counts change, so a failure
// leaves the volume at its old size with its end-reserved blocks marked.
int grow(hfs_volume* vol, uint64_t newSize, uint32_t blocks, hfs_progress_fn progress, void* data, int writeHeader) {
    if (hfs_free_end_reserved(vol) != 0) return -1;
    report(progress, data, HFS_PROGRESS_GROWING, -1);
    const uint64_t bitmapBytes = bitmap_file_bytes(vol, blocks);
    // The bitmap may take blocks of the added area (the late allocation).
    const uint64_t oldSize = vol->size;
    const uint32_t oldTotal = vol->totalBlocks;
    vol->size = newSize;
    if (hfs_set_length(&vol->allocationFile, 0, bitmapBytes, 0) != 0) {
        hfs_log("unable to grow allocation file for resize\n");
        if (vol->totalBlocks == oldTotal) vol->size = oldSize;
        hfs_mark_end_reserved(vol);
        return -1;
    }
    // The late allocation may already have taken the count up.
    const uint64_t current = vol->totalBlocks;
    const uint64_t oldBytes = (current + 7) / 8;
    report(progress, data, HFS_PROGRESS_GROWING, 0);
    static const uint8_t zeros[4096] = {};
    const uint64_t end = vol->allocationFile.dataFork.logicalSize;
    const uint64_t toWrite = end > oldBytes ? end - oldBytes : 0;
    bool zeroed = clear_tail_bits(vol, current) == 0;
    for (uint64_t at = oldBytes; zeroed && at < end;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(sizeof zeros, end - at));
        zeroed = hfs_write(&vol->allocationFile, 0, at, zeros, n) == int64_t(n);
        at += n;
        report(progress, data, HFS_PROGRESS_GROWING, int32_t((at - oldBytes) * 10000 / toWrite));
    }
    if (!zeroed) {
        hfs_log("unable to write zeroes to allocation file after growth\n");
        if (vol->totalBlocks == oldTotal) vol->size = oldSize;
        hfs_mark_end_reserved(vol);
        return -1;
    }
    vol->freeBlocks += uint32_t(blocks - current);
    vol->totalBlocks = blocks;
    if (hfs_mark_end_reserved(vol) != 0) return -1;
    if (uint64_t(blocks) * vol->blockSize > 524288000ull && vol->catalogFile.dataFork.clumpSize < 1048576u) {
        vol->catalogFile.dataFork.clumpSize = 1048576u;
        vol->catalogFile.flags |= HFSFF_DIRTY;
    }
    resize_journal(vol);
    // The zeroed bitmap on disk before a header counts the new blocks.
    if (!writeHeader) return 0;
    if (hfs_commit_barrier(vol) != 0) return -1;
    return hfs_flush_volume_header(vol);
}

int shrink(hfs_volume* vol, uint64_t newSize, uint32_t blocks, hfs_progress_fn progress, void* data, int writeHeader) {
    // Refused before anything moves: the used blocks cannot fit.
    const uint32_t used = vol->totalBlocks - std::min(vol->freeBlocks, vol->totalBlocks);
    if (blocks < used) return HFS_ERROR(52, blocks, used);
    report(progress, data, HFS_PROGRESS_CHECKING, -1);
    if (hfs_compact(vol, blocks, progress, data) != 0) return -1;
    // Every moved extent's record on disk before anything names the new end.
    if (hfs_commit_barrier(vol) != 0) return -1;
    report(progress, data, HFS_PROGRESS_SHRINKING, -1);
    if (hfs_free_end_reserved(vol) != 0) return -1;
    if (hfs_set_length(&vol->allocationFile, 0, bitmap_file_bytes(vol, blocks), 0) != 0) {
        hfs_log("unable to shrink allocation file for resize\n");
        hfs_mark_end_reserved(vol);
        return -1;
    }
    const uint32_t cut = vol->totalBlocks - blocks;
    vol->size = newSize;
    vol->freeBlocks = vol->freeBlocks >= cut ? vol->freeBlocks - cut : 0;
    vol->totalBlocks = blocks;
    if (hfs_mark_end_reserved(vol) != 0) return -1;
    resize_journal(vol);
    if (!writeHeader) return 0;
    if (hfs_commit_barrier(vol) != 0) return -1;
    return hfs_flush_volume_header(vol);
}

struct ScanContext {
    uint64_t total;
    uint64_t done;
    uint64_t step;
    uint64_t nextReport;
    hfs_volume* vol;
    hfs_progress_fn progress;
    void* data;
};

int relocate_record(const void*, uint32_t, const void* record, uint32_t length, void* context) {
    ScanContext* c = static_cast<ScanContext*>(context);
    ++c->done;
    if (c->done >= c->nextReport) {
        report(c->progress, c->data, HFS_PROGRESS_COMPACTING, int32_t(c->done * 10000 / std::max<uint64_t>(c->total, c->done)));
        c->nextReport += c->step;
    }
    const uint8_t* r = static_cast<const uint8_t*>(record);
    if (length < 248 || get16(r) != 2) return 0;
    const uint32_t fileID = get32(r + 8);
    if (hfs_relocate_extents(c->vol, fileID, 0, r + 88, 0) != 0) return 1;
    if (hfs_relocate_extents(c->vol, fileID, 1, r + 168, 0) != 0) return 1;
    return 0;
}

// The highest used block outside the end-reserved blocks. 0 / -1.
int last_used(hfs_volume* vol, uint32_t* block) {
    const uint32_t reserved = hfs_end_reserved_blocks(vol);
    const uint32_t limit = vol->totalBlocks > reserved ? vol->totalBlocks - reserved : 0;
    if (limit == 0) return -1;
    return hfs_find_last_used_block(vol, block, limit, nullptr, nullptr);
}

int compact(hfs_volume* vol, uint32_t blocks, hfs_progress_fn progress, void* data) {
    const uint32_t reserved = hfs_end_reserved_blocks(vol);
    uint32_t last = 0;
    if (last_used(vol, &last) != 0) return -1;
    if (uint64_t(last) + reserved < blocks) return 0;
    if (blocks <= reserved) return HFS_ERROR(52, blocks, last);
    report(progress, data, HFS_PROGRESS_COMPACTING, -1);
    hfs_set_allocation_limit(vol, blocks - reserved);

    // The scan reads the catalog file itself: nodes held dirty go first.
    if (bt_flush_all(vol->catalogTree) != 0) return -1;
    ScanContext c{};
    c.total = vol->catalogTree->header.leafRecords;
    c.step = std::max<uint64_t>(1, (c.total + 999) / 1000);
    c.vol = vol;
    c.progress = progress;
    c.data = data;
    uint32_t failure[2] = {0, 0};
    if (bt_scan_leaf_records(vol->catalogTree, relocate_record, &c, failure, 0) != 0) {
        const uint32_t e = bt_error(vol->catalogTree);
        if (e == BT_ERR_SCAN_READ) return HFS_ERROR(16, failure[0], uint64_t(0), nullptr, 0u);
        if (e == BT_ERR_STOPPED) return -1;
        return HFS_ERROR(115, e);
    }
    for (hfs_file* f : {&vol->catalogFile, &vol->extentsFile, &vol->allocationFile, &vol->attributesFile,
                        &vol->startupFile}) {
        if (hfs_relocate_extents(vol, f->fileID, 0, &f->dataFork, 1) != 0) return 1;
    }
    if (last_used(vol, &last) != 0) return 1;
    if (uint64_t(last) + reserved < blocks) return 0;
    return HFS_ERROR(52, blocks, last);
}


}  // namespace

const char* hfs_progress_title(uint32_t operation) {
    static const char* const titles[] = {
        "Checking filesystem",   "Compacting filesystem", "Mounting filesystem",           "Moving filesystem",
        "Building HFS wrapper",  "Growing filesystem structures", "Shrinking filesystem structures",
    };
    return operation < sizeof titles / sizeof titles[0] ? titles[operation] : "";
}

int hfs_free_end_reserved(hfs_volume* vol) {
    const uint32_t r = std::min(hfs_end_reserved_blocks(vol), vol->totalBlocks);
    return hfs_blocks_mark_free(vol, {vol->totalBlocks - r, r});
}

int hfs_mark_end_reserved(hfs_volume* vol) {
    const uint32_t r = std::min(hfs_end_reserved_blocks(vol), vol->totalBlocks);
    return hfs_blocks_mark_allocated(vol, {vol->totalBlocks - r, r});
}

void hfs_resize_move_progress(uint64_t total, uint64_t done, void* context) {
    const hfs_resize_progress_context* c = static_cast<const hfs_resize_progress_context*>(context);
    if (c && c->progress && total) c->progress(HFS_PROGRESS_MOVING, int32_t(done * 10000 / total), c->data);
}

int hfs_compact(hfs_volume* vol, uint32_t newBlocks, hfs_progress_fn progress, void* data) {
    const int r = compact(vol, newBlocks, progress, data);
    hfs_set_allocation_limit(vol, 0);
    return r;
}

int hfs_resize_plain(hfs_volume* vol, uint64_t newSize, hfs_progress_fn progress, void* data, int writeHeader) {
    const uint64_t blocks = newSize / vol->blockSize;
    if (blocks > HFS_MAX_BLOCK_COUNT) return HFS_ERROR(51);
    if (blocks == vol->totalBlocks) {
        vol->size = newSize;
        return writeHeader ? hfs_flush_volume_header(vol) : 0;
    }
    if (blocks > vol->totalBlocks) return grow(vol, newSize, uint32_t(blocks), progress, data, writeHeader);
    return shrink(vol, newSize, uint32_t(blocks), progress, data, writeHeader);
}

hfs_volume* hfs_resize(hfs_volume* vol, uint64_t newSize, hfs_progress_fn progress, void* data, uint32_t flags,
                       uint32_t partitionBlockSize) {
    if (!vol) return nullptr;
    if (vol->signature == HFS_SIG_HFS) {
        // The wrapper may grow or move only inside the partition that holds it.
        if (hfs_is_wrapped(vol))
            return hfs_resize_wrapped(vol, newSize, progress, data, flags, partitionBlockSize, vol->containerOffset,
                                      cache_window_end(vol->cache));
        HFS_ERROR(48);
        hfs_close(vol);
        return nullptr;
    }
    const uint64_t windowEnd = cache_window_end(vol->cache);
    if (vol->offset > windowEnd || newSize > windowEnd - vol->offset) {
        HFS_ERROR(49, newSize, windowEnd > vol->offset ? windowEnd - vol->offset : 0);
        hfs_close(vol);
        return nullptr;
    }
    if (newSize / vol->blockSize > HFS_MAX_BLOCK_COUNT) {
        HFS_ERROR(51);
        hfs_close(vol);
        return nullptr;
    }
    // A shrink that cannot finish is refused before anything moves.
    if (newSize / vol->blockSize < vol->totalBlocks && hfs_resize_dry_run(vol, newSize) != 0) {
        hfs_close(vol);
        return nullptr;
    }
    if (hfs_resize_plain(vol, newSize, progress, data, 1) != 0) {
        hfs_set_allocation_limit(vol, 0);
        hfs_close(vol);
        return nullptr;
    }
    return vol;
}

int hfs_min_volume_size(hfs_volume* vol, uint32_t partitionBlockSize, uint64_t* bytes) {
    if (vol->signature == HFS_SIG_HFS)
        return hfs_is_wrapped(vol) ? hfs_wrapped_min_volume_size(vol, partitionBlockSize, bytes) : -1;
    // The smallest size a shrink reaches, found by running it in memory;
    // the blocks in use when it cannot be run.
    uint32_t reachable = 0;
    if (hfs_reachable_minimum_blocks(vol, &reachable) == 0) {
        *bytes = uint64_t(reachable) * vol->blockSize;
        return 0;
    }
    *bytes = uint64_t(vol->totalBlocks - std::min(vol->freeBlocks, vol->totalBlocks)) * vol->blockSize;
    return 0;
}

int hfs_max_volume_size(hfs_volume* vol, uint32_t partitionBlockSize, uint64_t* bytes) {
    if (vol->signature == HFS_SIG_HFS)
        return hfs_is_wrapped(vol) ? hfs_wrapped_max_volume_size(vol, partitionBlockSize, bytes) : -1;
    *bytes = HFS_MAX_BLOCK_COUNT * vol->blockSize;
    return 0;
}
