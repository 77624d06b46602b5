// The HFS master directory block and the HFS+/HFSX volume header: parsed
// into the handle and written back into its header sector.
#include <cerrno>
#include <cstring>

#include "libfsutils/cache.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"

namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}

// HFS+ fork data: u64 logical size, u32 clump, u32 total blocks, 8 extents.
void read_fork(const uint8_t* p, hfs_fork* fork) {
    fork->logicalSize = get64(p);
    fork->clumpSize = get32(p + 8);
    fork->totalBlocks = get32(p + 12);
    for (uint32_t i = 0; i < 8; ++i) {
        fork->extents[i].startBlock = get32(p + 16 + 8 * i);
        fork->extents[i].blockCount = get32(p + 20 + 8 * i);
    }
}

void write_fork(uint8_t* p, const hfs_fork& fork) {
    put64(p, fork.logicalSize);
    put32(p + 8, fork.clumpSize);
    put32(p + 12, fork.totalBlocks);
    for (uint32_t i = 0; i < 8; ++i) {
        put32(p + 16 + 8 * i, fork.extents[i].startBlock);
        put32(p + 20 + 8 * i, fork.extents[i].blockCount);
    }
}

// HFS extent record: 3 x {u16 start, u16 count}.
void read_hfs_extents(const uint8_t* p, hfs_fork* fork) {
    for (uint32_t i = 0; i < 3; ++i) {
        fork->extents[i].startBlock = get16(p + 4 * i);
        fork->extents[i].blockCount = get16(p + 4 * i + 2);
    }
}

void write_hfs_extents(uint8_t* p, const hfs_fork& fork) {
    for (uint32_t i = 0; i < 3; ++i) {
        put16(p + 4 * i, fork.extents[i].startBlock & 0xFFFF);
        put16(p + 4 * i + 2, fork.extents[i].blockCount & 0xFFFF);
    }
}

void parse_mdb(hfs_volume* vol) {
    const uint8_t* h = vol->header;
    vol->version = 0;
    vol->createDate = get32(h + 2);
    vol->modifyDate = get32(h + 6);
    vol->attributes = get16(h + 10);
    vol->rootFileCount = get16(h + 12);
    vol->nextAllocation = get16(h + 16);
    vol->totalBlocks = get16(h + 18);
    vol->blockSize = get32(h + 20);
    vol->dataClumpSize = vol->rsrcClumpSize = get32(h + 24);
    vol->firstBlockSector = get16(h + 28);
    vol->nextCatalogID = get32(h + 30);
    vol->freeBlocks = get16(h + 34);
    vol->backupDate = get32(h + 64);
    vol->volumeSequence = get16(h + 68);
    vol->writeCount = get32(h + 70);
    vol->extentsFile.dataFork.clumpSize = get32(h + 74);
    vol->catalogFile.dataFork.clumpSize = get32(h + 78);
    vol->rootFolderCount = get16(h + 82);
    vol->fileCount = get32(h + 84);
    vol->folderCount = get32(h + 88);
    vol->extentsFile.dataFork.logicalSize = get32(h + 130);
    read_hfs_extents(h + 134, &vol->extentsFile.dataFork);
    vol->catalogFile.dataFork.logicalSize = get32(h + 146);
    read_hfs_extents(h + 150, &vol->catalogFile.dataFork);
    vol->lastMountedVersion = 0;
    vol->journalInfoBlock = 0;
    vol->checkedDate = 0;
    vol->extentsPerRecord = 3;
}

void parse_plus(hfs_volume* vol) {
    const uint8_t* h = vol->header;
    vol->version = get16(h + 2);
    vol->attributes = get32(h + 4);
    vol->lastMountedVersion = get32(h + 8);
    vol->journalInfoBlock = get32(h + 12);
    vol->createDate = get32(h + 16);
    vol->modifyDate = get32(h + 20);
    vol->backupDate = get32(h + 24);
    vol->checkedDate = get32(h + 28);
    vol->fileCount = get32(h + 32);
    vol->folderCount = get32(h + 36);
    vol->blockSize = get32(h + 40);
    vol->totalBlocks = get32(h + 44);
    vol->freeBlocks = get32(h + 48);
    vol->nextAllocation = get32(h + 52);
    vol->rsrcClumpSize = get32(h + 56);
    vol->dataClumpSize = get32(h + 60);
    vol->nextCatalogID = get32(h + 64);
    vol->writeCount = get32(h + 68);
    read_fork(h + 112, &vol->allocationFile.dataFork);
    read_fork(h + 192, &vol->extentsFile.dataFork);
    read_fork(h + 272, &vol->catalogFile.dataFork);
    read_fork(h + 352, &vol->attributesFile.dataFork);
    read_fork(h + 432, &vol->startupFile.dataFork);
    vol->extentsPerRecord = 8;
}

bool valid_block_size(const hfs_volume* vol) {
    const uint32_t b = vol->blockSize;
    if (b < 512) return false;
    // HFS allows any multiple of 512; HFS+ block sizes are powers of two.
    if (vol->signature == HFS_SIG_HFS) return b % 512 == 0;
    return (b & (b - 1)) == 0;
}

bool fork_inside(const hfs_volume* vol, const hfs_fork& fork) {
    for (uint32_t i = 0; i < vol->extentsPerRecord; ++i)
        if (uint64_t(fork.extents[i].startBlock) + fork.extents[i].blockCount > vol->totalBlocks) return false;
    return true;
}

}  // namespace

int hfs_parse_volume_header(hfs_volume* vol, uint64_t offset, uint64_t size) {
    const uint16_t sig = get16(vol->header);
    if (sig != HFS_SIG_HFS && sig != HFS_SIG_HFSPLUS && sig != HFS_SIG_HFSX) {
        HFS_ERROR(5, sig);
        return 0;
    }
    vol->signature = sig;
    vol->offset = offset;
    vol->size = size;
    if (sig == HFS_SIG_HFS)
        parse_mdb(vol);
    else
        parse_plus(vol);
    if ((sig == HFS_SIG_HFSPLUS && vol->version != HFS_VERSION_HFSPLUS) ||
        (sig == HFS_SIG_HFSX && vol->version != HFS_VERSION_HFSX)) {
        HFS_ERROR(6, sig, vol->version);
        return 0;
    }
    // What a damaged disk can hold: no block size, no blocks, special files
    // or an embedded volume outside the volume.
    if (!valid_block_size(vol) || vol->totalBlocks == 0) {
        HFS_ERROR(29);
        return 0;
    }
    uint64_t computed = uint64_t(vol->totalBlocks) * vol->blockSize;
    if (sig == HFS_SIG_HFS) computed += (uint64_t(vol->firstBlockSector) + 2) * vol->sectorSize;
    if (computed > size) {
        HFS_ERROR(7, size, computed);
        return 0;
    }
    if (sig == HFS_SIG_HFS) {
        // The bitmap lies after the boot blocks and the MDB, and ends where
        // the allocation blocks begin.
        const uint64_t bitmapStart = get16(vol->header + 14);
        const uint64_t bitmapSectors = ((uint64_t(vol->totalBlocks) + 7) / 8 + 511) / 512;
        if (bitmapStart < 3 || bitmapStart + bitmapSectors > vol->firstBlockSector) {
            HFS_ERROR(29);
            return 0;
        }
        for (hfs_file* f : {&vol->extentsFile, &vol->catalogFile}) {
            const uint64_t blocks = (f->dataFork.logicalSize + vol->blockSize - 1) / vol->blockSize;
            f->dataFork.totalBlocks = uint32_t(blocks);
        }
        const hfs_extent embedded = hfs_embedded_extent(vol);
        if (hfs_is_wrapped(vol) && uint64_t(embedded.startBlock) + embedded.blockCount > vol->totalBlocks) {
            HFS_ERROR(29);
            return 0;
        }
    }
    for (const hfs_file* f : {&vol->allocationFile, &vol->extentsFile, &vol->catalogFile,
                              &vol->attributesFile, &vol->startupFile}) {
        if (!fork_inside(vol, f->dataFork)) {
            HFS_ERROR(29);
            return 0;
        }
    }
    return 1;
}

void hfs_encode_volume_header(hfs_volume* vol) {
    uint8_t* h = vol->header;
    if (vol->signature != HFS_SIG_HFS) {
        put16(h + 0, vol->signature);
        put16(h + 2, vol->version);
        put32(h + 4, vol->attributes);
        put32(h + 8, vol->lastMountedVersion);
        put32(h + 12, vol->journalInfoBlock);
        put32(h + 16, vol->createDate);
        put32(h + 20, vol->modifyDate);
        put32(h + 24, vol->backupDate);
        put32(h + 28, vol->checkedDate);
        put32(h + 32, vol->fileCount);
        put32(h + 36, vol->folderCount);
        put32(h + 40, vol->blockSize);
        put32(h + 44, vol->totalBlocks);
        put32(h + 48, vol->freeBlocks);
        put32(h + 52, vol->nextAllocation);
        put32(h + 56, vol->rsrcClumpSize);
        put32(h + 60, vol->dataClumpSize);
        put32(h + 64, vol->nextCatalogID);
        put32(h + 68, vol->writeCount);
        // Encodings bitmap and finder info (bytes 72-111) stay as read.
        hfs_volume_lock_guard guard(vol);
        write_fork(h + 112, vol->allocationFile.dataFork);
        write_fork(h + 192, vol->extentsFile.dataFork);
        write_fork(h + 272, vol->catalogFile.dataFork);
        write_fork(h + 352, vol->attributesFile.dataFork);
        write_fork(h + 432, vol->startupFile.dataFork);
        return;
    }
    put16(h + 0, HFS_SIG_HFS);
    put32(h + 2, vol->createDate);
    put32(h + 6, vol->modifyDate);
    put16(h + 10, vol->attributes & 0xFFFF);
    put16(h + 12, vol->rootFileCount);
    put16(h + 16, vol->nextAllocation & 0xFFFF);
    put16(h + 18, vol->totalBlocks & 0xFFFF);
    put32(h + 20, vol->blockSize);
    put32(h + 24, vol->dataClumpSize);
    put16(h + 28, vol->firstBlockSector);
    put32(h + 30, vol->nextCatalogID);
    put16(h + 34, vol->freeBlocks & 0xFFFF);
    put32(h + 64, vol->backupDate);
    put16(h + 68, vol->volumeSequence);
    put32(h + 70, vol->writeCount);
    put16(h + 82, vol->rootFolderCount);
    put32(h + 84, vol->fileCount);
    put32(h + 88, vol->folderCount);
    // drVN, drVBMSt, finder info and the embedded volume's fields stay as read.
    hfs_volume_lock_guard guard(vol);
    put32(h + 74, vol->extentsFile.dataFork.clumpSize);
    put32(h + 78, vol->catalogFile.dataFork.clumpSize);
    put32(h + 130, uint32_t(vol->extentsFile.dataFork.logicalSize));
    write_hfs_extents(h + 134, vol->extentsFile.dataFork);
    put32(h + 146, uint32_t(vol->catalogFile.dataFork.logicalSize));
    write_hfs_extents(h + 150, vol->catalogFile.dataFork);
}

void hfs_build_volume_header(hfs_volume* vol) {
    ++vol->writeCount;
    if (uint64_t(vol->nextAllocation) + hfs_end_reserved_blocks(vol) >= vol->totalBlocks) vol->nextAllocation = 0;
    hfs_encode_volume_header(vol);
}

int hfs_flush_volume_header(hfs_volume* vol) {
    if (!vol->writable) return 0;
    hfs_volume_lock_guard guard(vol);
    hfs_build_volume_header(vol);
    const uint32_t bytes = vol->signature == HFS_SIG_HFS ? HFS_MDB_SIZE : HFS_HEADER_SIZE;
    const uint64_t copies[2] = {vol->offset + 2ull * vol->sectorSize, vol->offset + vol->size - 2ull * vol->sectorSize};
    for (uint64_t at : copies) {
        if (cache_write(vol->cache, at, vol->header, bytes) != 0) return HFS_ERROR(31, errno, at, vol->header, bytes);
    }
    return 0;
}
