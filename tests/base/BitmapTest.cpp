/*
 * Checks the bitmap_ helpers and the iterator of HVUsedBitmap in two ways: against worked examples
 * with known answers, and against random bitmaps from fixed seeds. The random helper test compares
 * each result with a slow reference that looks at one bit at a time. Bit 0 is the top bit of byte
 * 0, in the references and in the hand-written bytes alike. For the iterator, make_bitmap wraps
 * the bytes in an HVUsedBitmap and all_ranges drains the iterator into a list of byte ranges,
 * which is then compared or checked for its properties.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/HVUsedBitmap.h"
#include "base/bitmap.h"

namespace {

// Bit-by-bit references.
bool bit(const std::vector<uint8_t>& b, uint64_t i) { return b[i / 8] & (0x80 >> (i % 8)); }

// The range is half open, so bit e is not looked at, and s at or above e finds nothing. *out is
// written only when 0 is returned.
int ref_find_clear(const std::vector<uint8_t>& b, uint64_t s, uint64_t e, uint64_t* out) {
    for (uint64_t i = s; i < e; i++)
        if (!bit(b, i)) return *out = i, 0;
    return -1;
}
// Looks strictly below pos, after clamping pos to count: pos 1000 with count 64 begins at bit 63.
// The test comes before the decrement, so pos 0 ends the loop without wrapping round.
int ref_find_clear_reverse(const std::vector<uint8_t>& b, uint64_t pos, uint64_t count, uint64_t* out) {
    for (uint64_t i = std::min(pos, count); i-- > 0;)
        if (!bit(b, i)) return *out = i, 0;
    return -1;
}
// A max of 0 means no limit. A set bit at s gives 0.
uint64_t ref_clear_run(const std::vector<uint8_t>& b, uint64_t s, uint64_t e, uint64_t max) {
    uint64_t n = 0;
    for (uint64_t i = s; i < e && !bit(b, i) && (max == 0 || n < max); i++) n++;
    return n;
}
// A pos above count yields 0 here, whereas ref_find_clear_reverse clamps it.
uint64_t ref_clear_run_reverse(const std::vector<uint8_t>& b, uint64_t pos, uint64_t count, uint64_t max) {
    if (pos == 0 || pos > count) return 0;
    uint64_t n = 0;
    for (uint64_t i = pos; i-- > 0 && !bit(b, i) && (max == 0 || n < max);) n++;
    return n;
}
uint64_t ref_count_set(const std::vector<uint8_t>& b, uint64_t s, uint64_t e) {
    uint64_t n = 0;
    for (uint64_t i = s; i < e; i++) n += bit(b, i);
    return n;
}

// Buffers sized exactly to the bits, so that ASan catches a read past the end.
std::vector<uint8_t> random_bitmap(std::mt19937_64& rng, uint64_t nbits) {
    // Rounds up to whole bytes, so 9 bits take 2. The spare low bits of the last byte are filled
    // too, and a helper that runs past its end bit can give a different answer.
    std::vector<uint8_t> b((nbits + 7) / 8);
    // One style is drawn for the whole bitmap, which gives long uniform runs that pure noise would
    // hardly ever contain.
    const int style = int(rng() % 5);
    for (auto& x : b) {
        switch (style) {
        case 0: x = uint8_t(rng()); break;                                  // noise
        case 1: x = 0; break;                                               // all clear
        case 2: x = 0xFF; break;                                            // all set
        case 3: x = (rng() % 16) ? 0xFF : uint8_t(rng()); break;            // mostly set
        default: x = (rng() % 16) ? 0x00 : uint8_t(rng()); break;           // mostly clear
        }
    }
    // A bitmap that isn't empty has nbits above 0, so the modulo below cannot divide by zero.
    if (style >= 1 && style <= 2 && !b.empty() && rng() % 2) {
        uint64_t i = rng() % nbits;  // one odd bit somewhere
        b[i / 8] ^= uint8_t(0x80 >> (i % 8));
    }
    return b;
}

TEST(Bitmap, HelpersMatchBitByBitReference) {
    std::mt19937_64 rng(12345);
    for (int iter = 0; iter < 4000; iter++) {
        // Never 0 bits. One round in four may reach 2000 bits, the others stay within 300.
        const uint64_t nbits = 1 + rng() % (iter % 4 == 0 ? 2000 : 300);
        const auto v = random_bitmap(rng, nbits);
        // A heap copy of exactly the bitmap's bytes.
        const uint8_t* bits = v.data();
        // Both ends may equal nbits, and a may lie above e: the find and run helpers must accept
        // reversed ranges. bitmap_count_set gets the sorted pair lo and hi instead.
        uint64_t a = rng() % (nbits + 1), e = rng() % (nbits + 1);
        if (rng() % 4 == 0) a = e;  // empty ranges
        if (rng() % 8 == 0) std::swap(a, e);
        const uint64_t lo = std::min(a, e), hi = std::max(a, e);
        // Two rounds in three run without a limit. The others draw 0 to 129, enough to stop a run
        // within its first 64 bits or beyond 128.
        const uint64_t max = rng() % 3 ? 0 : rng() % 130;

        // 7777 lies above the largest bitmap, so an output left unwritten cannot pass for a found
        // position.
        uint64_t got = 7777, want = 7777;
        int rg = bitmap_find_clear(bits, a, e, &got), rw = ref_find_clear(v, a, e, &want);
        ASSERT_EQ(rg, rw) << "find_clear " << a << " " << e << " n=" << nbits;
        if (rw == 0) {
            ASSERT_EQ(got, want);
        }

        // pos can reach nbits + 1, past count, which exercises the clamping of one reverse helper
        // and the zero result of the other.
        const uint64_t pos = rng() % (nbits + 2), count = rng() % 2 ? nbits : rng() % (nbits + 1);
        got = want = 7777;
        rg = bitmap_find_clear_reverse(bits, pos, count, &got);
        rw = ref_find_clear_reverse(v, pos, count, &want);
        ASSERT_EQ(rg, rw) << "find_clear_reverse " << pos << " " << count;
        if (rw == 0) {
            ASSERT_EQ(got, want);
        }

        ASSERT_EQ(bitmap_clear_run(bits, a, e, max), ref_clear_run(v, a, e, max))
            << "clear_run " << a << " " << e << " max " << max;
        ASSERT_EQ(bitmap_clear_run_reverse(bits, pos, std::min(count, nbits), max),
                  ref_clear_run_reverse(v, pos, std::min(count, nbits), max))
            << "clear_run_reverse " << pos << " " << count << " max " << max;
        ASSERT_EQ(bitmap_count_set(bits, lo, hi), ref_count_set(v, lo, hi)) << lo << " " << hi;
    }
}

TEST(Bitmap, WordEdgeCases) {
    // First 32 bits set, next 32 clear: the first clear one is 32.
    std::vector<uint8_t> g = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    uint64_t out = 0;
    ASSERT_EQ(bitmap_find_clear(g.data(), 0, 64, &out), 0);
    EXPECT_EQ(out, 32u);
    EXPECT_EQ(bitmap_find_clear(g.data(), 0, 32, &out), -1);
    EXPECT_EQ(bitmap_find_clear(g.data(), 5, 5, &out), -1);
    EXPECT_EQ(bitmap_find_clear(g.data(), 9, 3, &out), -1);
    EXPECT_EQ(bitmap_clear_run(g.data(), 32, 64, 0), 32u);
    EXPECT_EQ(bitmap_clear_run(g.data(), 32, 64, 5), 5u);
    EXPECT_EQ(bitmap_clear_run(g.data(), 40, 40, 0), 0u);
    EXPECT_EQ(bitmap_clear_run(g.data(), 31, 64, 0), 0u);
    EXPECT_EQ(bitmap_count_set(g.data(), 0, 64), 32u);
    // Bits 3 to 31 are set, which makes 29; bits 32 to 34 are clear and add nothing.
    EXPECT_EQ(bitmap_count_set(g.data(), 3, 35), 29u);
    // Reverse forms at position 0 and above the bit count.
    EXPECT_EQ(bitmap_clear_run_reverse(g.data(), 0, 64, 0), 0u);
    EXPECT_EQ(bitmap_clear_run_reverse(g.data(), 65, 64, 0), 0u);
    EXPECT_EQ(bitmap_clear_run_reverse(g.data(), 64, 64, 0), 32u);
    EXPECT_EQ(bitmap_clear_run_reverse(g.data(), 64, 64, 10), 10u);
    EXPECT_EQ(bitmap_find_clear_reverse(g.data(), 0, 64, &out), -1);
    ASSERT_EQ(bitmap_find_clear_reverse(g.data(), 1000, 64, &out), 0);
    EXPECT_EQ(out, 63u);
    // Bit 32 is clear, but pos itself is excluded, so the search sees just the set bits 0 to 31.
    EXPECT_EQ(bitmap_find_clear_reverse(g.data(), 32, 64, &out), -1);
}

TEST(Bitmap, LongRunsAcrossManyWords) {
    // 4096 bits, all set but one clear bit at each probe position.
    for (uint64_t probe : {0u, 1u, 63u, 64u, 65u, 1000u, 4031u, 4095u}) {
        std::vector<uint8_t> v(512, 0xFF);
        // Probe 65 falls in byte 8 with mask 0x40, turning 0xFF into 0xBF.
        v[probe / 8] &= uint8_t(~(0x80 >> (probe % 8)));
        uint64_t out = 0;
        for (uint64_t start : {0u, 3u, 64u, 67u}) {
            int r = bitmap_find_clear(v.data() , start, 4096, &out);
            if (start <= probe) {
                ASSERT_EQ(r, 0);
                EXPECT_EQ(out, probe);
            } else {
                EXPECT_EQ(r, -1);
            }
        }
        ASSERT_EQ(bitmap_find_clear_reverse(v.data(), 4096, 4096, &out), 0);
        EXPECT_EQ(out, probe);
        EXPECT_EQ(bitmap_count_set(v.data(), 0, 4096), 4095u);
        // Inverted, the probe is the one set bit. For probe 1000 the forward run is 1000 bits and
        // the backward run 3095, together the 4095 clear bits.
        std::vector<uint8_t> inv(v);
        for (auto& x : inv) x = uint8_t(~x);
        EXPECT_EQ(bitmap_clear_run(inv.data(), 0, 4096, 0), probe);
        EXPECT_EQ(bitmap_clear_run_reverse(inv.data(), 4096, 4096, 0), 4095 - probe);
    }
}

// An HVUsedBitmap over a copy of the given bytes.
std::shared_ptr<HVUsedBitmap> make_bitmap(const std::vector<uint8_t>& bytes, uint64_t nbits,
                                          uint32_t blockSize, uint64_t offset = 0,
                                          uint32_t sectorSize = 512) {
    auto ub = std::make_shared<HVUsedBitmap>();
    used_bitmap* r = ub->usedBitmap();
    // The offset counts sectors and the length counts blocks, one bit each.
    r->offset = offset;
    r->sectorSize = sectorSize;
    r->blockSize = blockSize;
    r->length = nbits;
    // malloc(0) may return null, so an empty bitmap still gets one byte. The copy is skipped then,
    // as an empty vector's data may be null.
    r->bitmap = static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
    if (!bytes.empty()) std::memcpy(r->bitmap, bytes.data(), bytes.size());
    return ub;
}

std::vector<HVLargeRange> all_ranges(HVUsedBitmapIterator& it) {
    std::vector<HVLargeRange> out;
    while (auto r = it.nextObject()) {
        out.push_back(*r);
        if (out.size() > 100000) break;  // a runaway enumeration fails the test
    }
    return out;
}

TEST(UsedBitmapIterator, Examples) {
    using R = HVLargeRange;
    // The offset is in sectors, while coalesce, chunk and the wanted ranges (offset, length) are
    // in bytes. A chunk of 0 leaves ranges unsplit.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t nbits;
        uint32_t blockSize;
        uint64_t offsetSectors;
        uint32_t coalesce, chunk;
        std::vector<R> want;
    };
    std::vector<uint8_t> hundred(13, 0xFF);
    hundred[12] = 0xF0;  // 100 used blocks
    // 0xCC uses blocks 0, 1, 4 and 5. The gap of 8192 bytes is merged when coalesce is 8192,
    // giving six blocks, but not at 4096; the unused blocks at the end stay out. In the last case
    // 0xD0 uses blocks 0, 1 and 3: the first 1024 bytes already exceed the chunk of 768 and come
    // out as 768 and 256, and block 3 stays a range of its own although the gap equals coalesce.
    const std::vector<Case> cases = {
        {"blocks 4-11", {0x0F, 0xF0}, 16, 512, 0, 0, 0, {R(2048, 4096)}},
        {"gap of 2 merged", {0xCC}, 8, 4096, 0, 8192, 0, {R(0, 6 * 4096)}},
        {"gap of 2 kept", {0xCC}, 8, 4096, 0, 4096, 0, {R(0, 8192), R(16384, 8192)}},
        {"100 blocks, 64 KiB chunks", hundred, 100, 4096, 0, 0, 65536,
         {R(0, 65536), R(65536, 65536), R(131072, 65536), R(196608, 65536), R(262144, 65536),
          R(327680, 65536), R(393216, 16384)}},
        {"offset 2 sectors", {0x00, 0x80}, 16, 512, 2, 0, 0, {R(0, 1024), R(1024 + 8 * 512, 512)}},
        {"offset, bit 0 used", {0xC0}, 8, 512, 2, 0, 0, {R(0, 1024 + 1024)}},
        {"front area larger than a chunk", {0x80}, 8, 512, 8, 0, 1536,
         {R(0, 1536), R(1536, 1536), R(3072, 1536)}},
        {"front area only, no bits", {}, 0, 512, 4, 0, 1536, {R(0, 1536), R(1536, 512)}},
        {"front area only", {0x00}, 8, 512, 4, 0, 0, {R(0, 2048)}},
        {"nothing used", {0x00, 0x00}, 16, 512, 0, 0, 0, {}},
        {"trailing gap not merged", {0x80}, 8, 512, 0, 100000, 0, {R(0, 512)}},
        {"gap merged up to the last bit", {0x81}, 8, 512, 0, 100000, 0, {R(0, 4096)}},
        {"last bit", {0x00, 0x01}, 16, 4096, 0, 0, 0, {R(15 * 4096, 4096)}},
        {"chunk not a multiple of the block", {0xD0}, 8, 512, 0, 512, 768,
         {R(0, 768), R(768, 256), R(1536, 512)}},
    };
    for (const auto& c : cases) {
        auto ub = make_bitmap(c.bytes, c.nbits, c.blockSize, c.offsetSectors);
        auto it = ub->iteratorCoalescingGapsOfSize(c.coalesce, c.chunk);
        EXPECT_EQ(all_ranges(*it), c.want) << c.what;
        // An exhausted iterator must stay exhausted when asked again.
        EXPECT_FALSE(it->nextObject().has_value()) << c.what;
    }
    EXPECT_EQ(HVLargeRange(2048, 4096).description(), "<2048 4096>");
}

// Properties on random bitmaps: ranges ascend without overlap, stay within
// the chunk limit, cover every used block and the front area, and contain
// only gaps of at most the coalescing size.
TEST(UsedBitmapIterator, RandomBitmapsCoverExactlyTheUsedBlocks) {
    std::mt19937_64 rng(99);
    for (int iter = 0; iter < 600; iter++) {
        const uint64_t nbits = rng() % 400;
        // random_bitmap may take a remainder by nbits, so it is given at least 1; the resize then
        // drops the byte again for an empty bitmap.
        auto v = random_bitmap(rng, nbits ? nbits : 1);
        v.resize((nbits + 7) / 8);
        const uint32_t bs = 512u << (rng() % 4);
        const uint64_t offSectors = rng() % 3 ? 0 : rng() % 20;
        // Zero to four blocks, sometimes with 100 bytes more. The extra is less than a block, so
        // it must not let a longer gap through.
        const uint32_t coalesce = rng() % 2 ? 0 : uint32_t(rng() % 5) * bs + uint32_t(rng() % 2 ? 0 : 100);
        // At least one block when set; the extra 300 bytes make pieces end inside a block.
        const uint32_t chunk = rng() % 2 ? 0 : uint32_t(1 + rng() % 8) * bs + uint32_t(rng() % 2 ? 0 : 300);
        auto ub = make_bitmap(v, nbits, bs, offSectors);
        const uint64_t P = offSectors * 512;
        const auto ranges = all_ranges(*ub->iteratorCoalescingGapsOfSize(coalesce, chunk));

        const uint64_t total = P + nbits * bs;
        std::vector<uint8_t> covered(total / 512, 0);  // per 512-byte unit
        uint64_t prevEnd = 0;
        for (const auto& r : ranges) {
            ASSERT_GT(r.length(), 0u);
            ASSERT_GE(r.offset(), prevEnd) << iter;
            // Must hold before the marking below, which would otherwise index past covered.
            ASSERT_LE(r.offset() + r.length(), total) << iter;
            if (chunk) {
                ASSERT_LE(r.length(), chunk) << iter;
            }
            // Pieces may start off a 512-byte border; the division rounds down, so one starting at
            // 812 marks unit 1.
            for (uint64_t x = r.offset(); x < r.offset() + r.length(); x += 512) covered[x / 512] = 1;
            prevEnd = r.offset() + r.length();
        }
        for (uint64_t x = 0; x < P; x += 512) ASSERT_TRUE(covered[x / 512]) << "front " << iter;
        uint64_t gapRun = 0;
        for (uint64_t i = 0; i < nbits; i++) {
            const bool used = bit(v, i);
            const bool cov = covered[(P + i * bs) / 512];
            if (used) {
                ASSERT_TRUE(cov) << "block " << i << " iter " << iter;
            }
            if (!used && cov) {
                gapRun++;
                // With 1024-byte blocks and coalesce 2148, two merged blocks (2048) pass and three
                // (3072) fail. A short gap left unmerged passes too.
                ASSERT_LE(gapRun * bs, coalesce) << "merged gap too long at " << i << " iter " << iter;
            } else {
                gapRun = 0;
            }
        }
    }
}

}  // namespace
