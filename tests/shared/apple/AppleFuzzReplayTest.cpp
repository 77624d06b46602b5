// Replays a deterministic corpus of mutated Apple maps through the reader
// and writer; the sanitizers of the test build judge it.
#include <gtest/gtest.h>

#include <random>

#include "shared/apple/AppleFuzzInput.h"

namespace {

TEST(AppleFuzzReplay, MutatedMaps) {
    std::mt19937_64 rng(20261219);
    for (uint32_t bs : {512u, 2048u}) {
        const std::vector<uint8_t> seed = apple_fuzz_seed(bs);
        ASSERT_EQ(apple_fuzz_one(seed.data(), seed.size()), 0) << "the seed must read as a map";
        const std::vector<size_t> hot = apple_fuzz_hot_offsets(bs);
        const uint32_t interesting[] = {0,  1,  2,  3,  4,  5,  7,  8,   63,  64,         0x200,
                                        0x800, 0xFFFF, 0x504D, 0x5176, 0x4552, 0x7FFFFFFF, 0xFFFFFFFF};
        int read = 0;
        for (int iter = 0; iter < 1200; iter++) {
            std::vector<uint8_t> m = seed;
            const int edits = 1 + int(rng() % 4);
            for (int e = 0; e < edits; e++) {
                const size_t at = hot[rng() % hot.size()];
                switch (rng() % 5) {
                case 0: m[at] ^= uint8_t(1u << (rng() % 8)); break;
                case 1: m[at] = uint8_t(rng()); break;
                case 2: {  // an interesting 16-bit value
                    const uint32_t v = interesting[rng() % std::size(interesting)];
                    for (size_t k = 0; k < 2 && at + k < m.size(); k++) m[at + k] = uint8_t(v >> (8 * (1 - k)));
                    break;
                }
                default: {  // an interesting 32-bit value, big-endian
                    const uint32_t v = interesting[rng() % std::size(interesting)];
                    for (size_t k = 0; k < 4 && at + k < m.size(); k++) m[at + k] = uint8_t(v >> (8 * (3 - k)));
                }
                }
            }
            if (rng() % 16 == 0) m.resize(1 + rng() % m.size());  // truncated image
            if (apple_fuzz_one(m.data(), m.size()) == 0) read++;
        }
        EXPECT_GT(read, 200) << "mutations should still reach the map builder";
    }
}

}  // namespace
