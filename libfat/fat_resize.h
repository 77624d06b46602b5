// Growing and shrinking FAT16 and FAT32 volumes in place, and the smallest
// and largest sizes a volume can be given. The volume keeps its start,
// sector size, cluster size, reserved area and FAT count; clusters in use
// beyond a new end move below it first, then the FAT copies, the fixed root
// directory and the data area move to their new places.
#pragma once

#include <cstdint>

#include "libfat/fatbuf.h"

struct fat_volume;

// Progress phases; values run from 0 to 10000 within each phase.
enum {
    FAT_RESIZE_RELOCATING = 0,  // moving clusters below the new end, compacting directories
    FAT_RESIZE_MOVING_DATA = 1,
    FAT_RESIZE_MOVING_FATS = 2,
    FAT_RESIZE_CLEARING = 3,  // clearing new FAT entries
};
using fat_progress_fn = void (*)(int phase, uint32_t value, void* data);

// Deepest directory nesting a resize walks (the root is depth 0); deeper
// trees are refused with FAT_ERROR_TOO_DEEP.
constexpr uint32_t FAT_MAX_DIRECTORY_DEPTH = 128;

// Resizes the volume to `new_size` bytes. Answers the same volume, with its
// new boot sector and FSInfo already on disk, for the caller to close; or
// nullptr, the volume released without write-back. fat_last_error() then
// says what happened:
//   FAT_ERROR_INCONSISTENT, FAT_ERROR_IO, FAT_ERROR_TOO_SMALL,
//   FAT_ERROR_TOO_DEEP, FAT_ERROR_INVALID (FAT12, a size outside the
//   type's limits, a read-only volume, FAT32 with mirroring off):
//     the volume is intact in its old size (clusters may have been moved
//     below the new end, with every chain and entry that names them; a
//     failure after the first entry named a copy leaves the dirty flag set
//     and perhaps lost clusters, which a check reclaims);
//   FAT_ERROR_DAMAGED: the failure came while the FAT copies, root directory
//     or data area were being moved; the volume needs repair.
// The boot sector's dirty flag is set on disk before the first change and
// put back as found with the new boot sector (or after a failure that leaves
// the volume intact), so that a volume a crash left half-resized is checked.
fat_volume* fat_fs_resize(fat_volume* volume, uint64_t new_size, fat_progress_fn progress, void* data);

// Whether fat_fs_resize could give the volume this size in its layout
// (type, mode, cluster count), before any device is looked at: 0, or -1
// with the last error and message it would give. Reads and writes nothing.
int fat_fs_resize_check(fat_volume* volume, uint64_t new_size);

uint64_t fat_fs_compute_maximum_size(fat_volume* volume);
// 0 when not computed: with `quick` set and a FAT32 free count unknown
// (quick is then cleared), or when the continue function stopped the count.
uint64_t fat_fs_compute_minimum_size(fat_volume* volume, bool* quick, fat_continue_fn fn, void* data);
