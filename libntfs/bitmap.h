// The cluster allocator over $Bitmap (one bit per cluster, least significant
// bit first), keeping the MFT zone free while other space exists, and the
// used-cluster map in the order fast moves and clones expect.
#pragma once

#include <cstdint>

#include "libntfs/runs.h"

struct ntfs_volume;
struct used_bitmap;

struct ntfs_range {
    uint64_t start;
    uint64_t length;
};

// 0: a run of the wanted count at request->lcn; 1: none long enough
// (request holds the longest free run seen, count 0 when none); -1.
int ntfs_bitmap_find_free(ntfs_volume* vol, ntfs_run* request, const ntfs_range* range);
int ntfs_cluster_find(ntfs_volume* vol, ntfs_run* request);
int ntfs_cluster_place(ntfs_volume* vol, ntfs_run* run);
// Finds and marks used one run, possibly shorter than asked.
int ntfs_cluster_alloc(ntfs_volume* vol, ntfs_run* run);
// Runs covering runs[0].count clusters in at most `most` runs: the number
// used, 0 when the count could not be covered (nothing stays marked), -1.
int ntfs_cluster_alloc_runs(ntfs_volume* vol, ntfs_run* runs, uint32_t most);
int ntfs_bitmap_mark_used(ntfs_volume* vol, const ntfs_run* run);
int ntfs_bitmap_mark_free(ntfs_volume* vol, const ntfs_run* run);
int ntfs_bitmap_update(ntfs_volume* vol, const ntfs_run* run, int free);
int ntfs_volume_get_used_bitmap(ntfs_volume* vol, used_bitmap* out);
