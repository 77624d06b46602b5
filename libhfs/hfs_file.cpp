// Reads and writes of fork bytes, extent by extent through the block cache.
// Every mapped extent must lie inside the volume: a damaged overflow record
// never makes the engine touch bytes outside it.
#include "libhfs/hfs_file.h"

#include <algorithm>
#include <cerrno>

#include "libfsutils/cache.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent.h"

namespace {

uint32_t get16(const uint8_t* p) { return uint32_t(p[0] << 8 | p[1]); }

// HFS keeps no attributes or startup file.
bool missing_on_hfs(const hfs_file* file) {
    const hfs_volume* vol = file->volume;
    return vol->signature == HFS_SIG_HFS && (file == &vol->attributesFile || file == &vol->startupFile);
}

// Byte position on the cache of the volume's allocation block 0.
uint64_t first_block_position(const hfs_volume* vol) {
    uint64_t at = vol->offset;
    if (vol->signature == HFS_SIG_HFS) at += uint64_t(vol->firstBlockSector) * vol->sectorSize;
    return at;
}

enum class Op { read, write };

int64_t transfer(hfs_file* file, int resourceFork, uint64_t offset, uint8_t* buffer, uint32_t length, Op op) {
    hfs_volume* vol = file->volume;
    const uint64_t volumeEnd = vol->offset + vol->size;
    // The HFS volume bitmap lies at a fixed place, outside the allocation blocks.
    if (vol->signature == HFS_SIG_HFS && file == &vol->allocationFile) {
        const uint64_t at = vol->offset + uint64_t(get16(vol->header + 14)) * vol->sectorSize + offset;
        if (at + length > volumeEnd) {
            errno = EINVAL;
            return HFS_ERROR(op == Op::read ? 16 : 17, errno, at, buffer, length);
        }
        const int r = op == Op::read ? cache_read(vol->cache, at, buffer, length) : cache_write(vol->cache, at, buffer, length);
        if (r != 0) return HFS_ERROR(op == Op::read ? 16 : 17, errno, at, buffer, length);
        return length;
    }
    const uint64_t blockSize = vol->blockSize;
    uint32_t done = 0;
    while (done < length) {
        const uint64_t position = offset + done;
        const uint32_t block = uint32_t(position / blockSize);
        hfs_extent extent{};
        const int64_t inside = hfs_fork_map_block(file, resourceFork, block, &extent);
        if (inside < 0 || uint64_t(extent.startBlock) + extent.blockCount > vol->totalBlocks) {
            return HFS_ERROR(op == Op::read ? 86 : 87, file->fileID, resourceFork ? 1 : 0, block);
        }
        HFS_ASSERT(uint32_t(inside) < extent.blockCount);
        const uint64_t within = position % blockSize;
        const uint64_t room = (uint64_t(extent.blockCount) - uint64_t(inside)) * blockSize - within;
        const uint32_t piece = uint32_t(std::min<uint64_t>(room, length - done));
        const uint64_t at = first_block_position(vol) + (uint64_t(extent.startBlock) + uint64_t(inside)) * blockSize + within;
        if (at + piece > volumeEnd) {
            errno = EINVAL;
            return HFS_ERROR(op == Op::read ? 16 : 17, errno, at, buffer + done, piece);
        }
        const int r = op == Op::read ? cache_read(vol->cache, at, buffer + done, piece)
                                     : cache_write(vol->cache, at, buffer + done, piece);
        if (r != 0) return HFS_ERROR(op == Op::read ? 16 : 17, errno, at, buffer + done, piece);
        done += piece;
    }
    return length;
}

}  // namespace

int64_t hfs_read(hfs_file* file, int resourceFork, uint64_t offset, void* buffer, uint32_t length) {
    if (offset >= (1ull << 63)) return -1;
    if (missing_on_hfs(file)) return HFS_ERROR(85);
    const hfs_fork* fork = hfs_file_fork(file, resourceFork);
    if (offset >= fork->logicalSize) return 0;
    if (length > fork->logicalSize - offset) length = uint32_t(fork->logicalSize - offset);
    if (length == 0) return 0;
    return transfer(file, resourceFork, offset, static_cast<uint8_t*>(buffer), length, Op::read);
}

int64_t hfs_write(hfs_file* file, int resourceFork, uint64_t offset, const void* buffer, uint32_t length) {
    if (offset >= (1ull << 63)) return -1;
    if (missing_on_hfs(file)) return HFS_ERROR(85);
    hfs_volume* vol = file->volume;
    if (!vol->writable || !(file->flags & HFSFF_WRITABLE)) return HFS_ERROR(88, file->fileID, resourceFork ? 1 : 0);
    const hfs_fork* fork = hfs_file_fork(file, resourceFork);
    if (offset + length > fork->logicalSize)
        return HFS_ERROR(89, file->fileID, resourceFork ? 1 : 0, fork->logicalSize, offset + length);
    if (length == 0) return 0;
    return transfer(file, resourceFork, offset, static_cast<uint8_t*>(const_cast<void*>(buffer)), length, Op::write);
}
