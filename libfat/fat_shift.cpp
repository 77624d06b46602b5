#include "libfat/fat_shift.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/HVUsedBitmap.h"
#include "base/bitmap.h"
#include "libfat/fat_error.h"
#include "libfat/fat_volume.h"
#include "libfat/fatbuf.h"
#include "libfsutils/cache.h"

namespace {

constexpr char kMagic[16] = {'Q', 'V', ' ', 'F', 'A', 'T', ' ', 'D', 'A', 'T', 'A', ' ', 'S', 'H', 'F', 'T'};
constexpr uint32_t kChunkBytes = 1u << 20;

// The plan and progress of a shift, as its record on the disk holds them.
struct Record {
    uint32_t sequence = 0;
    uint64_t offset = 0;          // the volume's byte offset on the disk
    uint64_t partition_size = 0;  // bytes, after the grow
    uint32_t bytes_per_sector = 0;
    uint32_t old_total = 0, old_fat = 0;
    uint32_t new_total = 0, new_fat = 0, new_count = 0, new_first = 0;
    uint32_t shift = 0, chunk = 0;
    uint32_t region_start = 0, top = 0;  // sectors [region_start, top) move up by shift
    uint64_t steps_done = 0;
    uint32_t boot_flags = 0;  // the boot sector's flag byte as found
    uint32_t serial = 0;

    void store(uint8_t* b) const {
        std::memset(b, 0, 512);
        std::memcpy(b, kMagic, 16);
        fat_put32(b + 16, 1);
        fat_put32(b + 20, sequence);
        fat_put32(b + 24, uint32_t(offset));
        fat_put32(b + 28, uint32_t(offset >> 32));
        fat_put32(b + 32, uint32_t(partition_size));
        fat_put32(b + 36, uint32_t(partition_size >> 32));
        const uint32_t fields[] = {bytes_per_sector, old_total, old_fat, new_total, new_fat,  new_count, new_first,
                                   shift,            chunk,     region_start, top, uint32_t(steps_done),
                                   uint32_t(steps_done >> 32), boot_flags, serial};
        for (size_t k = 0; k < sizeof fields / sizeof fields[0]; k++) fat_put32(b + 40 + 4 * k, fields[k]);
        fat_put32(b + 508, uint32_t(crc32(crc32(0, nullptr, 0), b, 508)));
    }
    bool load(const uint8_t* b) {
        if (std::memcmp(b, kMagic, 16) != 0 || fat_get32(b + 16) != 1) return false;
        if (fat_get32(b + 508) != uint32_t(crc32(crc32(0, nullptr, 0), b, 508))) return false;
        sequence = fat_get32(b + 20);
        offset = fat_get32(b + 24) | uint64_t(fat_get32(b + 28)) << 32;
        partition_size = fat_get32(b + 32) | uint64_t(fat_get32(b + 36)) << 32;
        uint32_t* fields[] = {&bytes_per_sector, &old_total, &old_fat, &new_total, &new_fat, &new_count, &new_first,
                              &shift, &chunk, &region_start, &top};
        for (size_t k = 0; k < sizeof fields / sizeof fields[0]; k++) *fields[k] = fat_get32(b + 40 + 4 * k);
        steps_done = fat_get32(b + 84) | uint64_t(fat_get32(b + 88)) << 32;
        boot_flags = fat_get32(b + 92);
        serial = fat_get32(b + 96);
        // Every number is checked before it steers a write.
        const uint64_t sectors = bytes_per_sector ? partition_size / bytes_per_sector : 0;
        return (bytes_per_sector == 512 || bytes_per_sector == 1024 || bytes_per_sector == 2048 ||
                bytes_per_sector == 4096) &&
               shift > 0 && chunk > 0 && chunk <= shift && region_start < top && top <= old_total &&
               old_total <= new_total && new_total <= sectors && old_fat < new_fat &&
               uint64_t(top) + shift <= new_total && new_first <= new_total &&
               uint64_t(partition_size) >= 1024 && steps_done <= (uint64_t(top - region_start) + chunk - 1) / chunk;
    }
};

// The record's two copies, in the partition's last two 512-byte sectors.
uint64_t record_at(uint64_t offset, uint64_t size, uint32_t copy) { return offset + size - 1024 + copy * 512; }

int io_failure() {
    fat_error(FAT_ERROR_IO, "I/O error shifting the data area (%d)", errno);
    return -1;
}

bool read_record(cache* disk, uint64_t offset, uint64_t size, Record* out) {
    if (size < 1024) return false;
    bool found = false;
    for (uint32_t copy = 0; copy < 2; copy++) {
        uint8_t b[512];
        Record r;
        if (cache_read(disk, record_at(offset, size, copy), b, 512) != 0) continue;
        if (!r.load(b) || r.offset != offset || r.partition_size != size) continue;
        if (!found || r.sequence > out->sequence) *out = r;
        found = true;
    }
    return found;
}

int write_record(fat_volume* v, Record* r) {
    r->sequence++;
    uint8_t b[512];
    r->store(b);
    if (cache_write(v->disk, record_at(r->offset, r->partition_size, r->sequence & 1), b, 512) != 0 ||
        cache_flush(v->disk) != 0)
        return io_failure();
    return 0;
}

int clear_record(fat_volume* v, const Record& r) {
    const uint8_t zero[512] = {};
    for (uint32_t copy = 0; copy < 2; copy++)
        if (cache_write(v->disk, record_at(r.offset, r.partition_size, copy), zero, 512) != 0) return io_failure();
    return cache_flush(v->disk) == 0 ? 0 : io_failure();
}

uint32_t serial_of(const fat_volume* v) {
    return fat_get32(v->boot + (fat_fs_type(v) == FAT32 ? 67 : 39));
}

struct Progress {
    fat_progress_fn fn = nullptr;
    void* data = nullptr;
    int phase = -1;
    uint64_t total = 0;
    void report(int p, uint64_t done) {
        if (!fn) return;
        if (p != phase) {
            phase = p;
            fn(p, 0, data);
        }
        fn(p, uint32_t(total ? std::min<uint64_t>(done * 10000 / total, 10000) : 10000), data);
    }
};

// The used sectors of [lo, hi) (root and clusters in use) move up by the
// shift; answers whether anything moved, -1 on failure.
int move_step(fat_volume* v, const used_bitmap* bits, const Record& r, uint64_t lo, uint64_t hi, uint64_t* moved) {
    const uint32_t bps = r.bytes_per_sector, spc = v->bpb.sectors_per_cluster;
    const uint64_t first = uint64_t(r.region_start) + (fat_fs_type(v) == FAT16 ? v->bpb.root_dir_sectors : 0);
    auto move = [&](uint64_t from, uint64_t count) {
        if (count == 0) return 0;
        if (cache_move(v->disk, bps, v->offset + from * bps, v->offset + (from + r.shift) * bps, count, BMF_NO_SYNC,
                       nullptr, nullptr, nullptr, nullptr) != 0)
            return io_failure();
        *moved += count;
        return 1;
    };
    int any = 0;
    // The fixed root directory of FAT16 moves whole.
    if (lo < first) {
        const int m = move(lo, std::min(hi, first) - lo);
        if (m < 0) return -1;
        any |= m;
    }
    if (hi <= first) return any;
    uint64_t k = (std::max(lo, first) - first) / spc;
    const uint64_t end = std::min<uint64_t>((hi - first + spc - 1) / spc, bits->length);
    while (k < end) {
        k += bitmap_clear_run(bits->bitmap, k, end, 0);
        if (k >= end) break;
        uint64_t stop = end;
        if (bitmap_find_clear(bits->bitmap, k, end, &stop) != 0) stop = end;
        const uint64_t s = std::max(lo, first + k * spc), e = std::min(hi, first + stop * spc);
        if (e > s) {
            const int m = move(s, e - s);
            if (m < 0) return -1;
            any |= m;
        }
        k = stop;
    }
    return any;
}

// Steps from the record's count on; each that moved anything is synced and
// counted in the record before the next begins.
int run_steps(fat_volume* v, const used_bitmap* bits, Record* r, Progress* progress) {
    const uint64_t steps = (uint64_t(r->top - r->region_start) + r->chunk - 1) / r->chunk;
    progress->total = r->top - r->region_start;
    uint64_t moved = 0;
    for (uint64_t j = r->steps_done; j < steps; j++) {
        const uint64_t hi = r->top - j * r->chunk;
        const uint64_t lo = hi > r->region_start + r->chunk ? hi - r->chunk : r->region_start;
        const int m = move_step(v, bits, *r, lo, hi, &moved);
        if (m < 0) return -1;
        progress->report(FAT_RESIZE_MOVING_DATA, r->top - lo);
        if (m == 0) continue;
        if (cache_sync(v->disk) != 0) return io_failure();
        r->steps_done = j + 1;
        if (write_record(v, r) != 0) return -1;
    }
    return 0;
}


// The FAT copies of the new geometry, from the first copy as it stands in
// the old one: each gets the first copy's entries of the old clusters, the
// rest zero. The first copy's own sectors change only behind those entries.
int write_tables(fat_volume* v, const Record& r, Progress* progress) {
    const uint64_t bps = r.bytes_per_sector, reserved = v->bpb.reserved_sectors;
    const uint32_t width = fat_fs_type(v) == FAT16 ? 16 : 32;
    const uint64_t kept = (uint64_t(v->bpb.cluster_count) + 2) * width / 8;  // bytes of the old entries
    const uint64_t copy_bytes = uint64_t(r.new_fat) * bps;
    progress->total = copy_bytes * v->bpb.fat_count;
    std::vector<uint8_t> buffer(kChunkBytes);
    uint64_t done = 0;
    for (uint32_t i = 0; i < v->bpb.fat_count; i++) {
        const uint64_t base = (reserved + uint64_t(i) * r.new_fat) * bps;
        for (uint64_t at = i == 0 ? std::min(kept, copy_bytes) : 0; at < copy_bytes; at += buffer.size()) {
            const uint32_t n = uint32_t(std::min<uint64_t>(buffer.size(), copy_bytes - at));
            std::fill(buffer.begin(), buffer.end(), uint8_t(0));
            if (at < kept) {
                const uint32_t from_first = uint32_t(std::min<uint64_t>(n, kept - at));
                if (fat_fs_read(v, reserved * bps + at, buffer.data(), from_first) != 0) return -1;
            }
            if (fat_fs_write(v, base + at, buffer.data(), n) != 0) return -1;
            done += n;
            progress->report(FAT_RESIZE_MOVING_FATS, done);
        }
    }
    return cache_flush(v->disk) == 0 ? 0 : io_failure();
}

// The new geometry in the boot sector, in one sector write; then its backup
// and FSInfo. The FSInfo free count is unset first, so that neither
// geometry ever reads with a wrong one.
int commit_geometry(fat_volume* v, const Record& r) {
    fat_bpb& b = v->bpb;
    const bool fat32 = fat_fs_type(v) == FAT32;
    const uint32_t free_count = b.free_count == FAT_UNSET ? FAT_UNSET : b.free_count + (r.new_count - b.cluster_count);
    if (fat32 && b.free_count != FAT_UNSET) {
        b.free_count = FAT_UNSET;
        v->fsinfo_dirty = 1;
        if (fat_fs_write_fsinfo(v) != 0 || cache_flush(v->disk) != 0) return io_failure();
    }
    b.fat_size = r.new_fat;
    b.cluster_count = r.new_count;
    b.first_data_sector = r.new_first;
    b.total_sectors = r.new_total;
    b.reserved1 = r.boot_flags;
    b.free_count = free_count;
    if (fat_fs_write_boot_copy(v, 0, false) != 0 || cache_flush(v->disk) != 0) return io_failure();
    if (fat32 && b.backup_boot_sector && fat_fs_write_boot_copy(v, b.backup_boot_sector, true) != 0) return io_failure();
    v->fsinfo_dirty = 1;
    if (fat_fs_write_fsinfo(v) != 0 || cache_flush(v->disk) != 0) return io_failure();
    v->bpb_dirty = 0;
    return 0;
}

// The steps left, the tables, the geometry and the end of the record.
int finish(fat_volume* v, const used_bitmap* bits, Record* r, Progress* progress) {
    if (run_steps(v, bits, r, progress) != 0) return -1;
    // The moves went around the block cache.
    cache_invalidate(v->disk);
    if (write_tables(v, *r, progress) != 0) return -1;
    if (commit_geometry(v, *r) != 0) return -1;
    return clear_record(v, *r);
}

// Whether a record's plan is the one the volume's old geometry gives: the
// area that moves begins behind the FAT copies, the new first data sector
// lies behind the grown copies, and their entries hold the new clusters.
bool geometry_fits(const fat_volume* v, const Record& r) {
    const fat_bpb& b = v->bpb;
    const uint64_t width = fat_fs_type(v) == FAT16 ? 16 : 32;
    const uint64_t start = uint64_t(b.reserved_sectors) + uint64_t(b.fat_count) * b.fat_size;
    const uint64_t first = uint64_t(b.reserved_sectors) + uint64_t(b.fat_count) * r.new_fat + b.root_dir_sectors;
    return r.region_start == start && r.new_first == first && first == start + b.root_dir_sectors + r.shift &&
           uint64_t(r.new_count) + 2 <= uint64_t(r.new_fat) * r.bytes_per_sector * 8 / width &&
           r.new_count >= b.cluster_count && first + uint64_t(r.new_count) * b.sectors_per_cluster <= r.new_total &&
           r.top <= b.first_data_sector + uint64_t(b.cluster_count) * b.sectors_per_cluster;
}

}  // namespace

int fat_shift_grow(fat_volume* v, const used_bitmap* bits, const fat_resize_plan& plan, uint64_t partition_size,
                   fat_progress_fn progress_fn, void* data, bool* recorded) {
    *recorded = false;
    fat_bpb& b = v->bpb;
    Record r;
    r.offset = v->offset;
    r.partition_size = partition_size;
    r.bytes_per_sector = b.bytes_per_sector;
    r.old_total = b.total_sectors;
    r.old_fat = b.fat_size;
    r.new_total = plan.total_sectors;
    r.new_fat = plan.fat_size;
    r.new_count = plan.cluster_count;
    r.new_first = plan.first_data_sector;
    r.shift = plan.shift;
    r.chunk = plan.shift;
    r.region_start = b.reserved_sectors + b.fat_count * b.fat_size;
    // Above the last cluster in use nothing needs to move.
    const uint64_t used_end = bits->length - bitmap_clear_run_reverse(bits->bitmap, bits->length, bits->length, 0);
    r.top = uint32_t(b.first_data_sector + used_end * b.sectors_per_cluster);
    if (r.top <= r.region_start) r.top = r.region_start + 1;
    r.boot_flags = b.reserved1;
    r.serial = serial_of(v);
    if (record_at(r.offset, partition_size, 0) < v->offset + (uint64_t(r.top) + r.shift) * b.bytes_per_sector) {
        fat_error(FAT_ERROR_INVALID, "no room for the record of the data area's shift");
        return -1;
    }
    Progress progress{progress_fn, data};
    // Marked for a check, then the record: from here on a cut is finished
    // by fat_fs_finish_resize.
    b.reserved1 |= 1;
    if (fat_fs_write_boot_copy(v, 0, false) != 0 || cache_flush(v->disk) != 0) return io_failure();
    if (write_record(v, &r) != 0) return -1;
    *recorded = true;
    return finish(v, bits, &r, &progress);
}

bool fat_fs_resize_pending(cache* disk, uint64_t offset, uint64_t size) {
    Record r;
    if (!disk || !read_record(disk, offset, size, &r)) return false;
    fat_volume* v = fat_fs_open(disk, offset, size, "r");
    if (!v) return false;
    const bool ours = serial_of(v) == r.serial && v->bpb.bytes_per_sector == r.bytes_per_sector;
    fat_fs_free(v);
    return ours;
}

int fat_fs_finish_resize(cache* disk, uint64_t offset, uint64_t size, fat_progress_fn progress_fn, void* data) {
    Record r;
    if (!disk || !read_record(disk, offset, size, &r)) return 0;
    fat_volume* v = fat_fs_open(disk, offset, size, "w");
    if (!v) {
        fat_error(FAT_ERROR_INCONSISTENT, "the volume of the interrupted resize does not open");
        return -1;
    }
    const fat_bpb& b = v->bpb;
    int result = 0;
    Progress progress{progress_fn, data};
    if (serial_of(v) != r.serial || b.bytes_per_sector != r.bytes_per_sector) {
        fat_error(FAT_ERROR_INCONSISTENT, "the volume is not the one whose resize was interrupted");
        result = -1;
    } else if (b.total_sectors == r.old_total && b.fat_size == r.old_fat && !geometry_fits(v, r)) {
        fat_error(FAT_ERROR_INCONSISTENT, "the record of the interrupted resize does not fit the volume");
        result = -1;
    } else if (b.total_sectors == r.old_total && b.fat_size == r.old_fat) {
        // Still the old geometry: the used clusters as the first copy of the
        // table names them, as when the shift began.
        used_bitmap bits{};
        if (fat_fs_get_used_bitmap(v, &bits, nullptr) != 0) {
            result = -1;
        } else {
            result = finish(v, &bits, &r, &progress);
            std::free(bits.bitmap);
        }
    } else if (b.total_sectors == r.new_total && b.fat_size == r.new_fat) {
        // The new geometry stands: its backup and FSInfo, and the record.
        const bool fat32 = fat_fs_type(v) == FAT32;
        if (fat32 && b.backup_boot_sector && fat_fs_write_boot_copy(v, b.backup_boot_sector, true) != 0) result = -1;
        if (result == 0 && fat32) {
            v->bpb.free_count = FAT_UNSET;
            v->fsinfo_dirty = 1;
            if (fat_fs_write_fsinfo(v) != 0) result = -1;
        }
        if (result == 0 && (cache_flush(disk) != 0 || clear_record(v, r) != 0)) result = -1;
    } else {
        fat_error(FAT_ERROR_INCONSISTENT, "the volume's geometry is neither the one before nor the one after the resize");
        result = -1;
    }
    v->bpb_dirty = 0;
    v->fsinfo_dirty = 0;
    fat_fs_free(v);
    return result;
}
