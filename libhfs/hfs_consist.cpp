// The consistency check and allocation bitmap rebuild. The new bitmap is
// built in memory, and the trees' node maps are rebuilt with the trees held
// read-only, so that nothing reaches the disk before every check passed.
#include "libhfs/hfs_consist.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "libhfs/btree/btiter.h"
#include "libhfs/btree/btree.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"

namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

// The bitmap being rebuilt; one per thread, live during a check.
struct Rebuild {
    hfs_volume* vol = nullptr;
    std::vector<uint8_t> bits;
    uint64_t used = 0;
};
thread_local Rebuild* current = nullptr;

class RebuildScope {
public:
    explicit RebuildScope(Rebuild* r) : previous_(current) { current = r; }
    ~RebuildScope() { current = previous_; }

private:
    Rebuild* previous_;
};

// Sets the extent's bits; an extent outside the volume or a bit already set
// fails (119 names the first block of the byte where the overlap lies).
int mark(Rebuild& r, hfs_extent e) {
    const uint64_t end = uint64_t(e.startBlock) + e.blockCount;
    if (end > r.vol->totalBlocks) return -1;
    uint64_t b = e.startBlock;
    while (b < end) {
        uint8_t& byte = r.bits[b / 8];
        if ((b & 7) == 0 && end - b >= 8) {
            if (byte) return HFS_ERROR(119, uint32_t(b));
            byte = 0xFF;
            b += 8;
            continue;
        }
        const uint8_t bit = uint8_t(0x80 >> (b & 7));
        if (byte & bit) return HFS_ERROR(119, uint32_t(b & ~7ull));
        byte |= bit;
        ++b;
    }
    r.used += e.blockCount;
    return 0;
}

// Runs the structure check of both trees; the node maps are rebuilt (in
// memory while `commit` is false). With `mapsMatch`, the error code of the
// first tree whose map on disk differs from the rebuilt one (0: none).
int check_trees(hfs_volume* vol, bool rebuild, bool commit, uint32_t* mapsMatch = nullptr) {
    struct Tree {
        BTree* tree;
        uint32_t error;
    };
    if (mapsMatch) *mapsMatch = 0;
    for (Tree t : {Tree{vol->catalogTree, 115}, Tree{vol->extentsTree, 116}}) {
        if (!t.tree) return HFS_ERROR(t.error, -1);
        const bool readOnly = t.tree->readOnly;
        if (!commit) t.tree->readOnly = true;
        int matches = -1;
        const int r = bt_check_consistency(t.tree, rebuild ? 1 : 0, nullptr, mapsMatch ? &matches : nullptr);
        t.tree->readOnly = readOnly;
        if (r != 0) return HFS_ERROR(t.error, r);
        if (mapsMatch && matches == 0 && !*mapsMatch) *mapsMatch = t.error;
    }
    return 0;
}

int check_record_extents(hfs_volume* vol, uint32_t fileID, const uint8_t* extents, bool hfs, bool resourceFork,
                         bool rebuild) {
    const uint32_t count = hfs ? 3 : 8;
    for (uint32_t i = 0; i < count; ++i) {
        hfs_extent e = hfs ? hfs_extent{get16(extents + 4 * i), get16(extents + 4 * i + 2)}
                           : hfs_extent{get32(extents + 8 * i), get32(extents + 8 * i + 4)};
        if (e.blockCount == 0) continue;
        if (hfs_consist_check_extent(vol, fileID, e, vol->totalBlocks, resourceFork, rebuild) != 0) return -1;
    }
    return 0;
}

class Iter {
public:
    explicit Iter(BTree* tree) : it_(bt_iterator(tree)) {}
    ~Iter() {
        if (it_) bti_release(it_);
    }
    BTreeIterator* get() const { return it_; }

private:
    BTreeIterator* it_;
};

int walk_catalog(hfs_volume* vol, bool rebuild) {
    const bool hfs = !hfs_is_hfs_plus(vol);
    Iter it(vol->catalogTree);
    if (!it.get()) return HFS_ERROR(1);
    if (bti_goto_first_record_unsafe(it.get()) != 0)
        return HFS_ERROR(118, bti_error(it.get()), bt_error(vol->catalogTree));
    for (;;) {
        uint32_t length = 0;
        const uint8_t* data = bti_data(it.get(), &length);
        if (data && length >= 2) {
            const uint16_t type = get16(data);
            if (!hfs && type == 2) {
                if (length < 248) return HFS_ERROR(120, 0, 0, 0, 0);
                const uint32_t id = get32(data + 8);
                if (check_record_extents(vol, id, data + 88 + 16, false, false, rebuild) != 0 ||
                    check_record_extents(vol, id, data + 168 + 16, false, true, rebuild) != 0)
                    return -1;
            } else if (hfs && type == 0x0200) {
                if (length < 102) return HFS_ERROR(120, 0, 0, 0, 0);
                const uint32_t id = get32(data + 20);
                if (check_record_extents(vol, id, data + 74, true, false, rebuild) != 0 ||
                    check_record_extents(vol, id, data + 86, true, true, rebuild) != 0)
                    return -1;
            }
        }
        if (bti_next_unsafe(it.get()) != 0) break;
    }
    if (bti_error(it.get()) != BTI_ERR_NO_NEXT)
        return HFS_ERROR(122, bti_error(it.get()), bt_error(vol->catalogTree));
    return 0;
}

int walk_extents(hfs_volume* vol, bool rebuild) {
    const bool hfs = !hfs_is_hfs_plus(vol);
    Iter it(vol->extentsTree);
    if (!it.get()) return HFS_ERROR(1);
    if (bti_goto_first_record_unsafe(it.get()) != 0) {
        if (bti_error(it.get()) == BTI_ERR_EMPTY) return 0;
        return HFS_ERROR(123, bti_error(it.get()), bt_error(vol->extentsTree));
    }
    for (;;) {
        uint32_t length = 0;
        const uint8_t* data = bti_data(it.get(), &length);
        if (data && length < (hfs ? 12u : 64u)) return HFS_ERROR(120, 0, 0, 0, 0);
        if (data && check_record_extents(vol, 0, data, hfs, false, rebuild) != 0) return -1;
        if (bti_next_unsafe(it.get()) != 0) break;
    }
    if (bti_error(it.get()) != BTI_ERR_NO_NEXT)
        return HFS_ERROR(124, bti_error(it.get()), bt_error(vol->extentsTree));
    return 0;
}

// Writes the rebuilt bitmap over the allocation file's first bytes.
int write_bitmap(hfs_volume* vol, const std::vector<uint8_t>& bits) {
    const uint32_t piece = 1u << 20;
    for (uint64_t at = 0; at < bits.size(); at += piece) {
        const uint32_t n = uint32_t(std::min<uint64_t>(piece, bits.size() - at));
        if (hfs_write(&vol->allocationFile, 0, at, bits.data() + at, n) != int64_t(n)) return -1;
    }
    return 0;
}

}  // namespace

int hfs_consist_check_extent(hfs_volume* vol, uint32_t fileID, hfs_extent extent, uint32_t totalBlocks,
                             bool resourceFork, bool rebuild) {
    if (extent.blockCount == 0) return 0;
    if (extent.startBlock >= totalBlocks || extent.blockCount > totalBlocks - extent.startBlock)
        return HFS_ERROR(120, fileID, resourceFork ? 1 : 0, extent.startBlock, extent.blockCount);
    if (rebuild && current && current->vol == vol && mark(*current, extent) != 0)
        return HFS_ERROR(121, fileID, resourceFork ? 1 : 0, extent.startBlock, extent.blockCount);
    return 0;
}

int hfs_consist_mark_file_extents(hfs_file* file) {
    hfs_volume* vol = file->volume;
    if (!current || current->vol != vol) return 0;
    for (int resourceFork = 0; resourceFork < 2; ++resourceFork) {
        const hfs_fork& fork = resourceFork ? file->resourceFork : file->dataFork;
        for (uint32_t i = 0; i < vol->extentsPerRecord; ++i) {
            const hfs_extent e = fork.extents[i];
            if (e.blockCount == 0) break;
            if (mark(*current, e) != 0)
                return HFS_ERROR(121, file->fileID, resourceFork, e.startBlock, e.blockCount);
        }
    }
    return 0;
}

namespace {

// The check; with `rebuild` the new bitmap is built in `r` (and the trees'
// maps in memory). Nothing is written.
int run_check(hfs_volume* vol, bool rebuild, Rebuild& r, uint32_t* mapsMatch = nullptr) {
    if (check_trees(vol, rebuild, false, mapsMatch) != 0) return -1;
    r.vol = vol;
    if (rebuild) {
        try {
            r.bits.assign((uint64_t(vol->totalBlocks) + 7) / 8, 0);
        } catch (const std::bad_alloc&) {
            return HFS_ERROR(1);
        }
    }
    RebuildScope scope(rebuild ? &r : nullptr);
    if (rebuild) {
        if (hfs_is_hfs_plus(vol)) {
            const uint32_t total = vol->totalBlocks;
            const uint32_t head = std::min(total, uint32_t((3ull * vol->sectorSize + vol->blockSize - 1) / vol->blockSize));
            const uint32_t tail = std::min(total, hfs_end_reserved_blocks(vol));
            const hfs_extent areas[2] = {{0, head}, {total - tail, tail}};
            for (const hfs_extent& e : areas)
                if (mark(r, e) != 0) return HFS_ERROR(117, e.startBlock, e.blockCount);
            for (hfs_file* f : {&vol->allocationFile, &vol->attributesFile, &vol->startupFile})
                if (hfs_consist_mark_file_extents(f) != 0) return -1;
        }
        for (hfs_file* f : {&vol->catalogFile, &vol->extentsFile})
            if (hfs_consist_mark_file_extents(f) != 0) return -1;
    }
    if (walk_catalog(vol, rebuild) != 0) return -1;
    return walk_extents(vol, rebuild);
}

}  // namespace

int hfs_check_consistency(hfs_volume* vol, bool rebuild) {
    hfs_volume_lock_guard guard(vol);
    Rebuild r;
    if (run_check(vol, rebuild, r) != 0) return -1;
    if (!rebuild || !vol->writable) return 0;
    // Everything passed: the maps and the bitmap go to the disk.
    if (check_trees(vol, true, true) != 0) return -1;
    if (write_bitmap(vol, r.bits) != 0) return -1;
    vol->freeBlocks = uint32_t(vol->totalBlocks - r.used);
    return 0;
}

int hfs_check_trees(hfs_volume* vol) {
    hfs_volume_lock_guard guard(vol);
    return check_trees(vol, false, false);
}

int hfs_check_volume(hfs_volume* vol, hfs_check_report* report) {
    hfs_volume_lock_guard guard(vol);
    Rebuild r;
    *report = {};
    uint32_t mapDiffers = 0;
    if (run_check(vol, true, r, &mapDiffers) != 0) return -1;
    report->usedBlocks = r.used;
    report->bitmapMatches = 1;
    report->mapsMatch = mapDiffers ? 0 : 1;
    std::vector<uint8_t> disk(std::min<size_t>(r.bits.size(), 1u << 20));
    for (uint64_t at = 0; at < r.bits.size(); at += disk.size()) {
        const uint32_t n = uint32_t(std::min<uint64_t>(disk.size(), r.bits.size() - at));
        if (hfs_read(&vol->allocationFile, 0, at, disk.data(), n) != int64_t(n)) return -1;
        // Bits past the last block are not compared.
        if (at + n == r.bits.size() && vol->totalBlocks % 8)
            disk[n - 1] &= uint8_t(0xFF00 >> (vol->totalBlocks % 8));
        if (std::memcmp(disk.data(), r.bits.data() + at, n) != 0) report->bitmapMatches = 0;
    }
    // A node the map calls free would be handed out by the next insert.
    if (mapDiffers) return HFS_ERROR(mapDiffers, 1);
    return 0;
}
