// The block mover fed with the mover's data extents: a fast move of a
// partition copies every used allocation block and leaves the free ones of
// the destination alone, upward and (overlapping) downward.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "base/HVUsedBitmap.h"
#include "libfsutils/FaultBackend.h"
#include "libfsutils/block_move.h"
#include "libfsutils/hv_fd.h"
#include "shared/planner/GPMBlockMoveExtents.h"
#include "shared/TestScheme.h"

namespace {

std::shared_ptr<HVUsedBitmap> randomBitmap(std::mt19937& rng, uint64_t offset, uint32_t perBit, uint64_t bits) {
    auto bm = std::make_shared<HVUsedBitmap>();
    used_bitmap* u = bm->usedBitmap();
    u->offset = offset;
    u->sectorSize = 512;
    u->blockSize = perBit * 512;
    u->length = bits;
    u->bitmap = static_cast<uint8_t*>(std::calloc((bits + 7) / 8, 1));
    bool used = true;
    for (uint64_t i = 0; i < bits;) {
        uint64_t len = 1 + rng() % (rng() % 2 ? 6 : 40);
        for (uint64_t k = 0; k < len && i < bits; ++k, ++i)
            if (used) u->bitmap[i / 8] |= uint8_t(0x80 >> (i % 8));
        used = !used;
    }
    return bm;
}

bool bitUsed(const used_bitmap* u, uint64_t i) { return u->bitmap[i / 8] & (0x80 >> (i % 8)); }

TEST(FastMoveExtents, BlockMoverCopiesExactlyTheDataExtents) {
    const uint64_t base = 1000, count = 4000, offset = 16;
    const uint32_t perBit = 8;
    for (uint64_t dest : {uint64_t(10000), uint64_t(1500)}) {  // apart, and overlapping upward
        std::mt19937 rng{uint32_t(dest)};
        TempImage img(20000 * 512, 5);
        ASSERT_GE(img.fd(), 0);
        std::vector<uint8_t> marker(count * 512, 0xEE);
        if (dest >= base + count) img.write(dest * 512, marker.data(), marker.size());
        auto map = TestPartitionMap::make(20000);
        ASSERT_TRUE(map->place(base, count, {}, 1));
        auto bm = randomBitmap(rng, offset, perBit, (count - offset) / perBit);
        GPMExtentSource source(map.get(), nullptr, {{1, bm}});
        GPMBlockMoveExtents extents(source, base, count);
        ASSERT_FALSE(extents.extents().empty());
        EXPECT_LT(extents.dataBlocks(), count);

        hv_fd* h = hv_fd_create(img.fd());
        ASSERT_TRUE(h);
        ASSERT_EQ(block_move_simple(h, 512, base * 512, dest * 512, count, 0, &GPMBlockMoveExtents::extentFunction,
                                    &extents, nullptr, nullptr),
                  0);
        hv_fd_release(h);

        std::vector<bool> inData(count, false);
        for (const auto& e : extents.extents())
            for (uint64_t b = e.start; b < e.start + e.length; ++b) inData[b] = true;
        const std::vector<uint8_t> after = img.read(dest * 512, count * 512);
        ASSERT_EQ(after.size(), count * 512);
        for (uint64_t b = 0; b < count; ++b) {
            const bool used = b < offset || bitUsed(bm->usedBitmap(), (b - offset) / perBit);
            if (used) {
                ASSERT_TRUE(inData[b]) << "used block " << b << " not copied";
            }
            const uint8_t* got = after.data() + b * 512;
            if (inData[b]) {
                for (uint64_t i = 0; i < 512; i += 61)
                    ASSERT_EQ(got[i], TempImage::pattern((base + b) * 512 + i, 5)) << "block " << b;
            } else if (dest >= base + count) {
                ASSERT_EQ(got[0], 0xEE) << "free block " << b << " written";
            }
        }
    }
}

}  // namespace
