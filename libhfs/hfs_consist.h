// The consistency check of a volume and the rebuild of its allocation
// bitmap from the fixed areas, the special files and every extent the
// catalog and extents overflow trees record.
#pragma once

#include <cstdint>

#include "libhfs/hfs_volume.h"

// Checks both trees and every extent; with `rebuild` the trees' node maps
// and the allocation bitmap are rebuilt. Everything is built in memory and
// written only once the whole check passed: a failure changes nothing on
// disk. 0 consistent / -1 (errors 115-124).
int hfs_check_consistency(hfs_volume* vol, bool rebuild);
// One extent's bounds check and, while a rebuild runs, its marking.
int hfs_consist_check_extent(hfs_volume* vol, uint32_t fileID, hfs_extent extent, uint32_t totalBlocks,
                             bool resourceFork, bool rebuild);
// Marks the in-record extents of both forks of a special file (during a
// rebuild).
int hfs_consist_mark_file_extents(hfs_file* file);
// The structure check of both trees alone, maps tested and never rebuilt:
// nothing is written. 0 / -1 (error 115 or 116).
int hfs_check_trees(hfs_volume* vol);

// A check that writes nothing, on any handle: the trees, every extent and a
// bitmap rebuilt in memory, compared with the one on disk; the trees' node
// maps rebuilt from the nodes reached, compared with theirs. 0 consistent /
// -1 (a node map that differs is inconsistency: error 115 or 116).
struct hfs_check_report {
    uint64_t usedBlocks;   // blocks the rebuilt bitmap holds in use
    int bitmapMatches;     // 1 when the bitmap on disk says the same
    int mapsMatch;         // 1 when both trees' node maps and free counts do
};
int hfs_check_volume(hfs_volume* vol, hfs_check_report* report);
