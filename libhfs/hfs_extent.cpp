#include "libhfs/hfs_extent.h"

#include <memory>

#include "libhfs/btree/btiter.h"
#include "libhfs/hfs_error.h"

namespace {

uint32_t get16(const uint8_t* p) { return uint32_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return get16(p) << 16 | get16(p + 2); }
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

bool is_hfs(const hfs_volume* vol) { return vol->signature == HFS_SIG_HFS; }
uint32_t record_bytes(const hfs_volume* vol) { return is_hfs(vol) ? 12 : 64; }

int not_mapped(hfs_file* file, int resourceFork, uint32_t block, uint32_t iteratorError) {
    return HFS_ERROR(resourceFork ? 62 : 61, block, file->fileID, iteratorError);
}

struct IteratorDeleter {
    void operator()(BTreeIterator* it) const { bti_release(it); }
};
using Iterator = std::unique_ptr<BTreeIterator, IteratorDeleter>;

// The record the iterator stands on, when it is one of the fork's.
const uint8_t* fork_record(hfs_file* file, int resourceFork, BTreeIterator* it, uint32_t* start) {
    const hfs_volume* vol = file->volume;
    uint32_t keyLength = 0, dataLength = 0;
    const uint8_t* key = bti_key(it, &keyLength);
    const uint8_t* data = bti_data(it, &dataLength);
    if (!key || !data || keyLength < (is_hfs(vol) ? 7u : 10u) || dataLength < record_bytes(vol)) return nullptr;
    const uint32_t id = is_hfs(vol) ? get32(key + 1) : get32(key + 2);
    if (id != file->fileID || key[0] != (resourceFork ? HFS_RESOURCE_FORK_TYPE : HFS_DATA_FORK_TYPE)) return nullptr;
    *start = hfs_extent_key_start(vol, key);
    return data;
}

// Scans one overflow record from its first logical block: 1 and the extent
// when it holds `block`, else 0 with `start` moved past the record.
int scan_record(const hfs_volume* vol, const hfs_fork& fork, const uint8_t* record, uint32_t block,
                uint64_t* start, hfs_extent* extent) {
    for (uint32_t slot = 0; slot < vol->extentsPerRecord && *start < fork.totalBlocks; ++slot) {
        const hfs_extent e = hfs_extent_record_get(vol, record, slot);
        if (e.blockCount == 0) break;
        if (block >= *start && block < *start + e.blockCount) {
            *extent = e;
            return 1;
        }
        *start += e.blockCount;
    }
    return 0;
}

}  // namespace

uint32_t hfs_extent_key_make(const hfs_volume* vol, uint8_t* key, uint32_t fileID, int resourceFork,
                             uint32_t startBlock) {
    key[0] = resourceFork ? HFS_RESOURCE_FORK_TYPE : HFS_DATA_FORK_TYPE;
    if (is_hfs(vol)) {
        put32(key + 1, fileID);
        put16(key + 5, startBlock & 0xFFFF);
        return 7;
    }
    key[1] = 0;
    put32(key + 2, fileID);
    put32(key + 6, startBlock);
    return 10;
}

uint32_t hfs_extent_key_start(const hfs_volume* vol, const uint8_t* key) {
    return is_hfs(vol) ? get16(key + 5) : get32(key + 6);
}

hfs_extent hfs_extent_record_get(const hfs_volume* vol, const uint8_t* record, uint32_t slot) {
    if (is_hfs(vol)) return {get16(record + 4 * slot), get16(record + 4 * slot + 2)};
    return {get32(record + 8 * slot), get32(record + 8 * slot + 4)};
}

void hfs_extent_record_set(const hfs_volume* vol, uint8_t* record, uint32_t slot, hfs_extent extent) {
    if (is_hfs(vol)) {
        put16(record + 4 * slot, extent.startBlock & 0xFFFF);
        put16(record + 4 * slot + 2, extent.blockCount & 0xFFFF);
    } else {
        put32(record + 8 * slot, extent.startBlock);
        put32(record + 8 * slot + 4, extent.blockCount);
    }
}

int64_t hfs_fork_map_block(hfs_file* file, int resourceFork, uint32_t block, hfs_extent* extent) {
    hfs_volume* vol = file->volume;
    const hfs_fork& fork = resourceFork ? file->resourceFork : file->dataFork;
    if (block > fork.totalBlocks) return not_mapped(file, resourceFork, block, 0);
    hfs_volume_lock_guard guard(vol);
    uint64_t start = 0;
    if (file->fileID != HFS_BAD_BLOCK_FILE_ID) {
        for (uint32_t slot = 0; slot < vol->extentsPerRecord && start < fork.totalBlocks; ++slot) {
            const hfs_extent& e = fork.extents[slot];
            if (e.blockCount == 0) break;
            if (block >= start && block < start + e.blockCount) {
                *extent = e;
                return int64_t(block - start);
            }
            start += e.blockCount;
        }
    }
    if (file->fileID == HFS_EXTENTS_FILE_ID || !vol->extentsTree) return not_mapped(file, resourceFork, block, 0);
    Iterator it(bt_iterator(vol->extentsTree));
    if (!it) return HFS_ERROR(63, bt_error(vol->extentsTree));
    uint8_t key[HFS_EXTENT_KEY_MAX];

    // Direct lookup: the record at or before the block's key.
    uint32_t keyLength = hfs_extent_key_make(vol, key, file->fileID, resourceFork, block);
    if (bti_find_key(it.get(), key, keyLength, nullptr) == 0) {
        uint32_t recordStart = 0;
        const uint8_t* record = fork_record(file, resourceFork, it.get(), &recordStart);
        if (!record || recordStart > block) {
            record = bti_prev_unsafe(it.get()) == 0 ? fork_record(file, resourceFork, it.get(), &recordStart) : nullptr;
        }
        if (record && recordStart <= block) {
            uint64_t at = recordStart;
            if (scan_record(vol, fork, record, block, &at, extent)) return int64_t(block - (at));
        }
    }

    // The chain, record by record from the end of the fork slots; every
    // record must continue it exactly and add blocks.
    while (start < fork.totalBlocks) {
        keyLength = hfs_extent_key_make(vol, key, file->fileID, resourceFork, uint32_t(start));
        if (bti_find_key(it.get(), key, keyLength, nullptr) != 0)
            return not_mapped(file, resourceFork, block, bti_error(it.get()));
        uint32_t recordStart = 0;
        const uint8_t* record = fork_record(file, resourceFork, it.get(), &recordStart);
        if (!record || recordStart != start) return not_mapped(file, resourceFork, block, bti_error(it.get()));
        const uint64_t before = start;
        if (scan_record(vol, fork, record, block, &start, extent)) return int64_t(block - start);
        if (start == before) return not_mapped(file, resourceFork, block, 0);
    }
    return not_mapped(file, resourceFork, block, 0);
}

int hfs_fork_get_extents(hfs_file* file, int resourceFork, hfs_extent* extents, uint32_t* count) {
    hfs_volume* vol = file->volume;
    const hfs_fork& fork = resourceFork ? file->resourceFork : file->dataFork;
    const uint32_t capacity = extents ? *count : 0;
    hfs_volume_lock_guard guard(vol);
    uint32_t n = 0;
    uint64_t blocks = 0;
    if (file->fileID != HFS_BAD_BLOCK_FILE_ID) {
        for (uint32_t slot = 0; slot < vol->extentsPerRecord && blocks < fork.totalBlocks; ++slot) {
            const hfs_extent& e = fork.extents[slot];
            if (e.blockCount == 0) break;
            if (n < capacity) extents[n] = e;
            ++n;
            blocks += e.blockCount;
        }
    }
    if (blocks >= fork.totalBlocks) {
        *count = n;
        return 0;
    }
    if (file->fileID == HFS_EXTENTS_FILE_ID || !vol->extentsTree)
        return not_mapped(file, resourceFork, uint32_t(blocks), 0);
    Iterator it(bt_iterator(vol->extentsTree));
    if (!it) return HFS_ERROR(63, bt_error(vol->extentsTree));
    uint8_t key[HFS_EXTENT_KEY_MAX];
    const uint32_t keyLength = hfs_extent_key_make(vol, key, file->fileID, resourceFork, uint32_t(blocks));
    if (bti_find_key(it.get(), key, keyLength, nullptr) != 0)
        return not_mapped(file, resourceFork, uint32_t(blocks), bti_error(it.get()));
    for (;;) {
        uint32_t recordStart = 0;
        const uint8_t* record = fork_record(file, resourceFork, it.get(), &recordStart);
        if (!record || recordStart != blocks) break;
        const uint64_t before = blocks;
        for (uint32_t slot = 0; slot < vol->extentsPerRecord && blocks < fork.totalBlocks; ++slot) {
            const hfs_extent e = hfs_extent_record_get(vol, record, slot);
            if (e.blockCount == 0) break;
            if (n < capacity) extents[n] = e;
            ++n;
            blocks += e.blockCount;
        }
        if (blocks >= fork.totalBlocks) {
            *count = n;
            return 0;
        }
        if (blocks == before) break;
        hfs_fs_lock(vol);
        const int r = bti_next_unsafe(it.get());
        hfs_fs_unlock(vol);
        if (r != 0) break;
    }
    return not_mapped(file, resourceFork, uint32_t(blocks), bti_error(it.get()));
}
