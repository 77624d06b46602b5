// Growing and shrinking an open NTFS volume in place, keeping its start.
#pragma once

#include <cstdint>

#include "libntfs/runs.h"

struct ntfs_volume;

// Phases: 0 resizing the volume, 1 relocating data. The value is in
// 1/10000 of the clusters to move, or 0xFFFFFFFF when there is no measure.
using ntfs_progress_fn = void (*)(int phase, uint32_t value, void* data);

struct ntfs_progress_context {
    ntfs_progress_fn fn = nullptr;
    void* data = nullptr;
    uint64_t total = 0;  // clusters to move
    uint64_t moved = 0;  // clusters moved so far
};

// Resizes the volume to a partition of new_size bytes; the last sector stays
// free for the backup boot sector. The volume must be consistent, or hold
// only what a cut resize leaves (mended first). Shrinking moves every real
// run that reaches past the new end (sparse runs stay); $MFT and $MFTMirr
// may move, the boot sector following them. Writes are ordered so that a
// cut at any of them leaves the old volume, the new one, or a middle the
// check mends. A failure before the boot sector takes the new size puts
// back the cluster count, $Bitmap, $BadClus, the volume flags and the
// middle cluster, so the volume keeps its old size and opens as before;
// one after it (a disk error) leaves the new size. 0, or -1 with the last
// error (5 disk, 9 inconsistent volume, 10 too fragmented or too small,
// 11 dirty log, 12 impossible size). The caller closes the volume.
int ntfs_volume_resize(ntfs_volume* vol, uint64_t new_size, ntfs_progress_fn fn, void* data);

// Moves the clusters of one run to newly allocated runs below the volume's
// end: their number (at most `room`), 0 on failure (nothing stays allocated).
uint32_t ntfs_resize_move_run(ntfs_volume* vol, const ntfs_run* old_run, ntfs_run* new_runs, uint32_t room,
                              ntfs_progress_context* progress);

// The smallest partition in bytes a resize reaches: the used clusters (the
// middle cluster a volume without a sector behind it keeps is given back)
// and the sector behind them; 0 when the volume is not consistent.
uint64_t ntfs_volume_minimum_size(ntfs_volume* vol);

// The block mover's progress, reported as phase 1.
void ntfs_resize_progress(uint64_t total_blocks, uint64_t blocks_done, void* context);
