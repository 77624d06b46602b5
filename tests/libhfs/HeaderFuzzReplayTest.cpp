// Replays a deterministic corpus of mutated header sectors, keys and records
// (seeded from hformat and xorriso volumes and from handmade headers)
// through the fuzz runner. Under the sanitizers any fault stops the test.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/Rng.h"

#include "HeaderFuzzOne.h"
#include "HfsTestSupport.h"
#include "base/engine_log.h"

using namespace hfstest;

namespace {

using testkit::Rng;

void mutate(std::vector<uint8_t>& in, Rng& rng) {
    static const uint32_t interesting[] = {0,      1,      2,          0x1FF,      0x200,      0x201,     0x482B,
                                           0x4858, 0x4244, 0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                                           0xFFFFFFFF, 4, 5, 1536, 4096, 0xFFFE};
    const int count = 1 + int(rng.below(8));
    for (int i = 0; i < count; ++i) {
        size_t at;
        switch (rng.below(4)) {
        case 0: at = rng.below(162); break;          // MDB fields
        case 1: at = rng.below(512); break;          // the whole sector
        case 2: at = 512 + rng.below(8); break;      // the volume size
        default: at = rng.below(in.size()); break;   // keys and records too
        }
        at = std::min(at, in.size() - 4);
        switch (rng.below(4)) {
        case 0: in[at] ^= uint8_t(1u << rng.below(8)); break;
        case 1: in[at] = uint8_t(rng.next()); break;
        case 2: {
            const uint32_t v = interesting[rng.below(std::size(interesting))];
            const bool wide = rng.below(2) == 0;
            if (wide) {
                for (int b = 0; b < 4; ++b) in[at + b] = uint8_t(v >> (24 - 8 * b));
            } else {
                in[at] = uint8_t(v >> 8);
                in[at + 1] = uint8_t(v);
            }
            break;
        }
        default: in.resize(std::max<size_t>(16, in.size() - rng.below(64)), 0); break;
        }
    }
}

void put_size(std::vector<uint8_t>& in, uint64_t size) {
    for (int i = 0; i < 8; ++i) in[512 + size_t(i)] = uint8_t(size >> (56 - 8 * i));
}

std::vector<uint8_t> seed_from(const std::vector<uint8_t>& header, uint64_t size) {
    std::vector<uint8_t> in(header);
    in.resize(520, 0);
    put_size(in, size);
    // A catalog key pair and a record to go with it.
    const uint8_t tail[] = {12, 0, 0, 0, 2, 0, 3, 0, 'a', 0, 'B', 0, 0xE9,
                            12, 0, 0, 0, 2, 0, 3, 0, 'A', 0, 'b', 0, 'e',
                            10, 0, 3, 0, 0, 0, 0, 0, 2, 0, 0};
    in.insert(in.end(), std::begin(tail), std::end(tail));
    return in;
}

TEST(HfsHeaderFuzzReplay, MutatedHeadersKeysAndRecordsRunClean) {
    HVEngineLogHooks hooks;
    hooks.systemLog = [](const std::string&) {};
    hooks.logFolder = [] { return std::string(); };
    hv_set_engine_log_hooks(hooks);

    std::vector<std::vector<uint8_t>> seeds;
    TempDir dir;
    const std::string himg = dir.file("h.img");
    ASSERT_TRUE(make_hformat_image(dir, himg, 2ull << 20, "Seed", {"a", "B"}));
    const std::vector<uint8_t> h = read_file(himg, 1536);
    seeds.push_back(seed_from(std::vector<uint8_t>(h.begin() + 1024, h.begin() + 1536), 2ull << 20));
    const std::string ximg = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, ximg, "SEED", {"a", "B", "c/d"});
    ASSERT_GE(part.start, 0);
    const std::vector<uint8_t> x = read_file(ximg);
    const size_t at = size_t(part.start) * 512 + 1024;
    ASSERT_LE(at + 512, x.size());
    seeds.push_back(seed_from(std::vector<uint8_t>(x.begin() + int64_t(at), x.begin() + int64_t(at + 512)),
                              uint64_t(part.length) * 512));
    // A wrapper: the xorriso HFS+ geometry's MDB neighbour made by hand.
    std::vector<uint8_t> wrapper(h.begin() + 1024, h.begin() + 1536);
    wrapper[124] = 0x48;
    wrapper[125] = 0x2B;
    wrapper[127] = 10;
    wrapper[129] = 100;
    seeds.push_back(seed_from(wrapper, 2ull << 20));

    testing::internal::CaptureStdout();  // the printers' output
    Rng rng{0x28A11CEull};
    int runs = 0, accepted = 0, seeds_accepted = 0;
    for (const auto& seed : seeds) {
        seeds_accepted += hfs_header_fuzz_one(seed.data(), seed.size());
        for (int i = 0; i < 1500; ++i, ++runs) {
            std::vector<uint8_t> in = seed;
            mutate(in, rng);
            accepted += hfs_header_fuzz_one(in.data(), in.size());
        }
    }
    // Short and empty inputs.
    for (size_t n = 0; n < 530; n += 7) hfs_header_fuzz_one(seeds[1].data(), n);
    testing::internal::GetCapturedStdout();
    hv_set_engine_log_hooks({});
    EXPECT_EQ(runs, 4500);
    EXPECT_EQ(seeds_accepted, 3);
    // The corpus reaches both the accepting and the refusing paths.
    EXPECT_GT(accepted, runs / 10);
    EXPECT_LT(accepted, runs - runs / 10);
}

}  // namespace
