// The grow of a FAT16/FAT32 volume whose FAT copies must grow: the root
// directory (FAT16) and the data area shift up by what the copies gain, the
// copies take their new size, and the boot sector the new geometry in one
// sector write. Cluster numbers stay as they are. Engine-internal.
//
// The shift runs in steps from the top down, each copying one chunk of at
// most the shift's length into space the step before freed (or behind the
// old end), so that a step repeated after a cut does no harm. A record in
// the partition's last two sectors (outside the volume in both geometries
// until the new boot sector counts them in) holds the plan and the number of
// finished steps, written and synced after each step that copied anything;
// from it fat_fs_finish_resize finishes a cut resize. The first FAT copy is
// never written before the boot sector changes: the finish takes the tables
// from it.
#pragma once

#include <cstdint>

#include "libfat/fat_resize.h"

struct fat_volume;
struct used_bitmap;

// Shifts the data area as `plan` says (plan.shift > 0) and commits the new
// geometry. The volume is writable, its table on disk and its block cache
// flushed; `partition_size` is the byte size of the partition after the
// grow, its last two sectors free. 0, or -1 with the last error;
// `recorded` tells whether the record was on the disk by then (the volume
// then needs fat_fs_finish_resize; before it, only its dirty flag changed).
int fat_shift_grow(fat_volume* volume, const used_bitmap* bitmap, const fat_resize_plan& plan, uint64_t partition_size,
                   fat_progress_fn progress, void* data, bool* recorded);
