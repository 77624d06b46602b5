// Replays a deterministic corpus of mutated tree files (catalogs of xorriso
// and hformat volumes) through the B-tree fuzz runner. Under the sanitizers
// any fault stops the test.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/Rng.h"

#include "BTreeFuzzOne.h"
#include "HfsTestSupport.h"
#include "base/engine_log.h"

using namespace hfstest;

namespace {

using testkit::Rng;

// The catalog file's first extent of the volume at `offset`.
std::vector<uint8_t> catalog_of(const std::vector<uint8_t>& image, uint64_t offset) {
    const uint8_t* h = image.data() + offset + 1024;
    const bool hfs = be16(h) == 0x4244;
    const uint64_t block = hfs ? be32(h + 20) : be32(h + 40);
    const uint64_t base = offset + (hfs ? uint64_t(be16(h + 28)) * 512 : 0);
    const uint64_t start = hfs ? be16(h + 150) : be32(h + 272 + 16);
    const uint64_t count = hfs ? be16(h + 152) : be32(h + 272 + 20);
    const uint64_t from = base + start * block;
    const uint64_t to = std::min<uint64_t>(image.size(), from + count * block);
    return std::vector<uint8_t>(image.begin() + int64_t(from), image.begin() + int64_t(to));
}

void mutate(std::vector<uint8_t>& tree, uint32_t nodeSize, Rng& rng) {
    static const uint32_t interesting[] = {0, 1, 2, 3, 14, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 512, 4096, 256};
    const int count = 1 + int(rng.below(6));
    for (int i = 0; i < count; ++i) {
        const uint32_t nodes = uint32_t(tree.size() / nodeSize);
        const uint32_t node = rng.below(nodes);
        size_t at;
        switch (rng.below(4)) {
        case 0: at = size_t(node) * nodeSize + rng.below(14); break;               // descriptors
        case 1: at = size_t(node) * nodeSize + nodeSize - 2 - rng.below(64); break; // offset tables
        case 2: at = 14 + rng.below(106); break;                                    // header record
        default: at = rng.below(tree.size()); break;                                // keys and data
        }
        at = std::min(at, tree.size() - 4);
        switch (rng.below(3)) {
        case 0: tree[at] ^= uint8_t(1u << rng.below(8)); break;
        case 1: tree[at] = uint8_t(rng.next()); break;
        default: {
            const uint32_t v = interesting[rng.below(std::size(interesting))];
            if (rng.below(2)) {
                for (int b = 0; b < 4; ++b) tree[at + b] = uint8_t(v >> (24 - 8 * b));
            } else {
                tree[at] = uint8_t(v >> 8);
                tree[at + 1] = uint8_t(v);
            }
        }
        }
    }
}

std::vector<uint8_t> with_selector(uint8_t selector, const std::vector<uint8_t>& tree) {
    std::vector<uint8_t> in(tree.size() + 1);
    in[0] = selector;
    std::copy(tree.begin(), tree.end(), in.begin() + 1);
    return in;
}

TEST(HfsBTreeFuzzReplay, MutatedTreesRunClean) {
    HVEngineLogHooks hooks;
    hooks.systemLog = [](const std::string&) {};
    hooks.logFolder = [] { return std::string(); };
    hv_set_engine_log_hooks(hooks);

    TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 120; ++i) names.push_back((i % 2 ? "sub/" : "") + std::string("Entry ") + std::to_string(i));
    const std::string ximg = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, ximg, "FUZZ", names);
    ASSERT_GE(part.start, 0);
    const std::vector<uint8_t> xtree = catalog_of(read_file(ximg), uint64_t(part.start) * 512);
    const std::string himg = dir.file("h.img");
    std::vector<std::string> hnames;
    for (int i = 0; i < 40; ++i) hnames.push_back("File " + std::to_string(i));
    ASSERT_TRUE(make_hformat_image(dir, himg, 2ull << 20, "Fuzz", hnames));
    const std::vector<uint8_t> htree = catalog_of(read_file(himg), 0);

    struct Seed {
        uint8_t selector;
        const std::vector<uint8_t>* tree;
        size_t walked;
    };
    // A sound seed walks every leaf record its header counts.
    const Seed seeds[] = {{0, &xtree, be32(xtree.data() + 20)}, {2 | 4, &htree, be32(htree.data() + 20)}};
    testing::internal::CaptureStdout();  // node dumps
    Rng rng{0xB7EEull};
    size_t opened = 0, runs = 0;
    std::vector<size_t> seedWalks;
    for (const Seed& s : seeds) {
        std::vector<uint8_t> in = with_selector(s.selector, *s.tree);
        seedWalks.push_back(btree_fuzz_one(in.data(), in.size()));
        const uint32_t nodeSize = std::max<uint32_t>(512, be16(s.tree->data() + 32));
        for (int i = 0; i < 400; ++i, ++runs) {
            std::vector<uint8_t> tree = *s.tree;
            mutate(tree, nodeSize, rng);
            const std::vector<uint8_t> m = with_selector(uint8_t(s.selector + rng.below(2) * 4), tree);
            opened += btree_fuzz_one(m.data(), m.size()) > 0;
        }
    }
    testing::internal::GetCapturedStdout();
    hv_set_engine_log_hooks({});
    ASSERT_EQ(seedWalks.size(), 2u);
    EXPECT_EQ(seedWalks[0], seeds[0].walked);
    EXPECT_EQ(seedWalks[1], seeds[1].walked);
    EXPECT_GT(opened, runs / 5);  // mutants still reach the walks
}

}  // namespace
