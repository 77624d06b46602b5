#include "base/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr uint64_t kAll = ~uint64_t(0);

// Raw 8 bytes as stored; only compared against all-zero or all-one patterns
// and counted, where byte order does not matter.
inline uint64_t load_raw(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// n (1 to 8) bytes as a number whose most significant bit is the first bit of
// p[0]; missing low bytes are 0.
inline uint64_t load_be(const uint8_t* p, uint64_t n) {
    if (n >= 8) {
        uint64_t w = load_raw(p);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        return w;
    }
    uint64_t w = 0;
    for (uint64_t i = 0; i < n; i++) w |= uint64_t(p[i]) << (56 - 8 * i);
    return w;
}

// Mask of bit positions [a, b) of a word, position 0 being the top bit;
// 0 <= a < b <= 64.
inline uint64_t span_mask(uint64_t a, uint64_t b) {
    uint64_t m = kAll >> a;
    if (b < 64) m &= ~(kAll >> b);
    return m;
}

// First index in [pos, end) whose bit equals `value`, or end.
uint64_t scan_forward(const uint8_t* bits, uint64_t pos, uint64_t end, bool value) {
    const uint64_t skip = value ? 0 : kAll;  // words that cannot hold the answer
    while (pos < end) {
        if ((pos & 7) == 0) {
            // Four words per step while none can hold the answer, then one.
            while (end - pos >= 256) {
                const uint8_t* p = bits + (pos >> 3);
                const uint64_t a = load_raw(p), b = load_raw(p + 8), c = load_raw(p + 16),
                               d = load_raw(p + 24);
                if (value ? (a | b | c | d) != 0 : (a & b & c & d) != kAll) break;
                pos += 256;
            }
            while (end - pos >= 64 && load_raw(bits + (pos >> 3)) == skip) pos += 64;
            if (pos >= end) break;
        }
        const uint64_t byte = pos >> 3, base = byte << 3;
        const uint64_t bytes = std::min<uint64_t>(((end - 1) >> 3) - byte + 1, 8);
        uint64_t w = load_be(bits + byte, bytes);
        if (!value) w = ~w;
        w &= span_mask(pos - base, std::min<uint64_t>(end - base, 64));
        if (w) return base + uint64_t(std::countl_zero(w));
        pos = base + 64;
    }
    return end;
}

// Last index in [lo, hi) whose bit equals `value`; false when there is none.
bool scan_reverse(const uint8_t* bits, uint64_t lo, uint64_t hi, bool value, uint64_t* out) {
    const uint64_t skip = value ? 0 : kAll;
    while (hi > lo) {
        if ((hi & 7) == 0) {
            while (hi - lo >= 256) {
                const uint8_t* p = bits + (hi >> 3) - 32;
                const uint64_t a = load_raw(p), b = load_raw(p + 8), c = load_raw(p + 16),
                               d = load_raw(p + 24);
                if (value ? (a | b | c | d) != 0 : (a & b & c & d) != kAll) break;
                hi -= 256;
            }
            while (hi - lo >= 64 && load_raw(bits + (hi >> 3) - 8) == skip) hi -= 64;
            if (hi <= lo) break;
        }
        const uint64_t last = (hi - 1) >> 3, first = lo >> 3;
        const uint64_t byte = last - first >= 7 ? last - 7 : first;
        const uint64_t base = byte << 3;
        uint64_t w = load_be(bits + byte, last - byte + 1);
        if (!value) w = ~w;
        w &= span_mask(lo > base ? lo - base : 0, hi - base);
        if (w) {
            *out = base + 63 - uint64_t(std::countr_zero(w));
            return true;
        }
        hi = base;
    }
    return false;
}

// Population count of n whole words; with the POPCNT instruction where the
// processor has it.
template <int>
inline uint64_t count_words_impl(const uint8_t* p, uint64_t n) {
    uint64_t c0 = 0, c1 = 0;
    uint64_t i = 0;
    for (; i + 2 <= n; i += 2) {
        c0 += uint64_t(std::popcount(load_raw(p + 8 * i)));
        c1 += uint64_t(std::popcount(load_raw(p + 8 * i + 8)));
    }
    if (i < n) c0 += uint64_t(std::popcount(load_raw(p + 8 * i)));
    return c0 + c1;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("popcnt"))) uint64_t count_words_popcnt(const uint8_t* p, uint64_t n) {
    return count_words_impl<1>(p, n);
}
#endif

uint64_t count_words(const uint8_t* p, uint64_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool hasPopcnt = __builtin_cpu_supports("popcnt");
    if (hasPopcnt) return count_words_popcnt(p, n);
#endif
    return count_words_impl<0>(p, n);
}

}  // namespace

int bitmap_find_clear(const uint8_t* bits, uint64_t start, uint64_t end, uint64_t* out) {
    if (start >= end) return -1;
    const uint64_t i = scan_forward(bits, start, end, false);
    if (i >= end) return -1;
    *out = i;
    return 0;
}

int bitmap_find_clear_reverse(const uint8_t* bits, uint64_t position, uint64_t bitCount,
                              uint64_t* out) {
    const uint64_t hi = std::min(position, bitCount);
    if (hi == 0) return -1;
    return scan_reverse(bits, 0, hi, false, out) ? 0 : -1;
}

uint64_t bitmap_clear_run(const uint8_t* bits, uint64_t start, uint64_t end, uint64_t max) {
    if (start >= end) return 0;
    if (max != 0 && end - start > max) end = start + max;
    return scan_forward(bits, start, end, true) - start;
}

uint64_t bitmap_clear_run_reverse(const uint8_t* bits, uint64_t position, uint64_t bitCount,
                                  uint64_t max) {
    if (position == 0 || position > bitCount) return 0;
    const uint64_t lo = (max != 0 && position > max) ? position - max : 0;
    uint64_t set;
    if (scan_reverse(bits, lo, position, true, &set)) return position - set - 1;
    return position - lo;
}

uint64_t bitmap_count_set(const uint8_t* bits, uint64_t start, uint64_t end) {
    uint64_t count = 0, pos = start;
    while (pos < end) {
        if ((pos & 7) == 0) {
            const uint64_t words = (end - pos) / 64;
            count += count_words(bits + (pos >> 3), words);
            pos += words * 64;
            if (pos >= end) break;
        }
        const uint64_t byte = pos >> 3, base = byte << 3;
        const uint64_t bytes = std::min<uint64_t>(((end - 1) >> 3) - byte + 1, 8);
        const uint64_t w = load_be(bits + byte, bytes) &
                           span_mask(pos - base, std::min<uint64_t>(end - base, 64));
        count += uint64_t(std::popcount(w));
        pos = base + 64;
    }
    return count;
}
