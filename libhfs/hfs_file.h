// Byte reads and writes of a file's forks through the block cache.
#pragma once

#include <cstdint>

#include "libhfs/hfs_volume.h"

inline hfs_fork* hfs_file_fork(hfs_file* file, int resourceFork) {
    return resourceFork ? &file->resourceFork : &file->dataFork;
}

// Bytes read (0 at or past the end, cut at the logical size) or -1.
int64_t hfs_read(hfs_file* file, int resourceFork, uint64_t offset, void* buffer, uint32_t length);
// `length` or -1. Writes stay inside the fork's logical size; growing a
// fork needs the allocator and fails with error 89 here.
int64_t hfs_write(hfs_file* file, int resourceFork, uint64_t offset, const void* buffer, uint32_t length);
