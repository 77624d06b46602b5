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
#include "libfat/fat_shift.h"
#include "libfat/fat_volume.h"
#include "libfsutils/cache.h"

namespace {

constexpr uint32_t kFat16Largest = 65508;
constexpr uint32_t kFat32Largest = 0x0FFFFFF0;
constexpr uint32_t kFat16Smallest = 4085 + 16;
constexpr uint32_t kFat32Smallest = 65525 + 16;
constexpr uint32_t kZeroChunk = 1u << 20;
// What a shift of the data area aims at moving per step, at most a
// sixty-fourth of the data area: the FAT copies grow by more than they must
// when that costs little, so that a large data area moves in few steps.
constexpr uint64_t kShiftStepBytes = 8u << 20;

struct fat_resize_context {
    fat_volume* volume = nullptr;
    used_bitmap bitmap{};
    fat_progress_fn progress = nullptr;
    void* progress_data = nullptr;
    int phase = 0;
    uint64_t phase_total = 0;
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
    uint64_t value = ctx->phase_total ? done * 10000 / ctx->phase_total : 10000;
    ctx->progress(ctx->phase, uint32_t(std::min<uint64_t>(value, 10000)), ctx->progress_data);
}

void begin_phase(fat_resize_context* ctx, int phase, uint64_t total) {
    ctx->phase = phase;
    ctx->phase_total = total;
    if (ctx->progress) ctx->progress(phase, 0, ctx->progress_data);
}

fat_volume* fail(fat_resize_context* ctx) {
    std::free(ctx->bitmap.bitmap);
    ctx->bitmap.bitmap = nullptr;
    fat_fs_free(ctx->volume);
    return nullptr;
}

uint32_t entry_bits(int type) { return type == FAT16 ? 16 : 32; }

// Sets the boot sector's dirty flag on disk before clusters move, so that a
// volume a crash left with lost clusters is checked when next mounted.
int mark_dirty(fat_resize_context* ctx) {
    fat_volume* v = ctx->volume;
    v->bpb.reserved1 |= 1;
    v->bpb_dirty = 1;
    if (fat_fs_write_bpb(v) != 0) return -1;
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

// Zeroes the table bytes [from, to) of every copy (entries the new geometry
// has and the old one had not, or the other way round).
int clear_entries(fat_resize_context* ctx, uint64_t from, uint64_t to, bool progress) {
    fat_volume* v = ctx->volume;
    const fat_bpb& b = v->bpb;
    if (to <= from) return 0;
    std::vector<uint8_t> zeros(std::min<uint64_t>(kZeroChunk, to - from), 0);
    if (progress) begin_phase(ctx, FAT_RESIZE_CLEARING, (to - from) * b.fat_count);
    uint64_t done = 0;
    for (uint32_t i = 0; i < b.fat_count; ++i) {
        const uint64_t base = (uint64_t(b.reserved_sectors) + uint64_t(i) * b.fat_size) * b.bytes_per_sector;
        for (uint64_t at = from; at < to;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(zeros.size(), to - at));
            if (fat_fs_write(v, base + at, zeros.data(), n) != 0) return -1;
            at += n;
            done += n;
            if (progress) report(ctx, done);
        }
    }
    // The whole FAT16 table lives in memory too.
    if (fat_fs_type(v) == FAT16) {
        std::vector<uint8_t>& table = v->fat->table;
        if (from < table.size()) std::fill(table.begin() + int64_t(from), table.begin() + int64_t(std::min<uint64_t>(to, table.size())), uint8_t(0));
    }
    return cache_flush(v->disk) == 0 ? 0 : -1;
}


// The new size in the boot sector, in one sector write that also puts the
// flag back as found; then its backup and FSInfo. A FAT32 free count is
// unset on disk first, so that neither geometry reads with a wrong one.
int commit_total(fat_resize_context* ctx, uint32_t total, uint32_t count, uint32_t free_count) {
    fat_volume* v = ctx->volume;
    fat_bpb& b = v->bpb;
    const bool fat32 = fat_fs_type(v) == FAT32;
    if (fat32) {
        b.free_count = FAT_UNSET;
        v->fsinfo_dirty = 1;
        if (fat_fs_write_fsinfo(v) != 0 || cache_flush(v->disk) != 0) return -1;
    }
    b.total_sectors = total;
    b.cluster_count = count;
    b.reserved1 = ctx->boot_flags;
    b.free_count = free_count;
    if (b.next_free != FAT_UNSET && b.next_free >= count + 2) b.next_free = FAT_UNSET;
    if (fat_fs_write_boot_copy(v, 0, false) != 0 || cache_flush(v->disk) != 0) return -1;
    if (fat32 && b.backup_boot_sector && fat_fs_write_boot_copy(v, b.backup_boot_sector, true) != 0) return -1;
    v->fsinfo_dirty = 1;
    if (fat_fs_write_fsinfo(v) != 0 || cache_flush(v->disk) != 0) return -1;
    return 0;
}

// The checks of a resize that need the volume handle itself.
int check_volume(fat_volume* v) {
    const int type = fat_fs_type(v);
    if (type != FAT16 && type != FAT32) {
        fat_error(FAT_ERROR_INVALID, "FAT12 volumes are not resized");
        return -1;
    }
    if (!v->writable) {
        fat_error(FAT_ERROR_INVALID, "the volume is open read-only");
        return -1;
    }
    // Only the active copy is in use: moving the others is not built.
    if (type == FAT32 && (v->bpb.ext_flags & FAT_EXT_NO_MIRRORING)) {
        fat_error(FAT_ERROR_INVALID, "FAT32 volumes with mirroring off are not resized");
        return -1;
    }
    return 0;
}

}  // namespace

int fat_plan_resize(const fat_format_parameters* p, uint64_t new_size, fat_resize_plan* plan) {
    const int type = p->type;
    if (type != FAT16 && type != FAT32) {
        fat_error(FAT_ERROR_INVALID, "FAT12 volumes are not resized");
        return -1;
    }
    const uint64_t bps = p->bytes_per_sector, spc = p->sectors_per_cluster, nfat = p->fat_count;
    if (bps == 0 || spc == 0 || nfat == 0) {
        fat_error(FAT_ERROR_INVALID, "the volume's geometry is unknown");
        return -1;
    }
    const uint64_t width = entry_bits(type);
    const uint64_t least = type == FAT16 ? 4085 : 65525;
    const uint64_t most = type == FAT16 ? FAT16_MAX_CLUSTERS : FAT32_MAX_CLUSTERS;
    const uint64_t total = std::min<uint64_t>(new_size / bps, 0xFFFFFFFFull);
    const uint64_t fixed = uint64_t(p->reserved_sectors) + p->root_dir_sectors;
    const uint64_t first = fixed + nfat * p->fat_size;
    auto capacity = [&](uint64_t fat_size) { return std::min<uint64_t>(fat_size * bps * 8 / width - 2, most); };
    // The layout with FAT copies of `fat_size`: at most as many clusters as
    // they index, the total cut to what those clusters fill.
    auto layout = [&](uint64_t fat_size) {
        const uint64_t at = fixed + nfat * fat_size;
        fat_resize_plan out;
        if (total <= at) return out;
        const uint64_t count = std::min((total - at) / spc, capacity(fat_size));
        out.cluster_count = uint32_t(count);
        out.fat_size = uint32_t(fat_size);
        out.first_data_sector = uint32_t(at);
        out.total_sectors = uint32_t(std::min(total, at + (count + 1) * spc - 1));
        return out;
    };
    fat_resize_plan keep = layout(p->fat_size);
    const uint64_t wanted = total > first ? (total - first) / spc : 0;
    if (keep.cluster_count < least) {
        fat_error(FAT_ERROR_TOO_SMALL, "resize too small");
        return -1;
    }
    // More clusters than the type holds, even with the copies as they are.
    if (wanted > most) {
        fat_error(FAT_ERROR_INVALID, "no %s layout fits the new size", type == FAT16 ? "FAT16" : "FAT32");
        return -1;
    }
    // A shrink, or a grow the copies can index, keeps them as they are.
    if (total <= p->total_sectors || wanted <= keep.cluster_count) {
        *plan = keep;
        return 0;
    }
    // Larger copies: the data area moves up by what they gain, in steps of
    // that length. At least what the clusters need; more, within the type's
    // table size, to make the steps long, in whole 4 KiB units and clusters.
    uint64_t fat_size = p->fat_size + 1;
    while (fat_size < 0xFFFFFFFFull && layout(fat_size).cluster_count > 0 &&
           capacity(fat_size) < std::min<uint64_t>((total - (fixed + nfat * fat_size)) / spc, most))
        fat_size++;
    const uint64_t largest_fat = ceil_div((most + 2) * width, 8 * bps);
    const uint64_t data = total - first;
    // The shifted area must end below the record in the partition's last
    // two 512-byte sectors.
    const uint64_t room = new_size >= 1024 && (new_size - 1024) / bps > p->total_sectors
                              ? (new_size - 1024) / bps - p->total_sectors
                              : 0;
    if (nfat * (fat_size - p->fat_size) > room) {
        *plan = keep;
        return 0;
    }
    const uint64_t target = std::min<uint64_t>({kShiftStepBytes / bps, data / 64, room});
    const uint64_t unit = std::max<uint64_t>(spc, 4096 / bps);
    uint64_t grown = std::max(fat_size, p->fat_size + ceil_div(target, nfat));
    for (uint64_t g = grown; g <= std::min(largest_fat, grown + unit); g++)
        if ((nfat * (g - p->fat_size)) % unit == 0) {
            grown = g;
            break;
        }
    grown = std::max(fat_size, std::min(grown, largest_fat));
    while (grown > fat_size && nfat * (grown - p->fat_size) > room) grown--;
    fat_resize_plan shifted = layout(grown);
    if (shifted.cluster_count <= keep.cluster_count) {
        *plan = keep;
        return 0;
    }
    shifted.shift = uint32_t(nfat * (grown - p->fat_size));
    *plan = shifted;
    return 0;
}

int fat_fs_resize_check(fat_volume* v, uint64_t new_size, fat_resize_plan* plan) {
    if (check_volume(v) != 0) return -1;
    fat_format_parameters p{};
    fat_fs_get_format_parameters(v, &p);
    fat_resize_plan out;
    if (fat_plan_resize(&p, new_size, &out) != 0) return -1;
    if (plan) *plan = out;
    return 0;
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
    const uint64_t fat = std::max<uint64_t>(b.fat_size, ceil_div((m + 2) * e, b.bytes_per_sector));
    return uint64_t(b.bytes_per_sector) *
           (uint64_t(b.reserved_sectors) + b.root_dir_sectors + uint64_t(b.fat_count) * fat + m * b.sectors_per_cluster);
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
    // A shrink keeps the FAT copies as they are.
    return uint64_t(b.bytes_per_sector) * (uint64_t(b.first_data_sector) + used * b.sectors_per_cluster);
}

fat_volume* fat_fs_resize(fat_volume* v, uint64_t new_size, fat_progress_fn progress, void* data) {
    fat_resize_context ctx;
    ctx.volume = v;
    ctx.progress = progress;
    ctx.progress_data = data;
    fat_resize_plan plan;
    if (fat_fs_resize_check(v, new_size, &plan) != 0) return fail(&ctx);
    const int type = fat_fs_type(v);
    fat_bpb& b = v->bpb;
    const uint32_t width = entry_bits(type);
    const uint64_t bps = b.bytes_per_sector;
    const uint32_t old_count = b.cluster_count, new_count = plan.cluster_count;
    ctx.boot_flags = b.reserved1;
    // A growing volume needs a device that reaches its new end.
    if (new_size > uint64_t(b.total_sectors) * bps) {
        uint8_t probe[512];
        if (cache_read(v->disk, v->offset + new_size - sizeof probe, probe, sizeof probe) != 0) {
            fat_error(FAT_ERROR_INVALID, "the device is smaller than the new size");
            return fail(&ctx);
        }
    }
    // Same total: nothing changes.
    if (plan.total_sectors == b.total_sectors) {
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
    // The recorded free count is advisory: the table decides.
    if (b.free_count != FAT_UNSET && b.free_count != ctx.bitmap.free)
        note("free cluster count corrected (found %llu free but volume indicated %u free)",
             static_cast<unsigned long long>(ctx.bitmap.free), b.free_count);
    b.free_count = uint32_t(ctx.bitmap.free);
    if (new_count < old_count && old_count - b.free_count > new_count) {
        fat_error(FAT_ERROR_TOO_SMALL, "resize too small");
        return fail(&ctx);
    }
    if (new_size > v->size) v->size = new_size;

    if (plan.shift > 0) {
        // The copies must grow: the data area shifts, recorded, and the
        // geometry changes at the end.
        if (fatbuf_sync(v->fat) != 0 || cache_flush(v->disk) != 0) return fail(&ctx);
        cache_invalidate(v->disk);
        bool recorded = false;
        if (fat_shift_grow(v, &ctx.bitmap, plan, new_size, progress, data, &recorded) != 0) {
            if (recorded)
                fat_error(FAT_ERROR_DAMAGED, "resize stopped while the data area was shifting; finishing it from its "
                                             "record repairs the volume");
            else
                restore_flag(&ctx);
            return fail(&ctx);
        }
    } else if (new_count < old_count) {
        // Clusters beyond the new end move below it first.
        if (must_move > 0) {
            begin_phase(&ctx, FAT_RESIZE_RELOCATING, must_move);
            if (mark_dirty(&ctx) != 0) return fail(&ctx);
            fat_relocate_result moved;
            if (fat_relocate_clusters(v, &ctx.bitmap, new_count, false, relocation_progress, &ctx, &moved) != 0) {
                // Before the switch nothing on disk names a copy: the volume is
                // as found but for its flag. After it, lost clusters may remain
                // and the flag stays set for a check to reclaim them.
                if (!moved.switched) restore_flag(&ctx);
                return fail(&ctx);
            }
        }
        if (fatbuf_sync(v->fat) != 0) return fail(&ctx);
        // Bad clusters beyond the end leave the count with them.
        const uint64_t bad_beyond = bitmap_count_set(ctx.bitmap.bitmap, new_count, ctx.bitmap.length);
        const uint32_t free_count = uint32_t(uint64_t(b.free_count) + bad_beyond - (old_count - new_count));
        if (commit_total(&ctx, plan.total_sectors, new_count, free_count) != 0) return fail(&ctx);
        // Entries beyond the new end are no part of the volume any more.
        if (clear_entries(&ctx, (uint64_t(new_count) + 2) * width / 8, (uint64_t(old_count) + 2) * width / 8, false) !=
            0)
            return fail(&ctx);
    } else {
        // A grow the copies index: the new clusters' entries are cleared
        // before the boot sector counts them.
        if (fatbuf_sync(v->fat) != 0) return fail(&ctx);
        if (clear_entries(&ctx, (uint64_t(old_count) + 2) * width / 8, (uint64_t(new_count) + 2) * width / 8, true) !=
            0)
            return fail(&ctx);
        if (commit_total(&ctx, plan.total_sectors, new_count, b.free_count + (new_count - old_count)) != 0)
            return fail(&ctx);
    }
    (void)bps;
    v->bpb_dirty = 1;
    if (type == FAT32) v->fsinfo_dirty = 1;
    v->size = new_size;
    std::free(ctx.bitmap.bitmap);
    return v;
}
