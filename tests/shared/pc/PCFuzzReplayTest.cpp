// Replays a deterministic corpus of mutated MBR/EBR chains through the PC
// reader and writer; the sanitizers of the test build judge it.
#include <gtest/gtest.h>

#include <random>

#include "shared/pc/PCFuzzInput.h"

namespace {

TEST(PCFuzzReplay, MutatedChains) {
    std::mt19937_64 rng(20261219);
    for (uint32_t bs : {512u, 4096u}) {
        const std::vector<uint8_t> seed = pc_fuzz_seed(bs);
        ASSERT_EQ(pc_fuzz_one(seed.data(), seed.size()), 0) << "the seed must read as a map";
        const std::vector<size_t> hot = pc_fuzz_record_offsets(bs);
        const uint32_t interesting[] = {0, 1, 2, 5, 0x0F, 0x80, 0xFF, 15, 16, 17, 23, 64, 0x7FFFFFFF, 0xFFFFFFFF};
        const uint8_t types[] = {0x00, 0x05, 0x0F, 0x85, 0x91, 0xC5, 0x83, 0xEE, 0x2A};
        int read = 0;
        for (int iter = 0; iter < 1500; iter++) {
            std::vector<uint8_t> m = seed;
            const int edits = 1 + int(rng() % 4);
            for (int e = 0; e < edits; e++) {
                const size_t at = hot[rng() % hot.size()];
                switch (rng() % 5) {
                case 0: m[at] ^= uint8_t(1u << (rng() % 8)); break;
                case 1: m[at] = uint8_t(rng()); break;
                case 2: m[at] = types[rng() % std::size(types)]; break;
                default: {  // an interesting 32-bit value
                    const uint32_t v = interesting[rng() % std::size(interesting)];
                    for (size_t k = 0; k < 4 && at + k < m.size(); k++) m[at + k] = uint8_t(v >> (8 * k));
                }
                }
            }
            if (rng() % 16 == 0) m.resize(1 + rng() % m.size());  // truncated image
            if (pc_fuzz_one(m.data(), m.size()) == 0) read++;
        }
        EXPECT_GT(read, 200) << "mutations should still reach the map builder";
    }
}

}  // namespace
