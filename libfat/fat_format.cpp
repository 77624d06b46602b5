/*
 * Chooses the layout of a FAT16 or FAT32 volume from its size and lays out an empty one on disk.
 * fat_fs_compute_format_parameters picks type and cluster size, and fat_fs_compute_clusters splits
 * the sectors between FAT copies and clusters. fat_fs_create runs these first, copies the result
 * into the volume's BPB and only then writes the root directory and FATs, because their positions
 * come from that BPB. The boot sector and FSInfo images are filled in memory and flagged dirty
 * there.
 */
#include "libfat/fat_format.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "libfat/fat_error.h"
#include "libfat/fat_file.h"
#include "libfat/fat_volume.h"
#include "libfat/fatbuf.h"
#include "libfsutils/cache.h"

namespace {

constexpr uint32_t kFat16Largest = 65508;
constexpr uint32_t kFat32Largest = 0x0FFFFFF0;
constexpr uint32_t kZeroChunk = 1u << 20;

// Real-mode boot code of new volumes: prints the text behind it, waits for a
// key and calls the bootstrap loader.
const uint8_t kBootCode[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0x8E, 0xD8, 0xE8, 0x00,
    0x00, 0x5E, 0x83, 0xC6, 0x19, 0xBB, 0x07, 0x00, 0xFC, 0xAC, 0x84, 0xC0, 0x74,
    0x06, 0xB4, 0x0E, 0xCD, 0x10, 0xEB, 0xF5, 0x30, 0xE4, 0xCD, 0x16, 0xCD, 0x19,
};
const char kBootText[] = "\r\nNon-system disk\r\nPress any key to reboot\r\n";

// Gives the smallest power of two not below v: 5 gives 8 and 0 gives 1. It stops at 0x80000000, as
// one more shift would yield 0.
uint32_t next_power_of_two(uint64_t v) {
    uint32_t p = 1;
    while (p < v && p < 0x80000000u) p <<= 1;
    return p;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

uint32_t random_serial() {
    uint32_t serial = 0;
    if (getrandom(&serial, sizeof serial, 0) != ssize_t(sizeof serial)) serial = uint32_t(time(nullptr));
    return serial;
}

}  // namespace

int fat_fs_compute_clusters(fat_format_parameters* p) {
    uint32_t e;
    uint64_t largest;
    if (p->type == FAT16) {
        e = 16;
        largest = kFat16Largest;
    } else if (p->type == FAT32) {
        e = 32;
        largest = kFat32Largest;
    } else {
        fat_error(FAT_ERROR_INVALID, nullptr);  // FAT12 layouts are never computed
        return -1;
    }
    const uint64_t b = p->bytes_per_sector, s = p->sectors_per_cluster, n = p->fat_count;
    if (b == 0 || s == 0 || n == 0) return -1;
    const uint64_t overhead = uint64_t(p->reserved_sectors) + p->root_dir_sectors;
    if (p->total_sectors <= overhead) return -1;
    const uint64_t data = p->total_sectors - overhead;
    // Without room for the two reserved entries the unsigned subtraction below would wrap.
    if (data * b * 8 < 2 * e) return -1;
    // First guess in bits: each cluster costs its own data plus one entry in each FAT copy. FAT16
    // with 39967 sectors behind the overhead, 512-byte sectors, 4 sectors per cluster and 2 copies
    // gives 163704800 / 16416 = 9972. The loop then needs 39 FAT sectors per copy, which leaves
    // (39967 - 78) / 4 = 9972 clusters, and the second pass confirms it.
    int64_t clusters = int64_t((data * b * 8 - 2 * e) / (e * n + s * b * 8));
    uint64_t fat_size = 0;
    // Converges in a few passes; the bound only guards against a cycle.
    for (int pass = 0; pass < 64; ++pass) {
        const uint64_t size = ceil_div(uint64_t(clusters + 2) * e, 8 * b);
        if (n * size > data) return -1;
        clusters = int64_t((data - n * size) / s);
        // The first pass has no earlier size to compare with. A size one sector above the last
        // also counts as settled, as the loop below drops clusters that the table cannot cover.
        const bool done = pass > 0 && (size == fat_size || size == fat_size + 1);
        fat_size = size;
        if (done) break;
    }
    // The table must hold an entry for every cluster it ends up with.
    while (clusters > 0 && ceil_div(uint64_t(clusters + 2) * e, 8 * b) > fat_size) --clusters;
    if (clusters <= 0 || uint64_t(clusters) > largest) return -1;
    p->cluster_count = uint32_t(clusters);
    p->fat_size = uint32_t(fat_size);
    return 0;
}

int fat_fs_compute_format_parameters(uint64_t size, fat_format_parameters* p) {
    uint32_t b = p->bytes_per_sector;
    if (b > 4096) b = 4096;
    if (b != 512 && b != 1024 && b != 2048 && b != 4096) b = 512;
    p->bytes_per_sector = b;
    // Sector counts are 32 bits on disk, so a larger volume is described only up to that limit.
    p->total_sectors = size >= uint64_t(b) * 0xFFFFFFFFull ? 0xFFFFFFFFull : size / b;
    p->fat_count = 2;

    // For 512-byte sectors this is 2 * 512 + 65557 = 66581 sectors, about 32.5 MiB; from there on
    // the volume becomes FAT32.
    const uint64_t fat32_threshold = 2 * ceil_div(262108, b) + 65557;
    uint32_t s;
    if (p->total_sectors >= fat32_threshold) {
        p->type = FAT32;
        p->reserved_sectors = 32;
        p->root_dir_sectors = 0;
        // Up to 260 MiB a cluster is one sector, and from 32 GiB on it is 32 KiB. In between, with
        // 512-byte sectors, 8 GiB gives 8 sectors per cluster and 20 GiB gives 20, rounded up to
        // 32.
        if (size <= 0x10400000ull)
            s = 1;
        else if (size >= 32ull << 30)
            s = 32768 / b;
        else
            s = next_power_of_two(size / (uint64_t(b) * 2097152));
    } else {
        p->type = FAT16;
        p->reserved_sectors = 1;
        // 16 KiB hold 512 entries of 32 bytes, which must agree with root_entries in
        // fat_fs_create.
        p->root_dir_sectors = 16384 / b;
        s = b >= 1024 ? 1 : 1024 / b;
        if (size >= 2ull << 30) return -1;
        if (size > 0x8000000ull) s = next_power_of_two(size / (uint64_t(b) * 65536));
    }
    s = std::clamp<uint32_t>(s, 1, 128);
    p->sectors_per_cluster = s;
    int r = fat_fs_compute_clusters(p);
    // Larger clusters mean fewer of them, which helps when the count exceeded the type's limit.
    // The last doubling allowed leads from 16 to 32 KiB.
    while (r != 0 && p->sectors_per_cluster < 128 && p->sectors_per_cluster * b <= 16384) {
        p->sectors_per_cluster *= 2;
        r = fat_fs_compute_clusters(p);
    }
    if (r != 0) {
        if (p->type != FAT32) return -1;
        // Cut to the largest FAT32 volume of this cluster size.
        p->cluster_count = kFat32Largest;
        p->fat_size = uint32_t(ceil_div(uint64_t(kFat32Largest + 2) * 4, b));
        p->total_sectors = uint64_t(p->sectors_per_cluster) * kFat32Largest + 2ull * p->fat_size + 32;
        if (p->total_sectors * b > size) return -1;
    }
    if (p->cluster_count < 4085) return -1;
    // A count that reads back as another type would make a different volume.
    if (fat_type_for_clusters(p->cluster_count) != p->type) return -1;
    std::memcpy(p->oem_name, "MSWIN4.1", 9);
    p->data_offset = (uint64_t(p->fat_count) * p->fat_size + p->reserved_sectors + p->root_dir_sectors) * b;
    // On FAT32 the root directory already occupies one cluster.
    p->free_clusters = p->type == FAT32 ? p->cluster_count - 1 : p->cluster_count;
    return 0;
}

void fat_fs_get_format_parameters(const fat_volume* v, fat_format_parameters* p) {
    const fat_bpb& b = v->bpb;
    p->type = fat_fs_type(v);
    p->sectors_per_cluster = b.sectors_per_cluster;
    p->cluster_count = b.cluster_count;
    p->fat_count = b.fat_count;
    std::memcpy(p->oem_name, b.oem_name, sizeof p->oem_name);
    p->oem_name[8] = 0;
    p->data_offset = fat_fs_data_offset(v);
    p->bytes_per_sector = b.bytes_per_sector;
    p->free_clusters = b.free_count;
    p->total_sectors = b.total_sectors;
    p->root_dir_sectors = b.root_dir_sectors;
    p->reserved_sectors = b.reserved_sectors;
    p->fat_size = b.fat_size;
}

void fat_fs_set_format_parameters(const fat_format_parameters* p, fat_volume* v) {
    // Media byte, serial, label and root cluster are not covered here; fat_fs_create sets them
    // afterwards.
    fat_bpb& b = v->bpb;
    b.bytes_per_sector = p->bytes_per_sector;
    b.cluster_count = p->cluster_count;
    b.fat_count = p->fat_count;
    b.free_count = p->free_clusters;
    b.total_sectors = uint32_t(std::min<uint64_t>(p->total_sectors, 0xFFFFFFFFull));
    b.root_dir_sectors = p->root_dir_sectors;
    b.reserved_sectors = p->reserved_sectors;
    b.sectors_per_cluster = p->sectors_per_cluster;
    b.fat_size = p->fat_size;
    std::memcpy(b.oem_name, p->oem_name, 8);
    b.oem_name[8] = 0;
    // Derived again from the fields just set. On FAT32 root_dir_sectors is 0, so the data area
    // begins right behind the FATs and the root directory is its first cluster.
    b.first_data_sector = b.reserved_sectors + b.fat_count * b.fat_size + b.root_dir_sectors;
}

namespace {

// Writes `length` zero bytes at `position` in pieces of at most 1 MiB.
int write_zeros(fat_volume* v, uint64_t position, uint64_t length, const std::vector<uint8_t>& zeros) {
    while (length) {
        // zeros must not be empty, or n would be 0 and the loop would never end.
        const uint32_t n = uint32_t(std::min<uint64_t>(length, zeros.size()));
        if (fat_fs_write(v, position, zeros.data(), n) != 0) return -1;
        position += n;
        length -= n;
    }
    return 0;
}

int write_structures(fat_volume* v, const fat_format_parameters* p) {
    const fat_bpb& b = v->bpb;
    const uint64_t bps = b.bytes_per_sector;
    std::vector<uint8_t> zeros;
    try {
        zeros.assign(kZeroChunk, 0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // Root directory: the label entry, then zeros.
    const uint64_t root = (uint64_t(b.reserved_sectors) + uint64_t(b.fat_count) * b.fat_size) * bps;
    const uint64_t root_bytes = p->type == FAT32 ? bps * b.sectors_per_cluster : bps * b.root_dir_sectors;
    uint8_t label[32] = {};
    std::memcpy(label, p->label, 11);
    if (label[0] == 0xE5) label[0] = 0x05;
    label[11] = FAT_ATTR_VOLUME_ID;
    uint16_t time = 0, date = 0;
    fat_dos_time_now(&time, &date);
    fat_put16(label + 14, time);
    fat_put16(label + 16, date);
    fat_put16(label + 18, date);
    if (fat_fs_write(v, root, label, 32) != 0 || write_zeros(v, root + 32, root_bytes - 32, zeros) != 0) return -1;

    // FAT copies: the reserved entries, then zeros.
    uint8_t head[12] = {};
    uint32_t head_len;
    if (p->type == FAT32) {
        // Entry 0 repeats the media byte 0xF8 in its low bits and entry 1 holds an end mark. The
        // third entry ends the chain of the root directory in cluster 2; FAT16 leaves it zero,
        // hence free.
        fat_put32(head, 0x0FFFFFF8);
        fat_put32(head + 4, 0x0FFFFFFF);
        fat_put32(head + 8, 0x0FFFFFFF);
        head_len = 12;
    } else {
        fat_put16(head, 0xFFF8);
        fat_put16(head + 2, 0xFFFF);
        head_len = 6;
    }
    const uint64_t fat_bytes = uint64_t(b.fat_size) * bps;
    for (uint32_t i = 0; i < b.fat_count; ++i) {
        const uint64_t at = (uint64_t(b.reserved_sectors) + uint64_t(i) * b.fat_size) * bps;
        if (fat_fs_write(v, at, head, head_len) != 0 ||
            write_zeros(v, at + head_len, fat_bytes - head_len, zeros) != 0)
            return -1;
    }
    return 0;
}

}  // namespace

fat_volume* fat_fs_create(struct cache* disk, uint64_t offset, uint64_t size, fat_format_parameters* p) {
    if (!disk || !p) {
        fat_error(FAT_ERROR_INVALID, "null arguments to fat_fs_create");
        return nullptr;
    }
    fat_volume* v = new (std::nothrow) fat_volume;
    if (!v) return nullptr;
    std::memset(v->boot, 0, sizeof v->boot);
    std::memset(v->fsinfo, 0, sizeof v->fsinfo);
    std::memset(v->open_files, 0, sizeof v->open_files);
    std::memset(&v->bpb, 0, sizeof v->bpb);
    v->disk = disk;
    v->offset = offset;
    v->size = size;
    if (p->bytes_per_sector == 0) p->bytes_per_sector = cache_sector_size(disk);
    if (fat_fs_compute_format_parameters(size, p) != 0) {
        delete v;
        return nullptr;
    }
    fat_fs_set_format_parameters(p, v);

    fat_bpb& b = v->bpb;
    const bool fat32 = p->type == FAT32;
    if (fat32) {
        std::memcpy(b.fs_type, "FAT32   ", 9);
        b.root_entries = 0;
        b.backup_boot_sector = 6;
        b.fsinfo_sector = 1;
        // Cluster 2 holds the root directory, so the first free cluster is 3.
        b.next_free = 3;
        v->fsinfo_dirty = 1;
    } else {
        std::memcpy(b.fs_type, "FAT     ", 9);
        b.root_entries = 512;
        b.next_free = 2;
    }
    b.media = 0xF8;
    b.drive_number = 0x80;
    b.root_cluster = 2;
    std::memcpy(b.label, p->label, 11);
    b.label[11] = 0;
    b.volume_serial = random_serial();
    v->writable = 1;
    // write_structures covers only the root directory and the FATs, so this flag records that the
    // boot sector exists only in memory.
    v->bpb_dirty = 1;

    uint8_t* boot = v->boot;
    boot[0] = 0xEB;
    // A short jump counts from the end of its own two bytes: 2 + 0x58 = 90, where the boot code is
    // copied.
    boot[1] = 0x58;
    boot[2] = 0x90;
    std::memcpy(boot + 90, kBootCode, sizeof kBootCode);
    std::memcpy(boot + 90 + sizeof kBootCode, kBootText, sizeof kBootText);
    // The FAT32 BPB is 28 bytes longer, so the extended signature and the serial behind it move
    // from 38 to 66.
    const uint32_t ext = fat32 ? 66 : 38;
    boot[ext] = 0x29;
    fat_put32(boot + ext + 1, b.volume_serial);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    if (fat32) {
        fat_put32(v->fsinfo, 0x41615252);
        fat_put32(v->fsinfo + 484, 0x61417272);
        // Little-endian storage puts 0x55 and 0xAA at bytes 510 and 511, as in the boot sector.
        fat_put32(v->fsinfo + 508, 0xAA550000);
    }

    if (write_structures(v, p) != 0) {
        delete v;
        return nullptr;
    }
    v->fat = fatbuf_create(v);
    if (!v->fat) {
        delete v;
        return nullptr;
    }
    return v;
}
