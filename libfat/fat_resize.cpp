#include "libfat/fat_resize.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/HVUsedBitmap.h"
#include "base/engine_log.h"
#include "base/bitmap.h"
#include "libfat/fat_error.h"
#include "libfat/fat_format.h"
#include "libfat/fat_relocate.h"
#include "libfat/fat_volume.h"
#include "libfsutils/cache.h"

namespace {

constexpr uint32_t kFat16Largest = 65508;
constexpr uint32_t kFat32Largest = 0x0FFFFFF0;
constexpr uint32_t kFat16Smallest = 4085 + 16;
constexpr uint32_t kFat32Smallest = 65525 + 16;
constexpr uint32_t kZeroChunk = 1u << 20;

struct fat_resize_context {
    fat_volume* volume = nullptr;
    used_bitmap bitmap{};
    uint32_t new_count = 0;
    fat_progress_fn progress = nullptr;
    void* progress_data = nullptr;
    int phase = 0;
    uint64_t phase_base = 0;
    uint64_t phase_total = 0;
    uint64_t move_length = 0;  // sectors, for the extent walk
    uint64_t cursor = 0;       // clusters
    bool damaged = false;  // the disk no longer matches the old layout
    uint32_t boot_flags = 0;  // the boot sector's flag byte as found (bit 0: dirty)
};

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// A message for the FAT log that is not an error.
__attribute__((format(printf, 1, 2))) void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fat_vlog(0, format, args);
    va_end(args);
}

void report(fat_resize_context* ctx, uint64_t done) {
    if (!ctx->progress) return;
    uint64_t value = ctx->phase_total ? (done + ctx->phase_base) * 10000 / ctx->phase_total : 10000;
    ctx->progress(ctx->phase, uint32_t(std::min<uint64_t>(value, 10000)), ctx->progress_data);
}

void begin_phase(fat_resize_context* ctx, int phase, uint64_t total) {
    ctx->phase = phase;
    ctx->phase_base = 0;
    ctx->phase_total = total;
    if (ctx->progress) ctx->progress(phase, 0, ctx->progress_data);
}

// The extent walk over the clusters in use of the moved data area. Extents
// are in sectors from the area's start; the cursor counts clusters.
void fat_used_extent_fn(block_move_extent* extent, int command, void* data) {
    auto* ctx = static_cast<fat_resize_context*>(data);
    const uint64_t spc = ctx->volume->bpb.sectors_per_cluster;
    const uint64_t length = ctx->bitmap.length;
    const uint8_t* bits = ctx->bitmap.bitmap;
    const uint64_t area_end = ceil_div(ctx->move_length, spc);
    extent->start = 0;
    extent->length = 0;
    switch (command) {
    case BME_START_UP:
        ctx->cursor = 0;
        return;
    case BME_START_DOWN:
        ctx->cursor = area_end;
        return;
    case BME_NEXT_UP: {
        if (ctx->cursor >= length) return;
        const uint64_t start = ctx->cursor + bitmap_clear_run(bits, ctx->cursor, length, 0);
        if (start >= length) {
            ctx->cursor = length;
            return;
        }
        uint64_t end = length;
        if (bitmap_find_clear(bits, start, length, &end) != 0) end = length;
        extent->start = start * spc;
        if (end >= length) {
            extent->length = ~uint64_t(0);
            ctx->cursor = std::max(length, area_end);
        } else {
            extent->length = (end - start) * spc;
            ctx->cursor = end;
        }
        return;
    }
    case BME_NEXT_DOWN: {
        if (ctx->cursor > length) {
            extent->start = length * spc;
            extent->length = ~uint64_t(0);
            ctx->cursor = length;
            return;
        }
        const uint64_t end = ctx->cursor - bitmap_clear_run_reverse(bits, ctx->cursor, length, 0);
        if (end == 0) {
            ctx->cursor = 0;
            return;
        }
        uint64_t clear = 0;
        const uint64_t start = bitmap_find_clear_reverse(bits, end, length, &clear) == 0 ? clear + 1 : 0;
        extent->start = start * spc;
        extent->length = (end - start) * spc;
        ctx->cursor = start;
        return;
    }
    default:
        return;
    }
}

void fat_move_progress(uint64_t, uint64_t done, void* data) { report(static_cast<fat_resize_context*>(data), done); }

// Moves `sectors` sectors of the volume from sector `from` to sector `to`.
int move_sectors(fat_resize_context* ctx, uint64_t from, uint64_t to, uint64_t sectors, bool extents,
                 bool progress) {
    fat_volume* v = ctx->volume;
    if (from == to || sectors == 0) return 0;
    const uint32_t bps = v->bpb.bytes_per_sector;
    if (cache_move(v->disk, bps, v->offset + from * bps, v->offset + to * bps, sectors, 0,
                   extents ? fat_used_extent_fn : nullptr, extents ? ctx : nullptr,
                   progress && ctx->progress ? fat_move_progress : nullptr, ctx) != 0) {
        fat_error(FAT_ERROR_IO, "I/O error moving volume structures (%d)", errno);
        return -1;
    }
    return 0;
}

int zero_bytes(fat_resize_context* ctx, uint64_t position, uint64_t length, const std::vector<uint8_t>& zeros,
               uint64_t* done) {
    while (length) {
        const uint32_t n = uint32_t(std::min<uint64_t>(length, zeros.size()));
        if (fat_fs_write(ctx->volume, position, zeros.data(), n) != 0) return -1;
        position += n;
        length -= n;
        if (done) {
            *done += n;
            report(ctx, *done);
        }
    }
    return 0;
}

fat_volume* fail(fat_resize_context* ctx) {
    if (ctx->damaged) {
        fat_error(FAT_ERROR_DAMAGED,
                  "resize stopped while the volume's layout was being changed; the volume must be checked and repaired");
    }
    std::free(ctx->bitmap.bitmap);
    ctx->bitmap.bitmap = nullptr;
    fat_fs_free(ctx->volume);
    return nullptr;
}

uint32_t entry_bits(int type) { return type == FAT16 ? 16 : 32; }

// Sets the boot sector's dirty flag on disk before the first change, so that
// a volume left half-resized by a crash is checked when next mounted; with
// `tables`, the FAT and FSInfo go along in the same sync.
int mark_dirty(fat_resize_context* ctx, bool tables) {
    fat_volume* v = ctx->volume;
    ctx->boot_flags = v->bpb.reserved1;
    v->bpb.reserved1 |= 1;
    v->bpb_dirty = 1;
    if (fat_fs_write_bpb(v) != 0) return -1;
    if (tables && (fatbuf_flush(v->fat) != 0 || fat_fs_write_fsinfo(v) != 0)) return -1;
    if (cache_flush(v->disk) != 0) {
        fat_error(FAT_ERROR_IO, "I/O error marking the volume (%d)", errno);
        return -1;
    }
    return 0;
}

// Puts the boot sector's flag back as found, keeping the last error.
void restore_flag(fat_resize_context* ctx) {
    fat_volume* v = ctx->volume;
    const int code = fat_last_error();
    const std::string message = fat_last_message();
    v->bpb.reserved1 = ctx->boot_flags;
    v->bpb_dirty = 1;
    if (fat_fs_write_bpb(v) == 0) cache_flush(v->disk);
    fat_restore_error(code, message.c_str());
}

void relocation_progress(uint64_t relocated, void* data) { report(static_cast<fat_resize_context*>(data), relocated); }

// The layout of the volume at `new_size` bytes: 0, or -1 with the error
// set. Reads and writes nothing.
int plan_layout(fat_volume* v, uint64_t new_size, fat_format_parameters* p) {
    const int type = fat_fs_type(v);
    if (type != FAT16 && type != FAT32) {
        fat_error(FAT_ERROR_INVALID, "FAT12 volumes are not resized");
        return -1;
    }
    const fat_bpb& b = v->bpb;
    if (!v->writable) {
        fat_error(FAT_ERROR_INVALID, "the volume is open read-only");
        return -1;
    }
    // Only the active copy is in use: moving the others is not built.
    if (type == FAT32 && (b.ext_flags & FAT_EXT_NO_MIRRORING)) {
        fat_error(FAT_ERROR_INVALID, "FAT32 volumes with mirroring off are not resized");
        return -1;
    }
    fat_fs_get_format_parameters(v, p);
    p->total_sectors = std::min<uint64_t>(new_size / b.bytes_per_sector, 0xFFFFFFFFull);
    if (fat_fs_compute_clusters(p) != 0) {
        fat_error(FAT_ERROR_INVALID, "no %s layout fits the new size", type == FAT16 ? "FAT16" : "FAT32");
        return -1;
    }
    const uint32_t new_count = p->cluster_count;
    const bool fits = type == FAT16 ? new_count >= 4085 && new_count < 65525 : new_count >= 65525;
    if (!fits) {
        const bool small = type == FAT16 ? new_count < 4085 : true;
        fat_error(small ? FAT_ERROR_TOO_SMALL : FAT_ERROR_INVALID,
                  small ? "resize too small" : "resize too large for the volume's FAT type");
        return -1;
    }
    return 0;
}

}  // namespace

int fat_fs_resize_check(fat_volume* v, uint64_t new_size) {
    fat_format_parameters p{};
    return plan_layout(v, new_size, &p);
}

uint64_t fat_fs_compute_maximum_size(fat_volume* v) {
    const int type = fat_fs_type(v);
    uint64_t m, e;
    if (type == FAT16) {
        m = kFat16Largest;
        e = 2;
    } else if (type == FAT32) {
        m = kFat32Largest;
        e = 4;
    } else {
        return 0;  // FAT12 volumes are not resized
    }
    const fat_bpb& b = v->bpb;
    return uint64_t(b.bytes_per_sector) * (uint64_t(b.reserved_sectors) + b.root_dir_sectors +
                                           uint64_t(b.fat_count) * ceil_div((m + 2) * e, b.bytes_per_sector) +
                                           m * b.sectors_per_cluster);
}

uint64_t fat_fs_compute_minimum_size(fat_volume* v, bool* quick, fat_continue_fn fn, void* data) {
    const int type = fat_fs_type(v);
    if (type != FAT16 && type != FAT32) return 0;
    const fat_bpb& b = v->bpb;
    uint64_t used = 0;
    if (type == FAT16) {
        fatbuf_lock(v->fat);
        for (uint32_t c = 2; c <= b.cluster_count + 1; ++c)
            if (fatbuf_get(v->fat, c) != FAT_FREE) ++used;
        fatbuf_unlock(v->fat);
    } else {
        if (b.free_count == FAT_UNSET) {
            if (quick && *quick) {
                *quick = false;
                return 0;
            }
            if (fat_fs_count_free_clusters(v, fn, data) != 0) return 0;
        }
        used = b.cluster_count - std::min(b.free_count, b.cluster_count);
    }
    used = std::max<uint64_t>(used, type == FAT16 ? kFat16Smallest : kFat32Smallest);
    const uint64_t e = type == FAT16 ? 2 : 4;
    return uint64_t(b.bytes_per_sector) *
           (uint64_t(b.reserved_sectors) + b.root_dir_sectors +
            uint64_t(b.fat_count) * ceil_div((used + 2) * e, b.bytes_per_sector) + used * b.sectors_per_cluster);
}

fat_volume* fat_fs_resize(fat_volume* v, uint64_t new_size, fat_progress_fn progress, void* data) {
    fat_resize_context ctx;
    ctx.volume = v;
    ctx.progress = progress;
    ctx.progress_data = data;
    fat_format_parameters p{};
    if (plan_layout(v, new_size, &p) != 0) return fail(&ctx);
    const int type = fat_fs_type(v);
    fat_bpb& b = v->bpb;
    const uint32_t width = entry_bits(type);
    const uint64_t bps = b.bytes_per_sector;
    const uint32_t old_count = b.cluster_count, new_count = p.cluster_count;
    const uint32_t old_fat = b.fat_size, new_fat = p.fat_size;
    const uint32_t new_total = uint32_t(p.total_sectors);
    // A growing volume needs a device that reaches its new end.
    if (uint64_t(new_total) > b.total_sectors) {
        uint8_t probe[512];
        if (cache_read(v->disk, v->offset + uint64_t(new_total) * bps - sizeof probe, probe, sizeof probe) != 0) {
            fat_error(FAT_ERROR_INVALID, "the device is smaller than the new size");
            return fail(&ctx);
        }
    }

    // Same total: nothing changes (an oversized table is not traded for a
    // few clusters at the price of moving the whole data area).
    if (new_total == b.total_sectors) {
        v->size = new_size;
        return v;
    }
    uint32_t from = new_count + 2;
    if (fat_fs_get_used_bitmap(v, &ctx.bitmap, &from) != 0) {
        fat_error(FAT_ERROR_IO, "failed to get bitmap for volume");
        return fail(&ctx);
    }
    const uint32_t must_move = new_count < old_count ? from : 0;
    // Every chain and directory is walked first without writing: damage in
    // the tree, or clusters beyond the end that no chain names, fail the
    // resize before anything is written.
    fat_relocate_result counted;
    if (fat_relocate_clusters(v, &ctx.bitmap, new_count, true, nullptr, nullptr, &counted) != 0) return fail(&ctx);
    if (counted.relocated != must_move) {
        fat_error(FAT_ERROR_INCONSISTENT, "volume inconsistencies detected whilst relocating data (%u, %u)",
                  counted.relocated, must_move);
        return fail(&ctx);
    }

    // Same cluster count, and the old layout still yields it: only the
    // total changes.
    if (new_count == old_count && new_total > b.first_data_sector &&
        (uint64_t(new_total) - b.first_data_sector) / b.sectors_per_cluster == old_count) {
        v->size = std::max(v->size, new_size);
        if (new_total != b.total_sectors) {
            b.total_sectors = new_total;
            v->bpb_dirty = 1;
            if (type == FAT32) v->fsinfo_dirty = 1;
            if (fat_fs_write_bpb(v) != 0 || fat_fs_write_fsinfo(v) != 0 || cache_flush(v->disk) != 0)
                return fail(&ctx);
        }
        v->size = new_size;
        std::free(ctx.bitmap.bitmap);
        return v;
    }

    // The recorded free count is advisory: the table decides.
    if (b.free_count != FAT_UNSET && b.free_count != ctx.bitmap.free)
        note("free cluster count corrected (found %llu free but volume indicated %u free)",
             static_cast<unsigned long long>(ctx.bitmap.free), b.free_count);
    if (b.free_count != ctx.bitmap.free) {
        b.free_count = uint32_t(ctx.bitmap.free);
        if (type == FAT32) v->fsinfo_dirty = 1;
    }
    if (new_count < old_count && old_count - b.free_count > new_count) {
        fat_error(FAT_ERROR_TOO_SMALL, "resize too small");
        return fail(&ctx);
    }
    ctx.new_count = new_count;
    const uint32_t old_first = b.first_data_sector;
    const uint32_t new_first = uint32_t(int64_t(old_first) + int64_t(b.fat_count) * (int64_t(new_fat) - int64_t(old_fat)));
    std::vector<uint8_t> zeros;
    zeros.assign(kZeroChunk, 0);

    // Phase 0: clusters beyond the new end move below it.
    if (must_move > 0) {
        begin_phase(&ctx, FAT_RESIZE_RELOCATING, must_move);
        if (mark_dirty(&ctx, false) != 0) return fail(&ctx);
        fat_relocate_result moved;
        if (fat_relocate_clusters(v, &ctx.bitmap, new_count, false, relocation_progress, &ctx, &moved) != 0) {
            // Before the switch nothing on disk names a copy: the volume is
            // as found but for its flag. After it, lost clusters may remain
            // and the flag stays set for a check to reclaim them.
            if (!moved.switched) restore_flag(&ctx);
            return fail(&ctx);
        }
    } else if (mark_dirty(&ctx, true) != 0) {
        return fail(&ctx);
    }
    // Everything is on disk: the table windows are dropped, and the block
    // cache forgets what the moves below change underneath it.
    if (fatbuf_sync(v->fat) != 0) return fail(&ctx);
    cache_invalidate(v->disk);

    // From here on the old layout is given up until the new boot sector is
    // written.
    ctx.damaged = true;
    if (new_size > v->size) v->size = new_size;
    const uint64_t reserved = b.reserved_sectors;
    const uint64_t old_data = uint64_t(b.total_sectors) - old_first;
    const uint64_t bad_beyond =
        new_count < old_count ? bitmap_count_set(ctx.bitmap.bitmap, new_count, ctx.bitmap.length) : 0;
    const uint64_t used_sectors = old_data - uint64_t(b.free_count) * b.sectors_per_cluster;
    ctx.move_length = new_count < old_count ? old_data - uint64_t(old_count - new_count) * b.sectors_per_cluster
                                            : old_data;
    const uint64_t root_sectors = b.root_dir_sectors;
    auto move_fats_down = [&]() {
        begin_phase(&ctx, FAT_RESIZE_MOVING_FATS, uint64_t(b.fat_count - 1) * new_fat);
        for (uint32_t i = 1; i < b.fat_count; ++i) {
            ctx.phase_base = uint64_t(i - 1) * new_fat;
            if (move_sectors(&ctx, reserved + uint64_t(i) * old_fat, reserved + uint64_t(i) * new_fat, new_fat,
                             false, true) != 0)
                return -1;
        }
        return 0;
    };
    auto move_fats_up = [&]() {
        begin_phase(&ctx, FAT_RESIZE_MOVING_FATS, uint64_t(b.fat_count - 1) * old_fat);
        for (uint32_t i = b.fat_count - 1; i >= 1; --i) {
            ctx.phase_base = uint64_t(b.fat_count - 1 - i) * old_fat;
            if (move_sectors(&ctx, reserved + uint64_t(i) * old_fat, reserved + uint64_t(i) * new_fat, old_fat,
                             false, true) != 0)
                return -1;
        }
        return 0;
    };
    auto move_root = [&]() {
        return move_sectors(&ctx, reserved + uint64_t(b.fat_count) * old_fat,
                            reserved + uint64_t(b.fat_count) * new_fat, root_sectors, false, false);
    };
    auto move_data = [&]() {
        begin_phase(&ctx, FAT_RESIZE_MOVING_DATA, used_sectors);
        return move_sectors(&ctx, old_first, new_first, ctx.move_length, true, true);
    };
    // Regions move in the order that never overwrites one still to be moved.
    int r;
    if (new_fat <= old_fat) {
        r = move_fats_down();
        if (r == 0) r = move_root();
        if (r == 0) r = move_data();
    } else {
        r = move_data();
        if (r == 0) r = move_root();
        if (r == 0) r = move_fats_up();
    }
    if (r != 0) return fail(&ctx);

    // Every copy: the bytes behind the last entry both layouts share are
    // cleared to the end of the new copy, never beyond it.
    const uint64_t kept_bytes = (uint64_t(std::min(old_count, new_count)) + 2) * width / 8;
    const uint64_t copy_bytes = uint64_t(new_fat) * bps;
    const uint64_t clear = copy_bytes > kept_bytes ? copy_bytes - kept_bytes : 0;
    begin_phase(&ctx, FAT_RESIZE_CLEARING, clear * b.fat_count);
    uint64_t cleared = 0;
    for (uint32_t i = 0; i < b.fat_count; ++i) {
        const uint64_t at = (reserved + uint64_t(i) * new_fat) * bps + kept_bytes;
        if (zero_bytes(&ctx, at, clear, zeros, new_count > old_count ? &cleared : nullptr) != 0) return fail(&ctx);
    }
    if (type == FAT16) {
        std::vector<uint8_t>& table = v->fat->table;
        if (kept_bytes < table.size()) std::fill(table.begin() + int64_t(kept_bytes), table.end(), uint8_t(0));
    }

    // The cleared entries are on disk before a boot sector counts them.
    if (cache_flush(v->disk) != 0) return fail(&ctx);
    // Commit: the new boot sector and FSInfo, still marked for a check,
    // then the flag as found, each in its own sync, so that a cut leaves
    // either a flagged volume or the finished one.
    b.fat_size = new_fat;
    b.free_count = uint32_t(int64_t(b.free_count) + int64_t(new_count) - int64_t(old_count) + int64_t(bad_beyond));
    b.cluster_count = new_count;
    b.first_data_sector = new_first;
    b.total_sectors = new_total;
    if (b.next_free != FAT_UNSET && b.next_free >= new_count + 2) b.next_free = FAT_UNSET;
    v->bpb_dirty = 1;
    if (type == FAT32) v->fsinfo_dirty = 1;
    if (fat_fs_write_bpb(v) != 0 || fat_fs_write_fsinfo(v) != 0 || cache_flush(v->disk) != 0) return fail(&ctx);
    b.reserved1 = ctx.boot_flags;
    v->bpb_dirty = 1;
    if (fat_fs_write_bpb(v) != 0 || cache_flush(v->disk) != 0) return fail(&ctx);
    v->bpb_dirty = 1;
    if (type == FAT32) v->fsinfo_dirty = 1;
    v->size = new_size;
    std::free(ctx.bitmap.bitmap);
    return v;
}
