// Mover extents: cutting, the size-sorted list, and the source extents a
// range maps to, with and without used-block bitmaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/HVException.h"
#include "base/HVUsedBitmap.h"
#include "shared/planner/GPMRegion.h"
#include "shared/TestScheme.h"

namespace {

TEST(GPMRegion, TrimTable) {
    struct Case {
        const char* name;
        uint64_t sb, ss, rb, rs;
        bool answer;
        uint64_t wantBase, wantSize;
        bool hasRemainder;
        uint64_t remBase = 0, remSize = 0;
    } cases[] = {
        {"before", 0, 10, 20, 10, false, 0, 10, false},
        {"touching before", 10, 10, 20, 10, false, 10, 10, false},
        {"after", 30, 10, 20, 10, false, 30, 10, false},
        {"inside", 22, 5, 20, 10, true, 22, 5, false},
        {"equal", 20, 10, 20, 10, true, 20, 10, false},
        {"starts inside, ends beyond", 25, 10, 20, 10, true, 25, 5, true, 30, 5},
        {"starts before, ends inside", 15, 10, 20, 10, false, 15, 5, true, 20, 5},
        {"covers", 15, 30, 20, 10, false, 15, 5, true, 20, 25},
    };
    for (const auto& c : cases) {
        for (bool withRemainder : {true, false}) {
            GPMRegion s(DiskRegion(c.sb, c.ss, nullptr));
            s.setHasData(true);
            s.setStoredLocationDelta(-7);
            DiskRegionRef rem = std::make_shared<DiskRegion>(1, 1, nullptr);
            EXPECT_EQ(trimRegion(s, DiskRegion(c.rb, c.rs, nullptr), withRemainder ? &rem : nullptr), c.answer) << c.name;
            EXPECT_EQ(s.base(), c.wantBase) << c.name;
            EXPECT_EQ(s.size(), c.wantSize) << c.name;
            if (!withRemainder) continue;
            ASSERT_EQ(bool(rem), c.hasRemainder) << c.name;
            if (!rem) continue;
            EXPECT_EQ(rem->base(), c.remBase) << c.name;
            EXPECT_EQ(rem->size(), c.remSize) << c.name;
            auto* g = dynamic_cast<GPMRegion*>(rem.get());
            ASSERT_TRUE(g) << "remainder of the receiver's class";
            EXPECT_TRUE(g->hasData());
            EXPECT_EQ(g->storedLocationDelta(), -7);
        }
    }
}

TEST(GPMRegion, CopiesCarryNoBytes) {
    GPMRegion r(DiskRegion(100, 2, nullptr));
    r.setHasData(true);
    r.setStoredLocationDelta(50);
    r.setData(std::make_shared<std::vector<uint8_t>>(1024, 0xAB));
    auto c = std::dynamic_pointer_cast<GPMRegion>(r.copy());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base(), 100u);
    EXPECT_EQ(c->size(), 2u);
    EXPECT_TRUE(c->hasData());
    EXPECT_EQ(c->storedLocationDelta(), 50);
    EXPECT_FALSE(c->data());
    GPMRegion plain(DiskRegion(1, 2, nullptr));
    EXPECT_FALSE(plain.hasData());
    EXPECT_EQ(plain.storedLocationDelta(), 0);
}

std::vector<std::pair<uint64_t, uint64_t>> spans(const GPMExtentList& l) {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (const auto& e : l) v.push_back({e->base(), e->size()});
    return v;
}

TEST(GPMRegion, InsertAndMergeTable) {
    using Spans = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char* name;
        Spans inserts;
        Spans want;
    } cases[] = {
        {"by size, then base", {{0, 10}, {100, 30}, {50, 10}, {200, 20}}, {{100, 30}, {200, 20}, {0, 10}, {50, 10}}},
        {"left neighbour grows", {{0, 10}, {100, 30}, {10, 40}}, {{0, 50}, {100, 30}}},
        {"right neighbour grows down", {{100, 5}, {50, 10}, {95, 5}}, {{50, 10}, {95, 10}}},
        {"touching both: one extent placed by its new size",
         {{0, 10}, {20, 10}, {100, 25}, {10, 10}},
         {{0, 30}, {100, 25}}},
        {"equal sizes keep base order after a merge", {{50, 20}, {0, 10}, {10, 10}}, {{0, 20}, {50, 20}}},
    };
    for (const auto& c : cases) {
        GPMExtentList list;
        for (auto [b, s] : c.inserts) insertAndMerge(list, std::make_shared<DiskRegion>(b, s, nullptr));
        EXPECT_EQ(spans(list), c.want) << c.name;
    }
}

TEST(GPMRegion, InsertRefusesBadExtents) {
    GPMExtentList list;
    insertAndMerge(list, std::make_shared<DiskRegion>(10, 10, nullptr));
    insertAndMerge(list, std::make_shared<DiskRegion>(40, 10, nullptr));
    auto before = spans(list);
    struct Case {
        uint64_t b, s;
        const char* message;
    } cases[] = {
        {15, 10, "Overlapping extents"}, {5, 50, "Overlapping extents"}, {19, 1, "Overlapping extents"},
        {30, 0, "Zero length extent!"},
    };
    for (const auto& c : cases) {
        try {
            insertAndMerge(list, std::make_shared<DiskRegion>(c.b, c.s, nullptr));
            ADD_FAILURE() << "accepted " << c.b << "+" << c.s;
        } catch (const HVException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(spans(list), before);
    }
}

TEST(GPMRegion, FixOrdering) {
    GPMExtentList list;
    for (auto [b, s] : {std::pair<uint64_t, uint64_t>{0, 30}, {100, 20}, {200, 10}})
        insertAndMerge(list, std::make_shared<DiskRegion>(b, s, nullptr));
    list[2]->setSize(40);  // grew: goes to the front
    fixOrderingFor(list, 2);
    EXPECT_EQ(spans(list), (std::vector<std::pair<uint64_t, uint64_t>>{{200, 40}, {0, 30}, {100, 20}}));
    fixOrderingFor(list, 1);  // already in place
    EXPECT_EQ(spans(list), (std::vector<std::pair<uint64_t, uint64_t>>{{200, 40}, {0, 30}, {100, 20}}));
    list[0]->setSize(20);  // shrank to its neighbour's size: base order decides
    fixOrderingFor(list, 0);
    EXPECT_EQ(spans(list), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 30}, {100, 20}, {200, 20}}));
}

TEST(GPMRegion, RandomInsertsKeepTheListCanonical) {
    // Disjoint pieces of a line in random order: the list always covers
    // exactly the inserted blocks, sorted, with no two extents touching.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::pair<uint64_t, uint64_t>> pieces;
        for (uint64_t b = 0; b < 400;) {
            uint64_t s = 1 + rng() % 12;
            if (rng() % 3) pieces.push_back({b, s});
            b += s;
        }
        std::shuffle(pieces.begin(), pieces.end(), rng);
        std::vector<bool> model(400, false);
        GPMExtentList list;
        for (auto [b, s] : pieces) {
            insertAndMerge(list, std::make_shared<DiskRegion>(b, s, nullptr));
            for (uint64_t i = b; i < b + s; ++i) model[i] = true;
            std::vector<bool> got(400, false);
            for (size_t i = 0; i < list.size(); ++i) {
                const auto& e = list[i];
                for (uint64_t k = e->base(); k < e->end(); ++k) got[k] = true;
                if (i) {
                    const auto& p = list[i - 1];
                    ASSERT_TRUE(p->size() > e->size() || (p->size() == e->size() && p->base() < e->base()));
                }
                for (const auto& o : list)
                    if (o != e) {
                        ASSERT_TRUE(o->end() < e->base() || o->base() > e->end()) << "touching or overlapping";
                    }
            }
            ASSERT_EQ(got, model);
        }
    }
}

// Source map: A at [1000, 1000+4000) and B at [6000, 7000); the destination
// map has A at [10000, 14000) and B where it was.
struct ExtentFixture {
    std::shared_ptr<TestPartitionMap> source = TestPartitionMap::make(20000);
    std::shared_ptr<TestPartitionMap> dest = TestPartitionMap::make(20000);
    ExtentFixture() {
        source->place(1000, 4000, {}, 1);
        source->place(6000, 1000, {}, 2);
        dest->place(10000, 4000, {}, 1);
        dest->place(6000, 1000, {}, 2);
    }
};

// A bitmap of `bits` allocation blocks of `blockBytes`, bit 0 at `offset`
// 512-byte sectors, used where `used` says.
std::shared_ptr<HVUsedBitmap> makeBitmap(uint64_t offset, uint32_t blockBytes, const std::vector<bool>& used) {
    auto bm = std::make_shared<HVUsedBitmap>();
    used_bitmap* u = bm->usedBitmap();
    u->offset = offset;
    u->sectorSize = 512;
    u->blockSize = blockBytes;
    u->length = used.size();
    u->bitmap = static_cast<uint8_t*>(std::calloc((used.size() + 7) / 8, 1));
    uint64_t freeCount = 0;
    for (size_t i = 0; i < used.size(); ++i) {
        if (used[i])
            u->bitmap[i / 8] |= uint8_t(0x80 >> (i % 8));
        else
            ++freeCount;
    }
    u->free = freeCount;
    return bm;
}

// Bits: `count` runs of (used, free) lengths.
std::vector<bool> pattern(std::initializer_list<std::pair<int, int>> runs) {
    std::vector<bool> v;
    for (auto [usedRun, freeRun] : runs) {
        v.insert(v.end(), size_t(usedRun), true);
        v.insert(v.end(), size_t(freeRun), false);
    }
    return v;
}

struct Piece {
    uint64_t base, size;
    bool data;
    bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Piece& p) {
    return o << "{" << p.base << "+" << p.size << (p.data ? " data}" : " free}");
}

// Walks a range of the source map extent by extent.
std::vector<Piece> walk(const GPMExtentSource& src, uint64_t base, uint64_t size) {
    std::vector<Piece> out;
    DiskRegion r(base, size, nullptr);
    while (r.size()) {
        GPMRegionRef e = src.getFirstSourceExtentWithin(r, true);
        if (!e || e->base() != r.base() || e->size() == 0 || e->size() > r.size()) {
            ADD_FAILURE() << "bad extent at " << r.base();
            break;
        }
        out.push_back({e->base(), e->size(), e->hasData()});
        r.removeRegionAtStartOfLength(e->size());
    }
    return out;
}

TEST(GPMRegion, SourceExtentsWithoutBitmaps) {
    ExtentFixture f;
    GPMExtentSource src(f.source.get(), f.dest.get(), {});
    EXPECT_FALSE(src.getFirstSourceExtentWithin(DiskRegion(5, 0, nullptr), true));
    // A destination range of A reaching beyond its end: one data extent up to
    // A's end, in A's old place.
    auto e = src.getFirstSourceExtentWithin(DiskRegion(10500, 9000, nullptr), false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->base(), 1500u);
    EXPECT_EQ(e->size(), 3500u);
    EXPECT_TRUE(e->hasData());
    // Free space of the source map, up to the free zone's end.
    e = src.getFirstSourceExtentWithin(DiskRegion(5200, 3000, nullptr), true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->base(), 5200u);
    EXPECT_EQ(e->size(), 800u);
    EXPECT_FALSE(e->hasData());
    // Past the last zone: the range as it is.
    GPMRegion beyond(DiskRegion(30000, 10, nullptr));
    beyond.setHasData(true);
    e = src.getFirstSourceExtentWithin(beyond, true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->base(), 30000u);
    EXPECT_EQ(e->size(), 10u);
    EXPECT_TRUE(e->hasData());
    EXPECT_EQ(walk(src, 900, 5200),
              (std::vector<Piece>{{900, 100, false}, {1000, 4000, true}, {5000, 1000, false}, {6000, 100, true}}));
}

TEST(GPMRegion, SourceExtentsFollowTheBitmap) {
    // A has 4096-byte allocation blocks (8 blocks per bit) starting 16 blocks
    // into the partition: used 5, 7 free, used 5, 8 free, used 3, 20 free, used 2.
    ExtentFixture f;
    auto bits = pattern({{5, 7}, {5, 8}, {3, 20}, {2, 0}});
    GPMExtentSource src(f.source.get(), f.dest.get(), {{1, makeBitmap(16, 4096, bits)}});
    const uint64_t a0 = 1000 + 16;
    EXPECT_EQ(walk(src, a0, 50 * 8),
              (std::vector<Piece>{{a0, 17 * 8, true},
                                  {a0 + 17 * 8, 8 * 8, false},
                                  {a0 + 25 * 8, 3 * 8, true},
                                  {a0 + 28 * 8, 20 * 8, false},
                                  {a0 + 48 * 8, 2 * 8, true}}));
    // The range before bit 0's block is data, carried up to the first free run of 8.
    auto e = src.getFirstSourceExtentWithin(DiskRegion(1000, 4000, nullptr), true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->base(), 1000u);
    EXPECT_EQ(e->end(), a0 + 17 * 8);
    EXPECT_TRUE(e->hasData());
    // Beyond the bitmap's last block: data.
    e = src.getFirstSourceExtentWithin(DiskRegion(a0 + 50 * 8, 100, nullptr), true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size(), 100u);
    EXPECT_TRUE(e->hasData());
    // Starting in the middle of a free run that began earlier: free up to its end.
    e = src.getFirstSourceExtentWithin(DiskRegion(a0 + 30 * 8 + 3, 1000, nullptr), true);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->hasData());
    EXPECT_EQ(e->end(), a0 + 48 * 8);
    // A short free run at the start of a range, following used blocks, is data.
    e = src.getFirstSourceExtentWithin(DiskRegion(a0 + 5 * 8, 1000, nullptr), true);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->hasData());
    EXPECT_EQ(e->end(), a0 + 17 * 8);
    // The same through the destination map: A's new place maps to its old one.
    e = src.getFirstSourceExtentWithin(DiskRegion(10000 + 16 + 17 * 8, 500, nullptr), false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->base(), a0 + 17 * 8);
    EXPECT_EQ(e->size(), 8u * 8);
    EXPECT_FALSE(e->hasData());
}

TEST(GPMRegion, RandomBitmapsTileRangesAndSkipOnlyFreeBlocks) {
    std::mt19937 rng(11);
    ExtentFixture f;
    for (int round = 0; round < 300; ++round) {
        const uint32_t perBit = 1u << (rng() % 4);  // 1 to 8 blocks per bit
        const uint64_t offset = rng() % 40;
        const uint64_t nbits = (4000 - offset) / perBit;
        std::vector<bool> bits(nbits);
        bool used = rng() % 2;
        for (uint64_t i = 0; i < nbits;) {
            uint64_t len = 1 + rng() % (rng() % 2 ? 6 : 30);
            for (uint64_t k = 0; k < len && i < nbits; ++k, ++i) bits[i] = used;
            used = !used;
        }
        GPMExtentSource src(f.source.get(), f.dest.get(), {{1, makeBitmap(offset, perBit * 512, bits)}});
        const uint64_t start = 1000 + rng() % 200, size = 1 + rng() % (5000 - start);
        auto pieces = walk(src, start, size);
        uint64_t at = start;
        for (const auto& p : pieces) {
            ASSERT_EQ(p.base, at);
            at += p.size;
            if (p.data) continue;
            // A skipped piece holds only free allocation blocks.
            for (uint64_t blk = p.base; blk < p.base + p.size; ++blk) {
                ASSERT_GE(blk - 1000, offset);
                ASSERT_FALSE(bits[(blk - 1000 - offset) / perBit]) << "used block skipped at " << blk;
            }
        }
        ASSERT_EQ(at, start + size);
    }
}

}  // namespace
