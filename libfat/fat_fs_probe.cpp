/*
 * Reads one 512-byte boot sector, checks its geometry and keeps the cluster count computed from
 * it, which alone decides the FAT type. The type query needs the non-null handle of a successful
 * open, and the close frees that handle.
 */
#include <cstring>
#include <new>

#include "libfat/fat_fs.h"
#include "libfsutils/cache.h"

struct fat_volume {
    cache* c = nullptr;
    uint64_t offset = 0;
    uint64_t clusters = 0;
};

namespace {
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
bool powerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
}  // namespace

fat_volume* fat_fs_open(cache* c, uint64_t offset, uint64_t length, const char* mode) {
    if (!c || !mode || std::strcmp(mode, "r") != 0 || length == 0) return nullptr;
    uint8_t bs[512];
    if (length < sizeof bs || cache_read(c, offset, bs, sizeof bs) != 0) return nullptr;
    const uint32_t bytesPerSector = le16(bs + 11);
    const uint32_t sectorsPerCluster = bs[13];
    const uint32_t reserved = le16(bs + 14);
    const uint32_t fats = bs[16];
    const uint32_t rootEntries = le16(bs + 17);
    // A zero 16-bit field means that the value is in the 32-bit one, as for the FAT size below.
    const uint32_t total = le16(bs + 19) ? le16(bs + 19) : le32(bs + 32);
    const uint32_t fatSize = le16(bs + 22) ? le16(bs + 22) : le32(bs + 36);
    if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096)
        return nullptr;
    if (!powerOfTwo(sectorsPerCluster) || reserved == 0 || fats == 0 || fatSize == 0 || total == 0)
        return nullptr;
    if (bs[510] != 0x55 || bs[511] != 0xAA) return nullptr;
    // Rounds up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes, and no
    // entries give 0.
    const uint64_t rootSectors = (uint64_t(rootEntries) * 32 + bytesPerSector - 1) / bytesPerSector;
    const uint64_t meta = reserved + uint64_t(fats) * fatSize + rootSectors;
    // Without this the unsigned subtraction below could wrap to a huge cluster count.
    if (meta >= total) return nullptr;
    auto* v = new (std::nothrow) fat_volume;
    if (!v) return nullptr;
    v->c = c;
    v->offset = offset;
    v->clusters = (total - meta) / sectorsPerCluster;
    return v;
}

int fat_fs_type(fat_volume* v) {
    if (v->clusters < 4085) return 1;
    if (v->clusters < 65525) return 2;
    return 3;
}

int fat_fs_close(fat_volume* v) {
    delete v;
    return 0;
}
