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
// free for the backup boot sector. Shrinking moves every real run that
// reaches past the new end (sparse runs stay as they are); $MFT and $MFTMirr
// may move, and the boot sector follows them at once. Every step that can
// fail runs before $Bitmap is cut; a failure puts back the cluster count,
// $Bitmap's size and filler bits, $BadClus and the middle cluster, so the
// volume keeps its old size and opens as before. 0, or -1 with the last
// error (5 disk, 9 inconsistent volume, 10 too fragmented or too small,
// 11 dirty log, 12 impossible size). The caller closes the volume, which
// writes the boot sector and its backup.
int ntfs_volume_resize(ntfs_volume* vol, uint64_t new_size, ntfs_progress_fn fn, void* data);

// Moves the clusters of one run to newly allocated runs below the volume's
// end: their number (at most `room`), 0 on failure (nothing stays allocated).
uint32_t ntfs_resize_move_run(ntfs_volume* vol, const ntfs_run* old_run, ntfs_run* new_runs, uint32_t room,
                              ntfs_progress_context* progress);

// The block mover's progress, reported as phase 1.
void ntfs_resize_progress(uint64_t total_blocks, uint64_t blocks_done, void* context);
