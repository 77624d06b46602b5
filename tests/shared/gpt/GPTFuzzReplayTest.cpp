// Replays a deterministic corpus of mutated tables through the reader; the
// sanitizers of the test build judge it.
#include <gtest/gtest.h>

#include <random>

#include "shared/gpt/GPTFuzzInput.h"

namespace {

// Offsets worth mutating: header fields, the first slots, the MBR records,
// and the alternate header at the end.
std::vector<size_t> hotOffsets(uint32_t bs, size_t size) {
    std::vector<size_t> v;
    for (size_t o = 0; o < 96; o++) v.push_back(1 + bs + o);
    for (size_t o = 0; o < 3 * 128; o++) v.push_back(1 + 2 * bs + o);
    for (size_t o = 446; o < 512; o++) v.push_back(1 + o);
    for (size_t o = 0; o < 96; o++) v.push_back(size - bs + o);
    return v;
}

// Each block size twice: as mutated, and with both headers' CRCs computed
// again after mutating, so that header fields and entries reach the checks
// and the map builder instead of failing their CRCs.
TEST(GPTFuzzReplay, MutatedTables) {
    std::mt19937_64 rng(20261218);
    for (const auto& [bs, resealed] : {std::pair{512u, false}, std::pair{4096u, false}, std::pair{512u, true},
                                       std::pair{4096u, true}}) {
        SCOPED_TRACE(testing::Message() << bs << (resealed ? " resealed" : ""));
        const std::vector<uint8_t> seed = gpt_fuzz_seed(bs);
        ASSERT_EQ(gpt_fuzz_one(seed.data(), seed.size()), 0) << "the seed must read as a map";
        int read = 0;
        const std::vector<size_t> hot = hotOffsets(bs, seed.size());
        const uint64_t interesting[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x3FF, 0x400, 0x401,
                                        0xFFFF, 0x400000, 0x7FFFFFFF, 0xFFFFFFFF, ~0ull, 1ull << 63};
        for (int iter = 0; iter < 1200; iter++) {
            std::vector<uint8_t> m = seed;
            const int edits = 1 + int(rng() % 4);
            for (int e = 0; e < edits; e++) {
                const size_t at = hot[rng() % hot.size()];
                switch (rng() % 4) {
                case 0: m[at] ^= uint8_t(1u << (rng() % 8)); break;
                case 1: m[at] = uint8_t(rng()); break;
                default: {  // an interesting 32- or 64-bit value
                    const uint64_t v = interesting[rng() % std::size(interesting)];
                    const size_t w = (rng() & 1) ? 8 : 4;
                    for (size_t k = 0; k < w && at + k < m.size(); k++) m[at + k] = uint8_t(v >> (8 * k));
                }
                }
            }
            if (rng() % 16 == 0) m.resize(1 + rng() % m.size());  // truncated image
            if (resealed) m[0] |= 2;
            if (gpt_fuzz_one(m.data(), m.size()) == 0) read++;
        }
        EXPECT_GT(read, 100) << "mutations should still reach the map builder";
    }
}

}  // namespace
