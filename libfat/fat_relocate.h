// Moving the clusters in use at or beyond a new end of a FAT16/FAT32 volume
// below it, for the resize. Engine-internal, but for the read-only walk
// (`fat_fs_check_tree`, at the end).
//
// Order of writes, so that a cut at any write leaves at worst lost clusters:
//   1. every moved run is copied to newly allocated clusters, and the new
//      chains (linked to what followed each old run) are written to every
//      FAT copy; copies of directory clusters get their own updated entries.
//      Nothing on disk names the new clusters yet. One sync.
//   2. the directory entries, predecessor links and (FAT32) root cluster
//      that name the moved runs are switched to the copies. One sync.
//   3. the old runs are freed. One sync.
#pragma once

#include <cstdint>

#include "libfat/fat_resize.h"

struct used_bitmap;

using fat_relocate_progress_fn = void (*)(uint64_t relocated, void* data);

struct fat_relocate_result {
    uint32_t relocated = 0;  // clusters moved (or counted when checking)
    // Set once step 2 began: from then on a failure may leave lost clusters
    // (and the old or the new chain of each file, both complete).
    bool switched = false;
};

// Walks the whole tree from the root. Checking: changes nothing, only counts
// the clusters that must move and validates every chain (no free, bad or
// out-of-range link, no loop, no cluster two chains share, no file longer
// than its chain), directory and depth. Otherwise relocates as above; the used bitmap follows the moves.
// 0, or -1 with the last error set (FAT_ERROR_INCONSISTENT for damage,
// FAT_ERROR_TOO_DEEP for nesting beyond the bound, FAT_ERROR_IO, FAT_ERROR_FULL).
int fat_relocate_clusters(fat_volume* volume, used_bitmap* bitmap, uint32_t new_count, bool checking,
                          fat_relocate_progress_fn progress, void* data, fat_relocate_result* result);

// The read-only walk alone, as every resize begins with it, for a caller
// that must know the tree is sound before it writes anything else: 0, or -1
// with the last error set as above.
int fat_fs_check_tree(fat_volume* volume);
