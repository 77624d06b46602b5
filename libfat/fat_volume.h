// The FAT volume handle: opens FAT12, FAT16 and FAT32 volumes through the
// disk's block cache, keeps the boot and FSInfo sectors, label, hidden
// sectors and free count, and writes them back on close.
#pragma once

#include <cstdint>
#include <mutex>

#include "libfat/fat_boot.h"
#include "libfat/fat_error.h"

struct cache;
struct fatbuf;
struct fat_file;

constexpr uint32_t FAT_OPEN_BUCKETS = 1024;

struct fat_volume {
    uint8_t boot[512];       // first sector as read; write-back keeps unparsed bytes
    uint8_t fsinfo[512];     // FAT32 FSInfo sector as read
    fat_bpb bpb;
    fatbuf* fat = nullptr;   // table cache
    fat_file* open_files[FAT_OPEN_BUCKETS];
    uint8_t writable = 0;    // mode was exactly "w"; otherwise close writes nothing
    uint8_t bpb_dirty = 0;
    uint8_t fsinfo_dirty = 0;
    struct cache* disk = nullptr;  // not owned
    uint64_t offset = 0;     // byte offset of the volume on the disk
    uint64_t size = 0;       // byte size of the partition holding the volume
    std::recursive_mutex lock;  // guards the open-file table
};

fat_volume* fat_fs_open(struct cache* disk, uint64_t offset, uint64_t size, const char* mode);
void fat_fs_close(fat_volume* volume);
void fat_fs_free(fat_volume* volume);

int fat_fs_type(const fat_volume* volume);
const fat_bpb* fat_fs_get_bpb(const fat_volume* volume);
uint64_t fat_fs_data_offset(const fat_volume* volume);
uint32_t fat_fs_cluster_count(const fat_volume* volume);
uint32_t fat_fs_cluster_size(const fat_volume* volume);

// The label is in the volume's codepage; the caller converts and pads it.
int fat_fs_set_label(fat_volume* volume, const char* label);
int fat_fs_read_label(fat_volume* volume);
int fat_fs_set_hidden_sectors(fat_volume* volume, uint32_t sectors);

void fat_fs_lock(fat_volume* volume);
void fat_fs_unlock(fat_volume* volume);

int fat_fs_write_bpb(fat_volume* volume);
// Writes the BPB into one boot-sector copy: the boot sector (sector 0; its
// image is then the volume's) or its backup, which never carries the dirty
// flag. Through the cache, without a flush. 0 or -1.
int fat_fs_write_boot_copy(fat_volume* volume, uint32_t sector, bool backup);
int fat_fs_write_fsinfo(fat_volume* volume);

// Current UTC time in directory-entry form; answers hundredths of the second.
uint32_t fat_dos_time_now(uint16_t* time, uint16_t* date);

// Byte I/O relative to the volume start, through the block cache. A range
// outside the partition is refused (FAT_ERROR_INVALID); a cache failure is
// FAT_ERROR_IO. 0 or -1.
int fat_fs_read(fat_volume* volume, uint64_t position, void* buffer, uint32_t length);
int fat_fs_write(fat_volume* volume, uint64_t position, const void* buffer, uint32_t length);

// Byte position of a data cluster from the volume start.
inline uint64_t fat_fs_cluster_offset(const fat_volume* v, uint32_t cluster) {
    return (uint64_t(v->bpb.first_data_sector) + uint64_t(cluster - 2) * v->bpb.sectors_per_cluster) *
           v->bpb.bytes_per_sector;
}
