#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <thread>

#include "base/HVException.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/QVLog.h"
#include "shared/TestScheme.h"

namespace {

std::string exceptionName(const std::function<void()>& f) {
    try {
        f();
    } catch (const HVException& e) {
        return e.name() + ": " + e.what();
    }
    return "";
}

std::vector<std::pair<uint64_t, uint64_t>> freeExtents(PartitionMap& m) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& z : m.orderedZones())
        if (z->isFree()) out.emplace_back(z->base(), z->size());
    return out;
}

using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(PartitionMap, NewMapIsOneFreeZone) {
    auto m = TestPartitionMap::make(1000);
    EXPECT_EQ(freeExtents(*m), (Extents{{0, 1000}}));
    EXPECT_EQ(m->usableStart(), 0u);
    EXPECT_EQ(m->usableEnd(), 999u);
    EXPECT_EQ(m->usableSizeInBytes(), 1000u * 512);
    EXPECT_EQ(m->blockSize(), 512u);
    m->checkInvariants();
}

TEST(PartitionMap, FreeSpaceBookkeeping) {
    // Touching plain regions merge; a free partition stays a zone of its own.
    {
        auto m = TestPartitionMap::make(1000);
        m->removeFreeZoneAt(0, 1000);
        m->addFreeZoneAt(100, 50);
        m->addFreeZoneAt(150, 50);
        m->addFreeZoneAt(50, 50);
        EXPECT_EQ(freeExtents(*m), (Extents{{50, 150}}));
        m->addFreeZoneAt(300, 100);
        TestPartitionObj::Flags freeFlags;
        freeFlags.free = true;
        auto fp = m->place(300, 40, freeFlags);
        ASSERT_TRUE(fp);
        EXPECT_EQ(freeExtents(*m), (Extents{{50, 150}, {300, 40}, {340, 60}}));
        EXPECT_EQ(m->freeSpace(), 250u);
        m->checkInvariants();
    }
    // Overlapping additions raise, unless overlap checks are suspended.
    {
        auto m = TestPartitionMap::make(1000);
        m->removeFreeZoneAt(200, 600);
        EXPECT_EQ(freeExtents(*m), (Extents{{0, 200}, {800, 200}}));
        EXPECT_NE(exceptionName([&] { m->addFreeZoneAt(150, 100); }).find("QVZoneAlreadyFreeInPartitionMap"),
                  std::string::npos);
        EXPECT_NE(exceptionName([&] { m->addFreeZoneAt(790, 11); }).find("zonebase 790, zonesize 11"),
                  std::string::npos);
        m->setIgnoreOverlappingZones(true);
        m->addFreeZoneAt(150, 100);
        m->setIgnoreOverlappingZones(false);
        EXPECT_EQ(freeExtents(*m), (Extents{{0, 200}, {800, 200}}));
        // A piece out of the middle splits a zone; its two ends shrink it.
        m->removeFreeZoneAt(50, 10);
        m->removeFreeZoneAt(0, 10);
        m->removeFreeZoneAt(990, 10);
        EXPECT_EQ(freeExtents(*m), (Extents{{10, 40}, {60, 140}, {800, 190}}));
        EXPECT_NE(exceptionName([&] { m->removeFreeZoneAt(190, 20); }).find("QVZoneNotFreeInPartitionMap"),
                  std::string::npos);
        m->checkInvariants();
    }
    // Zero-length zones, partitions included, are removed by the merge.
    {
        auto m = TestPartitionMap::make(1000);
        auto p = m->place(100, 10);
        ASSERT_TRUE(p);
        p->setSize(0);
        m->partitionDidChange(p);
        m->mergeFreeZones();
        EXPECT_TRUE(m->partitions().empty());
        m->checkInvariants();
    }
}

TEST(PartitionMap, ZoneQueries) {
    auto m = TestPartitionMap::make(1000);
    auto a = m->place(100, 100);
    TestPartitionObj::Flags ignored;
    ignored.ignoreForMoving = true;
    auto e = m->place(200, 1, ignored);
    auto b = m->place(400, 100);
    ASSERT_TRUE(a && e && b);
    // Free: [0,100) [201,400) [500,1000)
    EXPECT_EQ(m->freeSpaceAfter(200), 199u);  // steps over the ignored partition
    EXPECT_EQ(m->freeSpaceAfter(a->end()), 199u);
    EXPECT_EQ(m->freeSpaceAfter(b->base()), 0u);
    EXPECT_EQ(m->freeSpaceBefore(100), 100u);
    EXPECT_EQ(m->freeSpaceBefore(400), 199u);
    EXPECT_EQ(m->freeSpaceBefore(450), 0u);
    EXPECT_EQ(m->partitionAt(150), a);
    EXPECT_EQ(m->partitionAt(200), e);
    EXPECT_EQ(m->partitionAt(300), nullptr);
    EXPECT_EQ(m->partitionAt(499), b);
    EXPECT_EQ(m->partitionAt(5000), nullptr);
    ASSERT_TRUE(m->freeZoneAt(250));
    EXPECT_EQ(m->freeZoneAt(250)->base(), 201u);
    EXPECT_EQ(m->freeZoneAt(150), nullptr);
    EXPECT_EQ(m->zoneStartingAt(400), b);
    EXPECT_EQ(m->zoneEndingAt(500), b);
    EXPECT_EQ(m->zoneAtOrAfter(150), a);  // overlapping zone
    EXPECT_EQ(m->zoneAtOrAfter(600)->base(), 500u);
    EXPECT_EQ(m->freeRegionAfter(*a)->base(), 201u);
    EXPECT_EQ(m->freeRegionAfter(*b)->base(), 500u);
    uint64_t base = 0, size = 0;
    ASSERT_TRUE(m->getBaseAndSizeOfLargestFreeSpace(&base, &size));
    EXPECT_EQ(base, 500u);
    ASSERT_TRUE(m->getBaseAndSizeOfFirstFreeSpace(&base, &size));
    EXPECT_EQ(base, 0u);
    ASSERT_TRUE(m->getBaseAndSizeOfLastFreeSpace(&base, &size));
    EXPECT_EQ(base, 500u);
    ASSERT_TRUE(m->getBaseAndSizeOfSpaceAt(300, &base, &size));
    EXPECT_EQ(size, 199u);
    EXPECT_EQ(m->realPartitionCount(), 3u);
    EXPECT_EQ(m->partitionPositions().at(400), b->partitionID());
    EXPECT_EQ(m->indexFromID(b->partitionID()), 2u);
    EXPECT_EQ(m->indexFromID(-77), 3u);
    EXPECT_EQ(m->partitionByIndex(3), nullptr);
}

TEST(PartitionMap, BestFreeZone) {
    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> zones;  // in list order
        uint64_t ask;
        int64_t wantBase;  // -1: none
    } cases[] = {
        {{{0, 100}, {200, 50}}, 50, 200},               // exact fit beats an earlier larger zone
        {{{0, 100}, {200, 60}, {300, 60}}, 50, 200},    // smallest larger, earliest of equals
        {{{0, 10}, {200, 20}}, 50, -1},
        {{{500, 40}, {0, 40}}, 40, 500},                // list order, not position
    };
    for (const auto& c : cases) {
        auto m = TestPartitionMap::make(1000);
        m->removeFreeZoneAt(0, 1000);
        for (auto [b, l] : c.zones) m->addFreeZoneAt(b, l);
        auto z = m->bestFreeZoneForSize(c.ask);
        EXPECT_EQ(z ? int64_t(z->base()) : -1, c.wantBase);
    }
}

TEST(PartitionMap, DeepCopyIsEqualAndSharesNothing) {
    auto m = TestPartitionMap::make(1000);
    m->place(10, 20);
    TestPartitionObj::Flags freeFlags;
    freeFlags.free = true;
    m->place(100, 50, freeFlags);
    m->place(500, 100)->setName(std::string("Data"));
    m->setRepairStateTo(1);
    m->setUsableStart(5);
    m->setTemporarilyReservedSpace(7);
    auto c = m->copy();
    EXPECT_TRUE(c->isEqual(*m));
    EXPECT_EQ(c->hash(), m->hash());
    EXPECT_EQ(c->repairState(), 1);
    EXPECT_EQ(c->usableStart(), 5u);
    EXPECT_EQ(c->temporarilyReservedSpace(), 7u);
    std::set<const DiskRegion*> mine;
    for (const auto& z : m->orderedZones()) mine.insert(z.get());
    for (const auto& z : c->orderedZones()) {
        EXPECT_FALSE(mine.count(z.get()));
        EXPECT_EQ(z->partitionMap(), c.get());
    }
    c->partitionByIndex(0)->setName(std::string("Changed"));
    EXPECT_FALSE(c->isEqual(*m));
    // Releasing a map detaches what it held.
    auto kept = c->partitionByIndex(0);
    c.reset();
    EXPECT_EQ(kept->partitionMap(), nullptr);
    EXPECT_NE(m->description().find("Free zones: ("), std::string::npos);
}

TEST(PartitionMap, InvariantsNameTheBrokenOne) {
    auto m = TestPartitionMap::make(1000);
    auto p = m->place(100, 100);
    m->checkInvariants();
    p->flags.free = true;  // became free without partitionDidChange
    EXPECT_NE(exceptionName([&] { m->checkInvariants(); }).find("FreeZones doesn't contain object"), std::string::npos);
    m->partitionDidChange(p);
    m->checkInvariants();
    p->flags.free = false;  // stopped being free without partitionDidChange
    EXPECT_NE(exceptionName([&] { m->checkInvariants(); }).find("DiskRegion count mismatch"), std::string::npos);
    m->partitionDidChange(p);
    m->checkInvariants();
}

TEST(PartitionMap, UnimplementedHooks) {
    auto m = TestPartitionMap::make(100);
    std::vector<std::string> lines;
    auto old = qv_set_log_sink([&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(m->readPartitionMapWithDiskCache(nullptr), 1);
    EXPECT_FALSE(m->writePartitionMapWithDiskCache(nullptr));
    EXPECT_FALSE(m->reorderPartition(0, 1));
    qv_set_log_sink(old);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Class TestPartitionMap needs an implementation of -readPartitionMapWithDiskCache:.\n");
    EXPECT_NE(exceptionName([&] { m->invalidateWithDiskCache(nullptr); }).find("UnimplementedMethod"),
              std::string::npos);
    EXPECT_TRUE(m->convertSchemes().empty());
    EXPECT_TRUE(m->supportsNames());
}

// A reader of a fixed layout, giving IDs through the cache as the schemes do.
std::vector<int32_t> readLayout(TestPartitionMap& m, const std::vector<std::pair<uint64_t, uint64_t>>& layout) {
    std::vector<int32_t> ids;
    for (auto [b, s] : layout) {
        int32_t id = PartitionMap::partitionIDForKey(m.keyFromBase(b, s));
        auto p = m.place(b, s, {}, id);
        EXPECT_TRUE(p);
        ids.push_back(p ? p->partitionID() : -2);
    }
    return ids;
}

TEST(PartitionMap, IDsStableOverReReads) {
    std::vector<std::pair<uint64_t, uint64_t>> layout{{34, 100}, {134, 500}, {700, 200}};
    auto first = TestPartitionMap::make(1000, 512, "/dev/idtest");
    auto second = TestPartitionMap::make(1000, 512, "/dev/idtest");
    auto other = TestPartitionMap::make(1000, 512, "/dev/idother");
    auto a = readLayout(*first, layout);
    auto b = readLayout(*second, layout);
    auto c = readLayout(*other, layout);
    EXPECT_EQ(a, b);
    for (int32_t id : c) EXPECT_EQ(std::count(a.begin(), a.end(), id), 0);

    // After a write that moved the second partition its ID is cached under
    // the new key and forgets the old one.
    PartitionMap::cachePartitionID(a[1], first->keyFromBase(1000 - 500, 500));
    auto moved = TestPartitionMap::make(1000, 512, "/dev/idtest");
    auto d = readLayout(*moved, {{34, 100}, {500, 500}});
    EXPECT_EQ(d[0], a[0]);
    EXPECT_EQ(d[1], a[1]);
    EXPECT_NE(PartitionMap::partitionIDForKey(first->keyFromBase(134, 500)), a[1]);
}

TEST(PartitionMap, IDCacheIsThreadSafe) {
    auto m = TestPartitionMap::make(10, 512, "/dev/threads");
    std::vector<std::vector<int32_t>> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (uint64_t k = 0; k < 200; ++k) seen[t].push_back(PartitionMap::partitionIDForKey(m->keyFromBase(k, 1)));
        });
    for (auto& th : threads) th.join();
    for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(std::set<int32_t>(seen[0].begin(), seen[0].end()).size(), 200u);
}

TEST(PartitionMap, FirstIDOfTheProcessIsZero) {
    // A fresh process (the death-test child re-runs this test alone).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(PartitionMap::getAndIncrementNextPartitionID() == 0 ? 0 : 1), testing::ExitedWithCode(0),
                "");
}

TEST(PartitionMap, IDCounterLimits) {
    int32_t saved = PartitionMap::setNextPartitionID(INT32_MAX - 1);
    EXPECT_EQ(PartitionMap::getAndIncrementNextPartitionID(), INT32_MAX - 1);
    EXPECT_NE(exceptionName([] { PartitionMap::getAndIncrementNextPartitionID(); }).find("nextPartID OOR"),
              std::string::npos);
    EXPECT_EQ(PartitionMap::nextPartitionID(), INT32_MAX);
    // A partition whose ID is at the limit does not wrap the counter.
    auto m = TestPartitionMap::make(100);
    PartitionMap::setNextPartitionID(5);
    ASSERT_TRUE(m->place(0, 10, {}, INT32_MAX));
    EXPECT_EQ(PartitionMap::nextPartitionID(), INT32_MAX);
    PartitionMap::setNextPartitionID(std::max(saved, 1000));
}

}  // namespace
