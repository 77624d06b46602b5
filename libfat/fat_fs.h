// FAT volumes on the block cache. For now only what the hybrid-MBR type
// probe of GUID disks needs: a read-only open that checks the boot sector
// and tells FAT12, FAT16 and FAT32 apart by cluster count.
#pragma once

#include <cstdint>

struct cache;
struct fat_volume;

// Opens the volume of `length` bytes at byte `offset` of the cache. Answers
// null when the cache or mode is missing, the length is 0, the boot sector
// cannot be read or is not a valid FAT boot sector. Mode "r" opens for
// reading only (the only mode this build offers).
fat_volume* fat_fs_open(cache* c, uint64_t offset, uint64_t length, const char* mode);

// 1 FAT12 (fewer than 4085 clusters), 2 FAT16 (fewer than 65525), else 3.
int fat_fs_type(fat_volume* v);

// Closes and frees the volume (a read-only volume writes nothing). 0.
int fat_fs_close(fat_volume* v);
