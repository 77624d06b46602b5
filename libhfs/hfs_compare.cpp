#include <cstring>

#include "libhfs/hfs_compare.h"

// Sort weight of each MacRoman byte in HFS names.
const uint16_t hfs_macroman_order[256] = {
    0x0000, 0x0100, 0x0200, 0x0300, 0x0400, 0x0500, 0x0600, 0x0700, 0x0800, 0x0900, 0x0A00, 0x0B00, 0x0C00, 0x0D00, 0x0E00, 0x0F00,  // 00
    0x1000, 0x1100, 0x1200, 0x1300, 0x1400, 0x1500, 0x1600, 0x1700, 0x1800, 0x1900, 0x1A00, 0x1B00, 0x1C00, 0x1D00, 0x1E00, 0x1F00,  // 10
    0x2000, 0x2100, 0x2200, 0x2300, 0x2400, 0x2500, 0x2600, 0x2700, 0x2800, 0x2900, 0x2A00, 0x2B00, 0x2C00, 0x2D00, 0x2E00, 0x2F00,  // 20
    0x3000, 0x3100, 0x3200, 0x3300, 0x3400, 0x3500, 0x3600, 0x3700, 0x3800, 0x3900, 0x3A00, 0x3B00, 0x3C00, 0x3D00, 0x3E00, 0x3F00,  // 30
    0x4000, 0x4100, 0x4200, 0x4300, 0x4400, 0x4500, 0x4600, 0x4700, 0x4800, 0x4900, 0x4A00, 0x4B00, 0x4C00, 0x4D00, 0x4E00, 0x4F00,  // 40
    0x5000, 0x5100, 0x5200, 0x5300, 0x5400, 0x5500, 0x5600, 0x5700, 0x5800, 0x5900, 0x5A00, 0x5B00, 0x5C00, 0x5D00, 0x5E00, 0x5F00,  // 50
    0x4180, 0x4100, 0x4200, 0x4300, 0x4400, 0x4500, 0x4600, 0x4700, 0x4800, 0x4900, 0x4A00, 0x4B00, 0x4C00, 0x4D00, 0x4E00, 0x4F00,  // 60
    0x5000, 0x5100, 0x5200, 0x5300, 0x5400, 0x5500, 0x5600, 0x5700, 0x5800, 0x5900, 0x5A00, 0x7B00, 0x7C00, 0x7D00, 0x7E00, 0x7F00,  // 70
    0x4108, 0x410C, 0x4310, 0x4502, 0x4E0A, 0x4F08, 0x5508, 0x4182, 0x4104, 0x4186, 0x4108, 0x410A, 0x410C, 0x4310, 0x4502, 0x4584,  // 80
    0x4586, 0x4588, 0x4982, 0x4984, 0x4986, 0x4988, 0x4E0A, 0x4F82, 0x4F84, 0x4F86, 0x4F08, 0x4F0A, 0x5582, 0x5584, 0x5586, 0x5508,  // 90
    0xA000, 0xA100, 0xA200, 0xA300, 0xA400, 0xA500, 0xA600, 0x5382, 0xA800, 0xA900, 0xAA00, 0xAB00, 0xAC00, 0xAD00, 0x4114, 0x4F0E,  // A0
    0xB000, 0xB100, 0xB200, 0xB300, 0xB400, 0xB500, 0xB600, 0xB700, 0xB800, 0xB900, 0xBA00, 0x4192, 0x4F92, 0xBD00, 0x4114, 0x4F0E,  // B0
    0xC000, 0xC100, 0xC200, 0xC300, 0xC400, 0xC500, 0xC600, 0x2206, 0x2208, 0xC900, 0x2000, 0x4104, 0x410A, 0x4F0A, 0x4F14, 0x4F14,  // C0
    0xD000, 0xD100, 0x2202, 0x2204, 0x2702, 0x2704, 0xD600, 0xD700, 0x5988, 0xD900, 0xDA00, 0xDB00, 0xDC00, 0xDD00, 0xDE00, 0xDF00,  // D0
    0xE000, 0xE100, 0xE200, 0xE300, 0xE400, 0xE500, 0xE600, 0xE700, 0xE800, 0xE900, 0xEA00, 0xEB00, 0xEC00, 0xED00, 0xEE00, 0xEF00,  // E0
    0xF000, 0xF100, 0xF200, 0xF300, 0xF400, 0xF500, 0xF600, 0xF700, 0xF800, 0xF900, 0xFA00, 0xFB00, 0xFC00, 0xFD00, 0xFE00, 0xFF00,  // F0
};

namespace {

// Bounded big-endian reads: bytes past the key's length read as 0.
struct Key {
    const uint8_t* p;
    uint32_t length;
    uint32_t u8(uint32_t at) const { return p && at < length ? p[at] : 0; }
    uint32_t u16(uint32_t at) const { return u8(at) << 8 | u8(at + 1); }
    uint32_t u32(uint32_t at) const { return u16(at) << 16 | u16(at + 2); }
    const uint8_t* at(uint32_t offset) const { return p ? p + offset : nullptr; }
};

int order(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// HFS catalog key: reserved, parent (1), name length (5), name (6).
uint32_t hfs_name_length(const Key& k) {
    uint32_t n = k.u8(5);
    if (n > HFS_MAX_NAME_BYTES) n = HFS_MAX_NAME_BYTES;
    const uint32_t room = k.length > 6 ? k.length - 6 : 0;
    return n < room ? n : room;
}

// HFS+ catalog key: parent (0), name length in units (4), units (6).
uint32_t hfsplus_name_units(const Key& k) {
    uint32_t n = k.u16(4);
    if (n > HFSPLUS_MAX_NAME_UNITS) n = HFSPLUS_MAX_NAME_UNITS;
    const uint32_t room = k.length > 6 ? (k.length - 6) / 2 : 0;
    return n < room ? n : room;
}

uint16_t unit_at(const uint16_t* name, uint32_t i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(name) + 2 * i;
    return uint16_t(p[0] << 8 | p[1]);
}

// The next folded character of a name, skipping ignored ones; 0 at its end.
uint16_t next_folded(const uint16_t* name, uint32_t length, uint32_t& at) {
    while (at < length) {
        const uint16_t u = unit_at(name, at++);
        if (u < 0x0100) return hfs_fold_table_latin[u];
        const uint16_t t = hfs_fold_table[u >> 8];
        const uint16_t c = t ? hfs_fold_table[t + (u & 0xFF)] : u;
        if (c) return c;
    }
    return 0;
}

}  // namespace

int hfs_unicode_compare(const uint16_t* a, uint32_t lengthA, const uint16_t* b, uint32_t lengthB) {
    if (!a) lengthA = 0;
    if (!b) lengthB = 0;
    uint32_t ia = 0, ib = 0;
    for (;;) {
        const uint16_t ca = next_folded(a, lengthA, ia);
        const uint16_t cb = next_folded(b, lengthB, ib);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

int hfs_macroman_compare(const uint8_t* a, uint32_t lengthA, const uint8_t* b, uint32_t lengthB) {
    const uint32_t n = lengthA < lengthB ? lengthA : lengthB;
    for (uint32_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        const uint16_t wa = hfs_macroman_order[a[i]], wb = hfs_macroman_order[b[i]];
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    return order(lengthA, lengthB);
}

int hfs_cat_key_compare_hfs(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB, void*) {
    const Key ka{static_cast<const uint8_t*>(a), lengthA}, kb{static_cast<const uint8_t*>(b), lengthB};
    if (int r = order(ka.u32(1), kb.u32(1))) return r;
    return hfs_macroman_compare(ka.at(6), hfs_name_length(ka), kb.at(6), hfs_name_length(kb));
}

int hfs_cat_key_compare_hfsplus(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB, void*) {
    const Key ka{static_cast<const uint8_t*>(a), lengthA}, kb{static_cast<const uint8_t*>(b), lengthB};
    if (int r = order(ka.u32(0), kb.u32(0))) return r;
    const uint32_t na = hfsplus_name_units(ka), nb = hfsplus_name_units(kb);
    return hfs_unicode_compare(na ? reinterpret_cast<const uint16_t*>(ka.at(6)) : nullptr, na,
                               nb ? reinterpret_cast<const uint16_t*>(kb.at(6)) : nullptr, nb);
}

int hfs_cat_key_compare_hfsx(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB, void*) {
    const Key ka{static_cast<const uint8_t*>(a), lengthA}, kb{static_cast<const uint8_t*>(b), lengthB};
    if (int r = order(ka.u32(0), kb.u32(0))) return r;
    const uint32_t na = hfsplus_name_units(ka), nb = hfsplus_name_units(kb);
    const uint32_t n = na < nb ? na : nb;
    if (n) {
        if (int r = std::memcmp(ka.at(6), kb.at(6), 2 * size_t(n))) return r < 0 ? -1 : 1;
    }
    return order(na, nb);
}

// HFS extents key: fork type (0), file ID (1), start block (5, u16).
int hfs_ext_key_compare_hfs(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB, void*) {
    const Key ka{static_cast<const uint8_t*>(a), lengthA}, kb{static_cast<const uint8_t*>(b), lengthB};
    if (int r = order(ka.u32(1), kb.u32(1))) return r;
    if (int r = order(ka.u8(0), kb.u8(0))) return r;
    return order(ka.u16(5), kb.u16(5));
}

// HFS+ extents key: fork type (0), pad, file ID (2), start block (6).
int hfs_ext_key_compare_hfsplus(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB, void*) {
    const Key ka{static_cast<const uint8_t*>(a), lengthA}, kb{static_cast<const uint8_t*>(b), lengthB};
    if (int r = order(ka.u32(2), kb.u32(2))) return r;
    if (int r = order(ka.u8(0), kb.u8(0))) return r;
    return order(ka.u32(6), kb.u32(6));
}
