#include <gtest/gtest.h>

#include "shared/gpt/CHSGeometry.h"

namespace {

struct GeometryCase {
    const char* what;
    std::optional<chs_triple> ata;
    uint64_t blocks;
    chs_triple expected;
};

TEST(CHSGeometry, DiskGeometry) {
    const GeometryCase cases[] = {
        {"1 GiB, no ATA geometry", std::nullopt, 2097152, {520, 64, 63}},
        {"largest CHS disk", std::nullopt, kCHSMaxBlocks, {1024, 255, 63}},
        {"one block more", std::nullopt, kCHSMaxBlocks + 1, {1024, 255, 63}},
        {"small disk", std::nullopt, 20000, {79, 4, 63}},
        {"ATA above the CHS limit", chs_triple{16383, 16, 63}, 0, {1024, 255, 63}},
        {"ATA within limits", chs_triple{1000, 16, 63}, 0, {1000, 16, 63}},
        {"ATA doubling to 256 heads", chs_triple{16000, 16, 63}, 0, {1003, 255, 63}},
        // 15 heads never reach 256 exactly: doubling stops at 255 heads.
        {"ATA heads not a power of two", chs_triple{17408, 15, 63}, 0, {1024, 255, 63}},
        {"ATA with a zero member is ignored", chs_triple{0, 16, 63}, 2097152, {520, 64, 63}},
    };
    for (const auto& c : cases) {
        const chs_triple g = pc_disk_geometry(c.ata, c.blocks * 512, 512);
        EXPECT_EQ(g, c.expected) << c.what << ": " << g.cylinder << "/" << g.head << "/" << g.sector;
        EXPECT_LE(g.head, 255u) << c.what;
    }
    // 4096-byte blocks count device blocks.
    EXPECT_EQ(pc_disk_geometry(std::nullopt, 2097152ull * 4096, 4096), (chs_triple{520, 64, 63}));
}

TEST(CHSGeometry, ConversionsAndPacking) {
    const chs_triple g{1024, 255, 63};
    EXPECT_EQ(lba_to_chs(0, g), (chs_triple{0, 0, 1}));
    EXPECT_EQ(lba_to_chs(63, g), (chs_triple{0, 1, 1}));
    EXPECT_EQ(lba_to_chs(16450559, g), (chs_triple{1023, 254, 63}));
    EXPECT_EQ(lba_to_chs(16450560, g), (chs_triple{1024, 0, 1}));  // not limited

    EXPECT_EQ(chs_encode({1500, 254, 63}), (chs_bytes{0xFE, 0xFF, 0xFF}));
    EXPECT_EQ(chs_decode({0xFE, 0xFF, 0xFF}), (chs_triple{1023, 254, 63}));
    EXPECT_EQ(chs_encode({0x2AB, 17, 5}), (chs_bytes{17, 0x85, 0xAB}));
    for (uint32_t c : {0u, 1u, 255u, 256u, 767u, 1023u})
        for (uint32_t s : {1u, 33u, 63u}) {
            const chs_triple t{c, 200, s};
            EXPECT_EQ(chs_decode(chs_encode(t)), t);
        }

    EXPECT_EQ(chs_add({0, 0, 62}, {0, 0, 1}, {1024, 255, 63}), (chs_triple{0, 1, 0}));
    EXPECT_EQ(chs_add({3, 254, 60}, {1, 0, 5}, {1024, 255, 63}), (chs_triple{5, 0, 2}));
}

}  // namespace
