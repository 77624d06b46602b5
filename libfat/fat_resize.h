// Growing and shrinking FAT16 and FAT32 volumes in place, and the smallest
// and largest sizes a volume can be given. The volume keeps its start,
// sector size, cluster size, reserved area, FAT count and cluster numbers.
// A shrink keeps the FAT copies as they are (a table larger than its
// clusters need is sound): clusters in use beyond the new end move below it
// first (crash-consistently), then the boot sector takes the new size in
// one sector write. A grow the copies can index does the same after clearing
// the new clusters' entries; one they cannot shifts the fixed root and the
// data area up in recorded steps (fat_shift.h), so that a cut resize is
// finished by fat_fs_finish_resize.
#pragma once

#include <cstdint>

#include "libfat/fatbuf.h"

struct fat_volume;
struct fat_format_parameters;

// The geometry a resize gives a volume.
struct fat_resize_plan {
    uint32_t total_sectors = 0;
    uint32_t cluster_count = 0;
    uint32_t fat_size = 0;           // sectors per FAT copy
    uint32_t first_data_sector = 0;
    uint32_t shift = 0;              // sectors the root (FAT16) and data area move up; 0 when they stay
};

// The geometry a volume of `current` geometry (its type, sizes and counts)
// gets at `new_size` bytes: 0, or -1 with the last error and message set
// (FAT_ERROR_INVALID for FAT12, a size the type cannot hold;
// FAT_ERROR_TOO_SMALL for one below the type's least cluster count).
// Reads and writes nothing.
int fat_plan_resize(const fat_format_parameters* current, uint64_t new_size, fat_resize_plan* plan);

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

// Resizes the volume to `new_size` bytes, the size of its partition after
// the resize (a grow that shifts the data area keeps its record in the last
// two sectors of that size). Answers the same volume, with its new boot
// sector and FSInfo already on disk, for the caller to close; or nullptr,
// the volume released without write-back. fat_last_error() then says what
// happened:
//   FAT_ERROR_INCONSISTENT, FAT_ERROR_IO, FAT_ERROR_TOO_SMALL,
//   FAT_ERROR_TOO_DEEP, FAT_ERROR_INVALID (FAT12, a size outside the
//   type's limits, a read-only volume, FAT32 with mirroring off):
//     the volume is intact in its old size (clusters may have been moved
//     below the new end, with every chain and entry that names them; a
//     failure after the first entry named a copy leaves the dirty flag set
//     and perhaps lost clusters, which a check reclaims);
//   FAT_ERROR_DAMAGED: the failure came while the data area was shifting;
//     its record stays, and fat_fs_finish_resize finishes the resize.
// Every chain and directory is walked first, read-only, and damage fails the
// resize before anything is written. The boot sector's dirty flag is set on
// disk before clusters move or the data area shifts, and put back as found
// with the new boot sector.
fat_volume* fat_fs_resize(fat_volume* volume, uint64_t new_size, fat_progress_fn progress, void* data);

// Whether fat_fs_resize could give the volume this size in its layout
// (type, mode, mirroring, cluster count), before any device is looked at:
// 0 with the plan when `plan` is given, or -1 with the last error and
// message it would give. Reads and writes nothing.
int fat_fs_resize_check(fat_volume* volume, uint64_t new_size, fat_resize_plan* plan = nullptr);

// Whether the partition of `size` bytes at `offset` holds the record of a
// resize of its volume that a cut left unfinished (reads its last two
// sectors and the boot sector).
bool fat_fs_resize_pending(struct cache* disk, uint64_t offset, uint64_t size);
// Finishes such a resize: 0 (also when none is pending), or -1 with the last
// error (FAT_ERROR_INCONSISTENT when the volume no longer matches the record).
int fat_fs_finish_resize(struct cache* disk, uint64_t offset, uint64_t size, fat_progress_fn progress, void* data);

uint64_t fat_fs_compute_maximum_size(fat_volume* volume);
// The volume's reserved area, FAT copies (as large as they are) and fixed
// root, and room for its used clusters (at least 16 above the type's
// least count). 0 when not computed: with `quick` set and a FAT32 free
// count unknown (quick is then cleared), or when the continue function
// stopped the count.
uint64_t fat_fs_compute_minimum_size(fat_volume* volume, bool* quick, fat_continue_fn fn, void* data);
