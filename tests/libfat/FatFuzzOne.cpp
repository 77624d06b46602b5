#include "FatFuzzOne.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MemCache.h"
#include "libfat/fat_file.h"
#include "libfat/fat_resize.h"
#include "libfat/fat_volume.h"
#include "libfat/fatbuf.h"
#include "base/HVUsedBitmap.h"

namespace fattest {

namespace {

constexpr uint64_t kDiskSize = 64ull << 20;

void walk(fat_volume* v, const std::string& path, int depth, int* budget) {
    fat_dir* d = fat_dir_open(v, path.c_str(), nullptr);
    if (!d) return;
    for (uint32_t i = 0; i < 256 && --*budget > 0; ++i) {
        fat_dirent e;
        if (fat_dir_read_entry(d, i, &e) != 0) break;
        if (e.raw_name[0] == 0) break;
        if (static_cast<uint8_t>(e.raw_name[0]) == 0xE5 || e.raw_name[0] == '.' || (e.attributes & 0x3F) == 0x0F)
            continue;
        if (std::strchr(e.name, '/') || !e.name[0]) continue;
        const std::string child = path.empty() ? e.name : path + "/" + e.name;
        if (e.attributes & FAT_ATTR_DIRECTORY) {
            if (depth < 4) walk(v, child, depth + 1, budget);
            continue;
        }
        fat_file* f = fat_file_open(v, child.c_str(), "w");
        if (!f) continue;
        static uint8_t buf[65536];
        fat_file_read(f, 0, buf, sizeof buf);
        fat_file_read(f, fat_file_size(f) / 2, buf, 4096);
        if (fat_file_size(f) < (1u << 20)) {
            fat_file_write(f, fat_file_size(f), "fuzz", 4);
            fat_file_set_size(f, fat_file_size(f) / 3);
        }
        fat_file_close(f);
    }
    fat_dir_close(d);
}

// Measures the (changed) volume, shrinks it halfway to its minimum, then
// grows it to the largest size the disk holds.
void resize_twice(MemCache* disk) {
    fat_volume* v = fat_fs_open(disk, 0, kDiskSize, "w");
    if (!v) return;
    bool quick = true;
    fat_fs_compute_minimum_size(v, &quick, nullptr, nullptr);
    const uint64_t minimum = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
    const uint64_t maximum = fat_fs_compute_maximum_size(v);
    const uint64_t total = uint64_t(v->bpb.total_sectors) * v->bpb.bytes_per_sector;
    if (minimum && minimum < total) {
        fat_volume* r = fat_fs_resize(v, total - (total - minimum) / 2, nullptr, nullptr);
        if (!r) return;
        fat_fs_close(r);
        v = fat_fs_open(disk, 0, kDiskSize, "w");
        if (!v) return;
    }
    fat_volume* r = fat_fs_resize(v, std::min(kDiskSize, std::max<uint64_t>(maximum, 1)), nullptr, nullptr);
    if (r) fat_fs_close(r);
}

}  // namespace

void fat_fuzz_one(const uint8_t* data, size_t size) {
    fat_bpb bpb;
    if (size >= 512) fat_boot_parse(data, kDiskSize, &bpb);
    MemCache disk(data, size, kDiskSize);
    fat_volume* v = fat_fs_open(&disk, 0, kDiskSize, "w");
    if (!v) return;
    used_bitmap bits{};
    uint32_t from = 2;
    if (fat_fs_get_used_bitmap(v, &bits, &from) == 0) std::free(bits.bitmap);
    if (fat_fs_type(v) == FAT32) fat_fs_count_free_clusters(v, nullptr, nullptr);
    uint32_t next = 0;
    fatbuf_run(v->fat, 2, &next);
    int budget = 2000;
    walk(v, "", 0, &budget);
    const uint32_t c = fatbuf_alloc_chain(v->fat, 2, 3, 0);
    if (c != FAT_EOC) fatbuf_free_chain(v->fat, c);
    fat_fs_set_label(v, "FUZZ");
    fat_fs_close(v);
    resize_twice(&disk);
    // A partition ending with the input: the record of an interrupted
    // resize in its last two sectors is read, and what it asks finished.
    const uint64_t part = size & ~uint64_t(511);
    if (part >= 2048) {
        MemCache again(data, size, kDiskSize);
        if (fat_fs_resize_pending(&again, 0, part)) fat_fs_finish_resize(&again, 0, part, nullptr, nullptr);
    }
}

}  // namespace fattest
