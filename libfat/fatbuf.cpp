#include "libfat/fatbuf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/HVException.h"
#include "libfat/fat_volume.h"
#include "base/HVUsedBitmap.h"

namespace {

constexpr size_t kFat12TableBytes = (FAT12_MAX_CLUSTERS + 2) * 3 / 2 + 1;
constexpr size_t kFat16TableBytes = (FAT16_MAX_CLUSTERS + 2) * 2;
constexpr uint32_t kWindowBytes = FATBUF_WINDOW_ENTRIES * 4;

int type_of(const fatbuf* fb) { return fat_fs_type(fb->volume); }
uint32_t last_cluster(const fatbuf* fb) { return fb->volume->bpb.cluster_count + 1; }

uint64_t fat_bytes(const fat_volume* v) {
    return uint64_t(v->bpb.fat_size) * v->bpb.bytes_per_sector;
}
uint64_t fat_copy_offset(const fat_volume* v, uint32_t copy) {
    return uint64_t(v->bpb.reserved_sectors) * v->bpb.bytes_per_sector + copy * fat_bytes(v);
}

// The copies a write goes to: all of them, or with mirroring off (FAT32)
// only the active one, which is also the one read.
bool mirrored(const fat_volume* v) {
    return fat_fs_type(v) != FAT32 || !(v->bpb.ext_flags & FAT_EXT_NO_MIRRORING);
}
uint32_t read_copy(const fat_volume* v) { return mirrored(v) ? 0 : v->bpb.ext_flags & FAT_EXT_ACTIVE_COPY; }
uint32_t first_written(const fat_volume* v) { return read_copy(v); }
uint32_t end_written(const fat_volume* v) { return mirrored(v) ? v->bpb.fat_count : read_copy(v) + 1; }

uint32_t window_length(const fat_volume* v, uint32_t first) {
    return uint32_t(std::min<uint64_t>(kWindowBytes, fat_bytes(v) - uint64_t(first) * 4));
}

int write_window(fatbuf* fb, fatbuf_window& w) {
    fat_volume* v = fb->volume;
    const uint32_t len = window_length(v, w.first);
    for (uint32_t copy = first_written(v); copy < end_written(v); ++copy)
        if (fat_fs_write(v, fat_copy_offset(v, copy) + uint64_t(w.first) * 4, w.bytes.data(), len) != 0)
            return -1;
    w.flags &= ~FATBUF_CHANGED;
    return 0;
}

// The window that holds `cluster`, loaded on demand; nullptr when it cannot
// be read (or its slot's changed window cannot be written first).
fatbuf_window* load_window(fatbuf* fb, uint32_t cluster) {
    fatbuf_window& w = fb->windows[(cluster >> 14) & (FATBUF_WINDOWS - 1)];
    const uint32_t first = cluster & ~(FATBUF_WINDOW_ENTRIES - 1);
    if ((w.flags & FATBUF_HOLDS) && w.first == first) return &w;
    if ((w.flags & FATBUF_HOLDS) && (w.flags & FATBUF_CHANGED) && write_window(fb, w) != 0) return nullptr;
    w.flags = 0;
    if (w.bytes.empty()) {
        try {
            w.bytes.resize(kWindowBytes);
        } catch (const std::bad_alloc&) {
            fat_error(FAT_ERROR_NO_MEMORY, nullptr);
            return nullptr;
        }
    }
    const uint32_t len = window_length(fb->volume, first);
    std::memset(w.bytes.data() + len, 0, kWindowBytes - len);
    if (fat_fs_read(fb->volume, fat_copy_offset(fb->volume, read_copy(fb->volume)) + uint64_t(first) * 4,
                    w.bytes.data(), len) != 0) {
        fat_error(FAT_ERROR_IO, nullptr);
        return nullptr;
    }
    w.first = first;
    w.flags = FATBUF_HOLDS;
    return &w;
}

}  // namespace

fatbuf* fatbuf_create(fat_volume* v) {
    fatbuf* fb = new (std::nothrow) fatbuf;
    if (!fb) {
        fat_error(FAT_ERROR_NO_MEMORY, nullptr);
        return nullptr;
    }
    fb->volume = v;
    const int type = fat_fs_type(v);
    if (type != FAT32) {
        const size_t table = type == FAT12 ? kFat12TableBytes : kFat16TableBytes;
        fb->table.assign(table, 0);
        const uint32_t len = uint32_t(std::min<uint64_t>(fat_bytes(v), table));
        if (fat_fs_read(v, fat_copy_offset(v, 0), fb->table.data(), len) != 0) {
            fat_error(FAT_ERROR_IO, nullptr);
            delete fb;
            return nullptr;
        }
    }
    return fb;
}

void fatbuf_free(fatbuf* fb) { delete fb; }

void fatbuf_lock(fatbuf* fb) { fb->lock.lock(); }
void fatbuf_unlock(fatbuf* fb) { fb->lock.unlock(); }

namespace {

// The entry of `c`; false when it is out of range or its window cannot be
// loaded (the last error says which).
bool read_entry(fatbuf* fb, uint32_t c, uint32_t* e) {
    if (c > last_cluster(fb)) {
        fat_error(FAT_ERROR_INVALID, nullptr);
        *e = FAT_BAD;
        return false;
    }
    switch (type_of(fb)) {
    case FAT12: {
        const uint32_t pair = fat_get16(&fb->table[c + c / 2]);
        const uint32_t v = (c & 1) ? pair >> 4 : pair & 0xFFF;
        *e = v >= 0xFF7 ? v + 0x0FFFF000 : v;
        return true;
    }
    case FAT16: {
        const uint32_t v = fat_get16(&fb->table[size_t(c) * 2]);
        *e = v >= 0xFFF7 ? v + 0x0FFF0000 : v;
        return true;
    }
    default: {
        fatbuf_window* w = load_window(fb, c);
        if (!w) {
            *e = FAT_BAD;
            return false;
        }
        *e = fat_get32(&w->bytes[size_t(c - w->first) * 4]) & 0x0FFFFFFF;
        return true;
    }
    }
}

}  // namespace

uint32_t fatbuf_get(fatbuf* fb, uint32_t c) {
    uint32_t e;
    read_entry(fb, c, &e);
    return e;
}

int fatbuf_set(fatbuf* fb, uint32_t c, uint32_t value) {
    const uint32_t last = last_cluster(fb);
    if (c < 2 || c > last || (value > last && value != FAT_EOC) || value == 1) {
        fat_error(FAT_ERROR_INVALID, nullptr);
        return -1;
    }
    switch (type_of(fb)) {
    case FAT12: {
        uint8_t* p = &fb->table[c + c / 2];
        const uint32_t e = value & 0xFFF;
        uint32_t pair = fat_get16(p);
        pair = (c & 1) ? (pair & 0x000F) | (e << 4) : (pair & 0xF000) | e;
        fat_put16(p, pair);
        break;
    }
    case FAT16:
        fat_put16(&fb->table[size_t(c) * 2], value & 0xFFFF);
        break;
    default: {
        fatbuf_window* w = load_window(fb, c);
        if (!w) return -1;
        uint8_t* p = &w->bytes[size_t(c - w->first) * 4];
        fat_put32(p, (fat_get32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
        w->flags |= FATBUF_CHANGED;
        break;
    }
    }
    fb->dirty = true;
    return 0;
}

uint32_t fatbuf_get_locked(fatbuf* fb, uint32_t c) {
    std::lock_guard<std::mutex> g(fb->lock);
    return fatbuf_get(fb, c);
}

int fatbuf_set_locked(fatbuf* fb, uint32_t c, uint32_t value) {
    std::lock_guard<std::mutex> g(fb->lock);
    return fatbuf_set(fb, c, value);
}

uint64_t fatbuf_run(fatbuf* fb, uint32_t c, uint32_t* next) {
    std::lock_guard<std::mutex> g(fb->lock);
    if (c >= FAT_BAD) {
        if (next) *next = FAT_EOC;
        return c;
    }
    if (c < 2 || c > last_cluster(fb)) {
        fat_error(FAT_ERROR_INVALID, nullptr);
        if (next) *next = FAT_BAD;
        return c;
    }
    uint64_t length = 1;
    uint32_t cur = c;
    uint32_t e = fatbuf_get(fb, cur);
    while (e == cur + 1) {
        ++cur;
        ++length;
        e = fatbuf_get(fb, cur);
    }
    if (next) *next = e;
    return uint64_t(c) | length << 32;
}

namespace {

void free_count_add(fat_volume* v, int64_t delta) {
    if (v->bpb.free_count == FAT_UNSET) return;
    v->bpb.free_count = uint32_t(int64_t(v->bpb.free_count) + delta);
    if (fat_fs_type(v) == FAT32) v->fsinfo_dirty = 1;
}

void set_next_free(fat_volume* v, uint32_t c) {
    v->bpb.next_free = c;
    if (fat_fs_type(v) == FAT32) v->fsinfo_dirty = 1;
}

}  // namespace

int fatbuf_free_chain_unlocked(fatbuf* fb, uint32_t first) {
    fat_volume* v = fb->volume;
    const uint32_t last = last_cluster(fb);
    int result = 0;
    set_next_free(v, first);
    uint32_t c = first;
    // Every freed entry reads 0 afterwards, so a loop ends the walk; the
    // count bounds it anyway.
    for (uint64_t steps = 0; c >= 2 && c <= last && steps <= v->bpb.cluster_count; ++steps) {
        const uint32_t next = fatbuf_get(fb, c);
        if (next == FAT_FREE) break;
        if (fatbuf_set(fb, c, FAT_FREE) != 0)
            result = -1;
        else
            free_count_add(v, 1);
        c = next;
    }
    return result;
}

int fatbuf_free_chain(fatbuf* fb, uint32_t first) {
    std::lock_guard<std::mutex> g(fb->lock);
    return fatbuf_free_chain_unlocked(fb, first);
}

uint32_t fatbuf_alloc_chain(fatbuf* fb, uint32_t hint, uint32_t count, uint32_t limit) {
    std::lock_guard<std::mutex> g(fb->lock);
    fat_volume* v = fb->volume;
    const uint32_t end = v->bpb.cluster_count + 2;
    if (limit == 0 || limit > end) limit = end;
    if (count == 0 || limit <= 2) {
        fat_error(count == 0 ? FAT_ERROR_INVALID : FAT_ERROR_FULL, nullptr);
        return FAT_EOC;
    }
    const uint64_t span = limit - 2;
    auto step = [limit](uint32_t x) { return x + 1 >= limit ? 2u : x + 1; };

    uint32_t c = std::max<uint32_t>(hint, 2);
    if (c >= limit) c = 2;
    bool jumped = false;
    uint64_t probes = 0;  // clusters looked at since the jump to the hint
    uint32_t first = FAT_EOC, prev = FAT_EOC;
    bool failed = false, full = false;

    for (uint32_t n = 0; n < count && !failed; ++n) {
        for (;;) {
            uint32_t e;
            if (!read_entry(fb, c, &e)) {
                failed = true;
                break;
            }
            if (e == FAT_FREE) break;
            if (!jumped) {
                // Not free where the caller hoped: continue from the volume's
                // next-free hint, and give up after one full turn from there.
                jumped = true;
                const uint32_t h = v->bpb.next_free;
                c = (h >= 2 && h < limit) ? h : 2;
                probes = 0;
                continue;
            }
            c = step(c);
            if (++probes >= span) {
                failed = full = true;
                break;
            }
        }
        if (failed) break;
        if ((prev != FAT_EOC && fatbuf_set(fb, prev, c) != 0) || fatbuf_set(fb, c, FAT_EOC) != 0) {
            failed = true;
            break;
        }
        if (first == FAT_EOC) first = c;
        free_count_add(v, -1);
        prev = c;
        c = step(c);
        if (jumped) ++probes;
    }
    if (failed) {
        if (first != FAT_EOC) fatbuf_free_chain_unlocked(fb, first);
        if (full) fat_error(FAT_ERROR_FULL, nullptr);
        return FAT_EOC;
    }
    set_next_free(v, c);
    return first;
}

int fatbuf_flush(fatbuf* fb) {
    std::lock_guard<std::mutex> g(fb->lock);
    if (!fb->dirty) return 0;
    fat_volume* v = fb->volume;
    if (fat_fs_type(v) != FAT32) {
        const uint32_t len = uint32_t(std::min<uint64_t>(fat_bytes(v), fb->table.size()));
        for (uint32_t copy = 0; copy < v->bpb.fat_count; ++copy)
            if (fat_fs_write(v, fat_copy_offset(v, copy), fb->table.data(), len) != 0) return -1;
    } else {
        for (fatbuf_window& w : fb->windows)
            if ((w.flags & FATBUF_HOLDS) && (w.flags & FATBUF_CHANGED) && write_window(fb, w) != 0) return -1;
    }
    fb->dirty = false;
    return 0;
}

int fatbuf_sync(fatbuf* fb) {
    const int r = fatbuf_flush(fb);
    if (r != 0) return r;
    std::lock_guard<std::mutex> g(fb->lock);
    for (fatbuf_window& w : fb->windows) w.flags = 0;
    return 0;
}

int fat_fs_count_free_clusters(fat_volume* v, fat_continue_fn fn, void* data) {
    HV_STOP_ASSERT(fat_fs_type (v) == FAT32);
    fatbuf* fb = v->fat;
    const uint32_t count = v->bpb.cluster_count;
    const uint32_t last = count + 1;
    uint32_t free_clusters = 0;
    for (uint32_t c = 2; c <= last;) {
        const uint32_t window_end = std::min<uint32_t>(last, (c | (FATBUF_WINDOW_ENTRIES - 1)));
        std::lock_guard<std::mutex> g(fb->lock);
        fatbuf_window* w = load_window(fb, c);
        if (!w) return -1;
        for (uint32_t x = c; x <= window_end; ++x)
            if ((fat_get32(&w->bytes[size_t(x - w->first) * 4]) & 0x0FFFFFFF) == 0) ++free_clusters;
        if (window_end == last) break;
        c = window_end + 1;
        if (fn && !fn(uint64_t(c) - 2, count, data)) return -1;
    }
    v->bpb.free_count = free_clusters;
    // A read-only volume keeps the count in memory only.
    if (v->writable) v->fsinfo_dirty = 1;
    return 0;
}

int fat_fs_get_used_bitmap(fat_volume* v, used_bitmap* out, uint32_t* cluster) {
    const uint32_t count = v->bpb.cluster_count;
    out->offset = v->bpb.first_data_sector;
    out->sectorSize = v->bpb.bytes_per_sector;
    out->blockSize = v->bpb.bytes_per_sector * v->bpb.sectors_per_cluster;
    out->length = count;
    out->free = 0;
    out->bitmap = static_cast<uint8_t*>(std::calloc((count + 7) / 8, 1));
    if (!out->bitmap) {
        fat_error(FAT_ERROR_NO_MEMORY, nullptr);
        return -1;
    }
    const uint32_t from = cluster ? *cluster : 0;
    uint64_t used = 0, tail = 0;
    fatbuf* fb = v->fat;
    std::lock_guard<std::mutex> g(fb->lock);
    const bool fat32 = fat_fs_type(v) == FAT32;
    for (uint32_t c = 2; c <= count + 1; ++c) {
        uint32_t e;
        if (fat32) {
            fatbuf_window* w = load_window(fb, c);
            if (!w) {
                std::free(out->bitmap);
                out->bitmap = nullptr;
                return -1;
            }
            e = fat_get32(&w->bytes[size_t(c - w->first) * 4]) & 0x0FFFFFFF;
        } else {
            e = fatbuf_get(fb, c);
        }
        if (e == FAT_FREE) continue;
        const uint32_t bit = c - 2;
        out->bitmap[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
        ++used;
        if (e != FAT_BAD && c >= from) ++tail;
    }
    out->free = count - used;
    if (cluster) *cluster = (from >= 2 && from <= count + 1) ? uint32_t(tail) : 0;
    return 0;
}
