#include "shared/gpt/CHSGeometry.h"

namespace {
constexpr chs_triple kLargest{1024, 255, 63};
}

chs_triple pc_disk_geometry(const std::optional<chs_triple>& ata, uint64_t mediaSize,
                            uint32_t mediaBlockSize) {
    if (ata && ata->cylinder != 0 && ata->head != 0 && ata->sector != 0) {
        const uint64_t c0 = ata->cylinder, h0 = ata->head, s0 = ata->sector;
        if (c0 * h0 * s0 > kCHSMaxBlocks) return kLargest;
        uint64_t c = c0, h = h0;
        while (c > 1024 && h <= 255) {
            c /= 2;
            h *= 2;
            // A heads count that is not a power of two overshoots 255 without
            // passing 256; both cases end at the largest head count.
            if (h > 255) {
                c = c0 * h0 * s0 / 255 / s0;
                h = 255;
                break;
            }
        }
        return chs_triple{static_cast<uint32_t>(c), static_cast<uint32_t>(h),
                          static_cast<uint32_t>(s0)};
    }
    const uint64_t t = mediaBlockSize ? mediaSize / mediaBlockSize : 0;
    if (t > kCHSMaxBlocks) return kLargest;
    uint64_t c = (t / 4) / 63, h = 4;
    for (int i = 0; i < 6 && c > 1024; i++) {
        h *= 2;
        c /= 2;
        if (h == 256) {
            c = t / 255 / 63;
            h = 255;
        }
    }
    return chs_triple{static_cast<uint32_t>(c), static_cast<uint32_t>(h), 63};
}

chs_triple lba_to_chs(uint64_t n, const chs_triple& g) {
    const uint64_t s = g.sector ? g.sector : 1, h = g.head ? g.head : 1;
    const uint64_t t = n / s;
    uint64_t cyl = t / h;
    if (cyl > UINT32_MAX) cyl = UINT32_MAX;
    return chs_triple{static_cast<uint32_t>(cyl), static_cast<uint32_t>(t % h),
                      static_cast<uint32_t>(n % s + 1)};
}

chs_bytes chs_encode(const chs_triple& chs) {
    chs_bytes b{};
    b[0] = static_cast<uint8_t>(chs.head);
    if (chs.cylinder >= 1024) {
        b[1] = static_cast<uint8_t>((chs.sector & 0x3F) | 0xC0);
        b[2] = 0xFF;
    } else {
        b[1] = static_cast<uint8_t>((chs.sector & 0x3F) | ((chs.cylinder >> 8) & 3) << 6);
        b[2] = static_cast<uint8_t>(chs.cylinder & 0xFF);
    }
    return b;
}

chs_triple chs_decode(const chs_bytes& b) {
    return chs_triple{static_cast<uint32_t>(b[2] + ((b[1] >> 6) & 3) * 256u), b[0],
                      static_cast<uint32_t>(b[1] & 0x3F)};
}

chs_triple chs_add(const chs_triple& a, const chs_triple& b, const chs_triple& g) {
    const uint64_t S = g.sector ? g.sector : 1, H = g.head ? g.head : 1;
    const uint64_t s = uint64_t(a.sector) + b.sector;
    const uint64_t h = uint64_t(a.head) + b.head + s / S;
    const uint64_t c = uint64_t(a.cylinder) + b.cylinder + h / H;
    return chs_triple{static_cast<uint32_t>(c), static_cast<uint32_t>(h % H),
                      static_cast<uint32_t>(s % S)};
}
