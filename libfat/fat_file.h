// Files and directories inside a FAT volume: open by 8.3 path, read, write
// with growth of the cluster chain, change of size, and write-back of the
// directory entry on close. Open objects are shared and reference-counted.
#pragma once

#include <cstdint>

struct fat_volume;

constexpr uint32_t FAT_NO_ENTRY = 0xFFFFFFFFu;

enum : uint8_t {
    FAT_ATTR_READ_ONLY = 0x01,
    FAT_ATTR_HIDDEN = 0x02,
    FAT_ATTR_SYSTEM = 0x04,
    FAT_ATTR_VOLUME_ID = 0x08,
    FAT_ATTR_DIRECTORY = 0x10,
    FAT_ATTR_ARCHIVE = 0x20,
};

// A short directory entry in memory.
struct fat_dirent {
    uint8_t fixed_root;  // 1 only for the FAT12/16 root directory object
    uint8_t attributes;
    uint8_t create_tenths;
    uint16_t create_time;
    uint16_t create_date;
    uint16_t access_date;
    uint16_t cluster_high;
    uint16_t modify_time;
    uint16_t modify_date;
    uint32_t first_cluster;
    uint32_t size;
    char name[14];      // "NAME.EXT" without padding
    char raw_name[12];  // the 11 on-disk name bytes and a NUL
    // Where the entry lives: the first cluster of the directory holding it
    // (0 for the FAT12/16 root) and its byte offset there. Open objects are
    // told apart by this location; a root object has offset FAT_NO_ENTRY.
    uint32_t dir_cluster;
    uint32_t dir_offset;
};

enum : uint32_t {
    FAT_FILE_WRITE_BACK = 1,
    FAT_FILE_CHANGED = 2,
    FAT_FILE_KEEP_TIMES = 4,
};

struct fat_file {
    fat_file* next;
    fat_file* back;
    fat_volume* volume;
    uint32_t flags;
    uint32_t refs;
    fat_dirent entry;
    char* path;
    // Chain position of the last access: cluster index and cluster number.
    uint32_t cursor_index;
    uint32_t cursor_cluster;
};

struct fat_dir {
    fat_volume* volume;
    fat_file* file;
};

// Modes: "w" writes the entry back on close when it changed; "w-" also keeps
// times (writes stamp neither the modification time nor the archive bit);
// anything else is read only.
fat_file* fat_file_open(fat_volume* volume, const char* path, const char* mode);
int fat_file_close(fat_file* file);
int32_t fat_file_read(fat_file* file, uint64_t offset, void* buffer, uint32_t length);
int32_t fat_file_write(fat_file* file, uint64_t offset, const void* buffer, uint32_t length);
int fat_file_set_size(fat_file* file, uint64_t size);
uint64_t fat_file_size(const fat_file* file);
fat_file* fat_file_share(fat_volume* volume, const char* path, const char* mode, const fat_dirent* entry);

fat_dir* fat_dir_open(fat_volume* volume, const char* path, void* reserved);
void fat_dir_close(fat_dir* dir);
fat_file* fat_dir_file(fat_dir* dir);
int64_t fat_dir_find(fat_dir* dir, const char* name, uint8_t* raw_entry);
int fat_dir_lookup(fat_dir* dir, const char* name, fat_dirent* entry);
int fat_dir_read_entry(fat_dir* dir, uint32_t index, fat_dirent* entry);
int fat_dir_write_entry(fat_dir* dir, const char* name, const fat_dirent* entry);

void fat_dirent_from_disk(const uint8_t* raw, fat_dirent* entry);
void fat_dirent_to_disk(const fat_volume* volume, const fat_dirent* entry, uint8_t* raw);

// Frees every object still open on the volume (used when it is released).
void fat_file_release_all(fat_volume* volume);
