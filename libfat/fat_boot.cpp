#include "libfat/fat_boot.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libfat/fat_error.h"

namespace {

constexpr uint32_t kFSInfoLead = 0x41615252;
constexpr uint32_t kFSInfoStruct = 0x61417272;
constexpr uint32_t kFSInfoTrail = 0xAA550000;

// Not a FAT boot sector, or not one this engine opens; the reason is kept
// as the last message without being logged, since probes meet many sectors
// that are no FAT volume at all.
__attribute__((format(printf, 1, 2))) int refuse(const char* format, ...) {
    char why[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, sizeof why, format, args);
    va_end(args);
    fat_restore_error(FAT_ERROR_INVALID, why);
    return -1;
}

bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

void copy_text(char* out, const uint8_t* in, size_t n) {
    std::memcpy(out, in, n);
    out[n] = 0;
}

}  // namespace

int fat_boot_parse(const uint8_t* b, uint64_t volume_size, fat_bpb* bpb) {
    std::memset(bpb, 0, sizeof *bpb);
    copy_text(bpb->oem_name, b + 3, 8);
    bpb->bytes_per_sector = fat_get16(b + 11);
    bpb->sectors_per_cluster = b[13];
    bpb->reserved_sectors = fat_get16(b + 14);
    bpb->fat_count = b[16];
    bpb->root_entries = fat_get16(b + 17);
    bpb->total_sectors = fat_get16(b + 19);
    bpb->media = b[21];
    bpb->fat_size = fat_get16(b + 22);
    bpb->sectors_per_track = fat_get16(b + 24);
    bpb->heads = fat_get16(b + 26);
    bpb->hidden_sectors = fat_get32(b + 28);
    bpb->free_count = FAT_UNSET;
    bpb->next_free = FAT_UNSET;

    const uint32_t bps = bpb->bytes_per_sector;
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
        return refuse("bytes per sector %u is not 512, 1024, 2048 or 4096", bps);
    if (!power_of_two(bpb->sectors_per_cluster) || bpb->sectors_per_cluster > 128)
        return refuse("sectors per cluster %u is not a power of two up to 128", bpb->sectors_per_cluster);
    if (bps * bpb->sectors_per_cluster > 32768) return refuse("clusters larger than 32 KiB");
    if (bpb->reserved_sectors == 0) return refuse("no reserved sectors");
    if (bpb->fat_count == 0) return refuse("no FAT copies");
    if (bpb->total_sectors == 0) {
        bpb->total_sectors = fat_get32(b + 32);
        if (bpb->total_sectors < 0x10000) return refuse("total sector count %u is invalid", bpb->total_sectors);
    }
    const uint32_t fat_size32 = fat_get32(b + 36);
    if (bpb->fat_size == 0 && fat_size32 == 0) return refuse("FAT size 0");
    // The volume must lie inside its partition: nothing may be read or
    // written past its end.
    if (uint64_t(bpb->total_sectors) * bps > volume_size)
        return refuse("the volume (%llu bytes) is larger than its partition (%llu bytes)",
                      static_cast<unsigned long long>(uint64_t(bpb->total_sectors) * bps),
                      static_cast<unsigned long long>(volume_size));

    bpb->root_dir_sectors = uint32_t((uint64_t(bpb->root_entries) * 32 + bps - 1) / bps);
    const uint32_t fat_size = bpb->fat_size ? bpb->fat_size : fat_size32;
    const uint64_t first_data =
        uint64_t(bpb->reserved_sectors) + uint64_t(bpb->fat_count) * fat_size + bpb->root_dir_sectors;
    if (first_data >= bpb->total_sectors) return refuse("the FATs and root directory fill the whole volume");
    bpb->first_data_sector = uint32_t(first_data);
    bpb->cluster_count = (bpb->total_sectors - bpb->first_data_sector) / bpb->sectors_per_cluster;
    if (bpb->cluster_count == 0) return refuse("no data clusters");

    const int type = fat_type_for_clusters(bpb->cluster_count);
    if (type == FAT32) {
        if (bpb->cluster_count > FAT32_MAX_CLUSTERS) return refuse("too many clusters");
        // The parse above may have used the 16-bit FAT size; FAT32 requires it
        // to be 0 and takes the 32-bit one.
        if (bpb->fat_size != 0) return refuse("a FAT32 volume with a 16-bit FAT size");
        bpb->fat_size = fat_size32;
        bpb->ext_flags = fat_get16(b + 40);
        bpb->fs_version = fat_get16(b + 42);
        bpb->root_cluster = fat_get32(b + 44);
        bpb->fsinfo_sector = fat_get16(b + 48);
        bpb->backup_boot_sector = fat_get16(b + 50);
        bpb->drive_number = b[64];
        bpb->reserved1 = b[65];
        if (b[66] == 0x29) {
            copy_text(bpb->label, b + 71, 11);
            copy_text(bpb->fs_type, b + 82, 8);
        }
        if (bpb->fs_version != 0) return refuse("FAT32 version %u", bpb->fs_version);
        if (bpb->fsinfo_sector == 0) return refuse("no FSInfo sector");
        if (bpb->root_entries != 0) return refuse("a FAT32 volume with a fixed root directory");
        // With mirroring off, the active copy must exist.
        if ((bpb->ext_flags & FAT_EXT_NO_MIRRORING) && (bpb->ext_flags & FAT_EXT_ACTIVE_COPY) >= bpb->fat_count)
            return refuse("the active FAT copy does not exist");
        // FSInfo and the backup boot sector are rewritten on close: they must
        // lie in the reserved area, never over a FAT.
        if (bpb->fsinfo_sector >= bpb->reserved_sectors) return refuse("the FSInfo sector lies outside the reserved area");
        if (bpb->backup_boot_sector >= bpb->reserved_sectors)
            return refuse("the backup boot sector lies outside the reserved area");
    } else {
        if (bpb->root_entries == 0 || (bpb->root_entries * 32) % bps != 0) {
            fat_error(FAT_ERROR_INCONSISTENT, "BPB_RootEntCnt is invalid for FAT12/FAT16 volume");
            return -1;
        }
        bpb->drive_number = b[36];
        bpb->reserved1 = b[37];
        if (b[38] == 0x29) {
            copy_text(bpb->label, b + 43, 11);
            copy_text(bpb->fs_type, b + 54, 8);
        }
    }

    const uint32_t width = type == FAT12 ? 12 : type == FAT16 ? 16 : 32;
    const uint64_t needed = ((uint64_t(bpb->cluster_count) + 2) * width + 8ull * bps - 1) / (8ull * bps);
    // The table must hold an entry for every cluster (entries 0 and 1 are
    // reserved, so the last data cluster is cluster count + 1).
    if (bpb->fat_size < needed) return refuse("the FAT is too small for the volume's clusters");
    return 0;
}

bool fat_boot_looks_like_fat(const uint8_t* b) {
    const bool jump = (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9;
    if (!jump || b[510] != 0x55 || b[511] != 0xAA) return false;
    for (int i = 3; i < 11; i++)
        if (b[i] < 0x20 || b[i] > 0x7E) return false;
    return std::memcmp(b + 3, "NTFS    ", 8) != 0 && std::memcmp(b + 3, "EXFAT   ", 8) != 0;
}

int fat_fsinfo_parse(const uint8_t* f, fat_bpb* bpb) {
    if (fat_get32(f) != kFSInfoLead || fat_get32(f + 484) != kFSInfoStruct ||
        fat_get32(f + 508) != kFSInfoTrail)
        return refuse("the FSInfo sector lacks its signatures");
    bpb->free_count = fat_get32(f + 488);
    bpb->next_free = fat_get32(f + 492);
    if (bpb->free_count >= bpb->cluster_count) bpb->free_count = FAT_UNSET;
    return 0;
}

void fat_boot_store(const fat_bpb* bpb, uint8_t* b) {
    const int type = fat_type_for_clusters(bpb->cluster_count);
    std::memcpy(b + 3, bpb->oem_name, 8);
    fat_put16(b + 11, bpb->bytes_per_sector);
    b[13] = uint8_t(bpb->sectors_per_cluster);
    fat_put16(b + 14, bpb->reserved_sectors);
    b[16] = uint8_t(bpb->fat_count);
    fat_put16(b + 17, bpb->root_entries);
    if (type != FAT32 && bpb->total_sectors < 0x10000) {
        fat_put16(b + 19, bpb->total_sectors);
        fat_put32(b + 32, 0);
    } else {
        fat_put16(b + 19, 0);
        fat_put32(b + 32, bpb->total_sectors);
    }
    b[21] = uint8_t(bpb->media);
    fat_put16(b + 24, bpb->sectors_per_track);
    fat_put16(b + 26, bpb->heads);
    fat_put32(b + 28, bpb->hidden_sectors);
    if (type == FAT32) {
        fat_put16(b + 22, 0);
        fat_put32(b + 36, bpb->fat_size);
        fat_put16(b + 40, bpb->ext_flags);
        fat_put16(b + 42, bpb->fs_version);
        fat_put32(b + 44, bpb->root_cluster);
        fat_put16(b + 48, bpb->fsinfo_sector);
        fat_put16(b + 50, bpb->backup_boot_sector);
        b[64] = uint8_t(bpb->drive_number);
        b[65] = uint8_t(bpb->reserved1);
        if (b[66] == 0x29) {
            std::memcpy(b + 71, bpb->label, 11);
            std::memcpy(b + 82, bpb->fs_type, 8);
        }
    } else {
        fat_put16(b + 22, bpb->fat_size);
        b[36] = uint8_t(bpb->drive_number);
        b[37] = uint8_t(bpb->reserved1);
        if (b[38] == 0x29) {
            std::memcpy(b + 43, bpb->label, 11);
            std::memcpy(b + 54, bpb->fs_type, 8);
        }
    }
}

void fat_fsinfo_store(const fat_bpb* bpb, uint8_t* f) {
    fat_put32(f + 488, bpb->free_count);
    fat_put32(f + 492, bpb->next_free);
}
