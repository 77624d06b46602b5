// New FAT16 and FAT32 volumes: the geometry chosen from the partition size
// (the format parameters, which the resize reuses to count clusters) and the
// writing of an empty volume. FAT12 volumes are never created.
#pragma once

#include <cstdint>

struct cache;
struct fat_volume;

struct fat_format_parameters {
    char label[12];  // 11 label bytes in the volume's codepage (space-filled) and a NUL
    int type;        // FAT16 or FAT32
    uint32_t sectors_per_cluster;
    uint32_t cluster_count;
    uint32_t fat_count;
    char oem_name[9];
    uint64_t data_offset;  // bytes from the volume start to cluster 2
    uint32_t bytes_per_sector;
    uint32_t free_clusters;
    uint64_t total_sectors;
    uint32_t root_dir_sectors;
    uint32_t reserved_sectors;
    uint32_t fat_size;  // sectors per FAT copy
};

// Type encoding under which the support object stores the record.
inline constexpr const char* kFatFormatParametersEncoding = "{fat_format_parameters=[12c]iIII[9c]QIIQIII}";

// Fills everything but the label from the partition size and the record's
// bytes per sector. 0, or -1 when no FAT16/FAT32 geometry fits.
int fat_fs_compute_format_parameters(uint64_t size, fat_format_parameters* p);
// Cluster count and FAT size for the record's type, total, reserved and
// root-directory sectors, sectors per cluster, FAT count and sector size.
// 0 or -1 (too many clusters, no room for data, or a type other than FAT16
// and FAT32).
int fat_fs_compute_clusters(fat_format_parameters* p);
void fat_fs_get_format_parameters(const fat_volume* volume, fat_format_parameters* p);
void fat_fs_set_format_parameters(const fat_format_parameters* p, fat_volume* volume);

// Writes an empty volume of `size` bytes at `offset` and answers it open; the
// caller closes it, which writes the boot sector, its backup and FSInfo.
fat_volume* fat_fs_create(struct cache* disk, uint64_t offset, uint64_t size, fat_format_parameters* p);

