// The FAT boot sector and FSInfo sector: parsing with every check in one
// place, and storing the parsed fields back into the sector images.
#pragma once

#include <cstdint>

enum { FAT12 = 1, FAT16 = 2, FAT32 = 3 };

// The parsed boot-parameter block; every number a u32.
struct fat_bpb {
    uint32_t bytes_per_sector;
    uint32_t sectors_per_cluster;
    uint32_t reserved_sectors;
    uint32_t fat_count;
    uint32_t root_entries;
    uint32_t total_sectors;
    uint32_t media;
    uint32_t fat_size;
    uint32_t sectors_per_track;
    uint32_t heads;
    uint32_t hidden_sectors;
    uint32_t drive_number;
    uint32_t reserved1;
    uint32_t volume_serial;  // not parsed: stays 0; the boot image keeps the disk's value
    uint32_t ext_flags;
    uint32_t fs_version;
    uint32_t root_cluster;
    uint32_t fsinfo_sector;
    uint32_t backup_boot_sector;
    uint32_t free_count;  // 0xFFFFFFFF = unset
    uint32_t next_free;   // 0xFFFFFFFF = unset
    char oem_name[9];
    char label[12];
    char fs_type[9];
    // derived
    uint32_t root_dir_sectors;
    uint32_t cluster_count;
    uint32_t first_data_sector;
};

constexpr uint32_t FAT_UNSET = 0xFFFFFFFFu;
// FAT32 extended flags: bit 7 set turns mirroring off, and only the copy
// numbered in bits 0-3 is in use.
constexpr uint32_t FAT_EXT_NO_MIRRORING = 0x80;
constexpr uint32_t FAT_EXT_ACTIVE_COPY = 0x0F;
constexpr uint32_t FAT12_MAX_CLUSTERS = 4084;
constexpr uint32_t FAT16_MAX_CLUSTERS = 65524;
// Largest FAT32 cluster count whose numbers stay below the bad-cluster mark.
constexpr uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5;

inline int fat_type_for_clusters(uint32_t clusters) {
    return clusters <= FAT12_MAX_CLUSTERS ? FAT12 : clusters <= FAT16_MAX_CLUSTERS ? FAT16 : FAT32;
}

// Parses and verifies a 512-byte boot sector of a volume of `volume_size`
// bytes. Answers 0, or -1 with the last error set (FAT_ERROR_INVALID for a
// geometry that is not a FAT volume, FAT_ERROR_INCONSISTENT with a message
// for a bad FAT12/16 root-entry count). Free count and next-free hint are
// left unset; a FAT32 volume takes them from fat_fsinfo_parse.
int fat_boot_parse(const uint8_t* image, uint64_t volume_size, fat_bpb* bpb);

// Whether a first sector bears the marks of a FAT boot sector (a jump, a
// printable OEM name, the 55AA signature) without being NTFS or exFAT: a
// volume that then does not open is damaged, not absent.
bool fat_boot_looks_like_fat(const uint8_t* sector);

// Checks the three FSInfo signatures and takes free count and next-free hint
// (a free count not below the cluster count reads as unset). 0 or -1.
int fat_fsinfo_parse(const uint8_t* image, fat_bpb* bpb);

// Stores the parsed fields into a boot-sector image; bytes the parser does not
// read keep their values. Label and type only go into an image that carries
// the extended boot signature.
void fat_boot_store(const fat_bpb* bpb, uint8_t* image);
void fat_fsinfo_store(const fat_bpb* bpb, uint8_t* image);

// Byte order helpers for on-disk fields.
inline uint32_t fat_get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t fat_get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void fat_put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void fat_put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
