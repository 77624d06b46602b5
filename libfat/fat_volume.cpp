#include "libfat/fat_volume.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "libfat/fat_file.h"
#include "libfat/fatbuf.h"
#include "libfsutils/cache.h"

int fat_fs_read(fat_volume* v, uint64_t position, void* buffer, uint32_t length) {
    if (position > v->size || length > v->size - position) {
        fat_error(FAT_ERROR_INVALID, nullptr);
        return -1;
    }
    if (cache_read(v->disk, v->offset + position, buffer, length) != 0) {
        fat_error(FAT_ERROR_IO, nullptr);
        return -1;
    }
    return 0;
}

int fat_fs_write(fat_volume* v, uint64_t position, const void* buffer, uint32_t length) {
    if (position > v->size || length > v->size - position) {
        fat_error(FAT_ERROR_INVALID, nullptr);
        return -1;
    }
    if (cache_write(v->disk, v->offset + position, const_cast<void*>(buffer), length) != 0) {
        fat_error(FAT_ERROR_IO, nullptr);
        return -1;
    }
    return 0;
}

fat_volume* fat_fs_open(struct cache* disk, uint64_t offset, uint64_t size, const char* mode) {
    if (!disk || !mode || size == 0) {
        fat_error(FAT_ERROR_INVALID, nullptr);
        return nullptr;
    }
    fat_volume* v = new (std::nothrow) fat_volume;
    if (!v) {
        fat_error(FAT_ERROR_NO_MEMORY, nullptr);
        return nullptr;
    }
    std::memset(v->boot, 0, sizeof v->boot);
    std::memset(v->fsinfo, 0, sizeof v->fsinfo);
    std::memset(v->open_files, 0, sizeof v->open_files);
    v->disk = disk;
    v->offset = offset;
    v->size = size;
    v->writable = std::strcmp(mode, "w") == 0;

    if (size < 512 || fat_fs_read(v, 0, v->boot, 512) != 0 || fat_boot_parse(v->boot, size, &v->bpb) != 0) {
        if (size < 512) fat_error(FAT_ERROR_INVALID, nullptr);
        delete v;
        return nullptr;
    }
    if (fat_fs_type(v) == FAT32) {
        const uint64_t at = uint64_t(v->bpb.fsinfo_sector) * v->bpb.bytes_per_sector;
        if (fat_fs_read(v, at, v->fsinfo, 512) != 0 || fat_fsinfo_parse(v->fsinfo, &v->bpb) != 0) {
            delete v;
            return nullptr;
        }
    }
    v->fat = fatbuf_create(v);
    if (!v->fat) {
        delete v;
        return nullptr;
    }
    fat_fs_read_label(v);
    return v;
}

void fat_fs_free(fat_volume* v) {
    if (!v) return;
    fat_file_release_all(v);
    fatbuf_free(v->fat);
    delete v;
}

void fat_fs_close(fat_volume* v) {
    if (!v) return;
    // A volume opened read-only writes nothing.
    if (v->writable) {
        fatbuf_flush(v->fat);
        fat_fs_write_bpb(v);
        fat_fs_write_fsinfo(v);
    }
    fat_fs_free(v);
}

int fat_fs_type(const fat_volume* v) { return fat_type_for_clusters(v->bpb.cluster_count); }
const fat_bpb* fat_fs_get_bpb(const fat_volume* v) { return &v->bpb; }
uint64_t fat_fs_data_offset(const fat_volume* v) {
    return uint64_t(v->bpb.first_data_sector) * v->bpb.bytes_per_sector;
}
uint32_t fat_fs_cluster_count(const fat_volume* v) { return v->bpb.cluster_count; }
uint32_t fat_fs_cluster_size(const fat_volume* v) {
    return v->bpb.bytes_per_sector * v->bpb.sectors_per_cluster;
}

void fat_fs_lock(fat_volume* v) { v->lock.lock(); }
void fat_fs_unlock(fat_volume* v) { v->lock.unlock(); }

int fat_fs_set_hidden_sectors(fat_volume* v, uint32_t sectors) {
    v->bpb.hidden_sectors = sectors;
    v->bpb_dirty = 1;
    return 0;
}

int fat_fs_write_boot_copy(fat_volume* v, uint32_t sector, bool backup) {
    uint8_t image[512];
    std::memcpy(image, v->boot, sizeof image);
    fat_boot_store(&v->bpb, image);
    // The backup never carries the dirty flag: a check clears it in the
    // boot sector only, and the two must then agree again.
    if (backup && fat_fs_type(v) == FAT32) image[65] &= uint8_t(~1u);
    if (fat_fs_write(v, uint64_t(sector) * v->bpb.bytes_per_sector, image, 512) != 0) return -1;
    if (!backup) std::memcpy(v->boot, image, sizeof image);
    return 0;
}

int fat_fs_write_bpb(fat_volume* v) {
    if (!v->bpb_dirty) return 0;
    if (fat_fs_write_boot_copy(v, 0, false) != 0) return -1;
    const uint32_t backup = v->bpb.backup_boot_sector;
    if (backup != 0 && fat_fs_write_boot_copy(v, backup, true) != 0) return -1;
    v->bpb_dirty = 0;
    return 0;
}

int fat_fs_write_fsinfo(fat_volume* v) {
    if (!v->fsinfo_dirty || fat_fs_type(v) != FAT32) return 0;
    uint8_t image[512];
    std::memcpy(image, v->fsinfo, sizeof image);
    fat_fsinfo_store(&v->bpb, image);
    if (fat_fs_write(v, uint64_t(v->bpb.fsinfo_sector) * v->bpb.bytes_per_sector, image, 512) != 0)
        return -1;
    std::memcpy(v->fsinfo, image, sizeof image);
    v->fsinfo_dirty = 0;
    return 0;
}

namespace {

bool is_label_entry(const uint8_t* e) { return (e[11] & 0x3F) == 0x08; }

// Calls `found` with the directory offset and raw slot of the root
// directory's volume-label entry. The scan stops at the end mark and is
// bounded by the root's size (its chain walk is bounded too). Answers 1 when
// found, 0 when not, -1 when the root cannot be read.
template <typename Found>
int find_label_slot(fat_volume* v, Found found) {
    fat_dir* root = fat_dir_open(v, "", nullptr);
    if (!root) return -1;
    fat_file* f = fat_dir_file(root);
    uint8_t slot[32];
    int result = 0;
    for (uint64_t at = 0;; at += 32) {
        if (fat_file_read(f, at, slot, 32) != 32) break;
        if (slot[0] == 0x00) break;
        if (slot[0] == 0xE5 || !is_label_entry(slot)) continue;
        result = found(f, at, slot);
        break;
    }
    fat_dir_close(root);
    return result;
}

}  // namespace

int fat_fs_read_label(fat_volume* v) {
    return find_label_slot(v, [v](fat_file*, uint64_t, uint8_t* slot) {
        std::memcpy(v->bpb.label, slot, 11);
        if (static_cast<uint8_t>(v->bpb.label[0]) == 0x05) v->bpb.label[0] = char(0xE5);
        v->bpb.label[11] = 0;
        return 1;
    });
}

int fat_fs_set_label(fat_volume* v, const char* label) {
    if (!label) {
        fat_error(FAT_ERROR_INVALID, nullptr);
        return -1;
    }
    size_t n = 0;
    for (; n < 11 && label[n]; ++n) v->bpb.label[n] = label[n];
    for (; n < 11; ++n) v->bpb.label[n] = ' ';
    v->bpb.label[11] = 0;
    v->bpb_dirty = 1;
    const int r = find_label_slot(v, [v](fat_file* f, uint64_t at, uint8_t*) {
        uint8_t name[11];
        std::memcpy(name, v->bpb.label, 11);
        if (name[0] == 0xE5) name[0] = 0x05;
        return fat_file_write(f, at, name, 11) == 11 ? 1 : -1;
    });
    return r < 0 ? -1 : 0;
}

uint32_t fat_dos_time_now(uint16_t* time, uint16_t* date) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm t{};
    gmtime_r(&now.tv_sec, &t);
    int year = t.tm_year + 1900;
    if (year < 1980) year = 1980;
    if (year > 2107) year = 2107;
    if (time) *time = uint16_t(t.tm_sec / 2 | t.tm_min << 5 | t.tm_hour << 11);
    if (date) *date = uint16_t(t.tm_mday | (t.tm_mon + 1) << 5 | (year - 1980) << 9);
    return uint32_t(now.tv_nsec / 10000000);
}
