#include <gtest/gtest.h>

#include "base/HVException.h"
#include "shared/MapSnapshot.h"
#include "shared/model/PartitionMap.h"
#include "shared/TestScheme.h"

namespace {

using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

Extents freeExtents(PartitionMap& m) {
    Extents out;
    for (const auto& z : m.orderedZones())
        if (z->isFree()) out.emplace_back(z->base(), z->size());
    return out;
}

TestPartitionObj::Flags ignoredFlags() {
    TestPartitionObj::Flags f;
    f.ignoreForMoving = true;
    return f;
}

TEST(Editing, DestroyFreesOnlyUpToUsableEnd) {
    auto m = TestPartitionMap::make(1000);
    auto a = m->place(900, 100);
    auto b = m->place(800, 50);
    ASSERT_TRUE(a && b);
    m->setUsableEnd(949);
    EXPECT_TRUE(m->destroyPartition(m->indexFromID(a->partitionID())));
    EXPECT_EQ(freeExtents(*m), (Extents{{0, 800}, {850, 100}}));
    m->setUsableEnd(799);
    EXPECT_TRUE(m->destroyPartition(m->indexFromID(b->partitionID())));  // starts past the usable end
    EXPECT_EQ(freeExtents(*m), (Extents{{0, 800}, {850, 100}}));
    EXPECT_FALSE(m->destroyPartition(7));
    m->checkInvariants();
}

TEST(Editing, ResizeCases) {
    // Growing into a free zone of exactly the growth removes the zone.
    auto m = TestPartitionMap::make(1000);
    auto a = m->place(0, 100);
    auto b = m->place(150, 100);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(m->resizePartitionWithID(a->partitionID(), 150));
    EXPECT_EQ(freeExtents(*m), (Extents{{250, 750}}));
    // Growing by more than the free zone after it: refused, size unchanged.
    EXPECT_FALSE(m->resizePartitionWithID(a->partitionID(), 151));
    EXPECT_EQ(a->size(), 150u);
    EXPECT_FALSE(m->couldResizePartitionWithID(a->partitionID(), 151));
    // Shrinking always works and frees the tail, joining free space behind.
    EXPECT_TRUE(m->resizePartitionWithID(b->partitionID(), 40));
    EXPECT_EQ(freeExtents(*m), (Extents{{190, 810}}));
    EXPECT_TRUE(m->resizePartitionWithID(a->partitionID(), 120));
    EXPECT_EQ(freeExtents(*m), (Extents{{120, 30}, {190, 810}}));
    EXPECT_TRUE(m->couldResizePartitionWithID(a->partitionID(), 150));
    EXPECT_TRUE(m->resizePartitionWithID(a->partitionID(), 120));  // same length
    EXPECT_FALSE(m->resizePartitionWithID(-5, 10));
    EXPECT_FALSE(m->resizePartitionWithID(a->partitionID(), 0));
    m->checkInvariants();

    // The neighbour ignored for moving slides up; the space comes from behind it.
    auto n = TestPartitionMap::make(1000);
    auto p = n->place(0, 100);
    auto e = n->place(100, 1, ignoredFlags());
    ASSERT_TRUE(p && e);
    EXPECT_TRUE(n->resizePartitionWithID(p->partitionID(), 130));
    EXPECT_EQ(e->base(), 130u);
    EXPECT_EQ(freeExtents(*n), (Extents{{131, 869}}));
    n->checkInvariants();
}

TEST(Editing, MoveCases) {
    // Onto space that only its own departure frees.
    auto m = TestPartitionMap::make(300);
    auto a = m->place(0, 100);
    auto p = m->place(100, 100);
    auto b = m->place(210, 90);
    ASSERT_TRUE(a && p && b);
    EXPECT_TRUE(m->couldMovePartitionWithID(p->partitionID(), 110));
    EXPECT_TRUE(m->movePartitionWithID(p->partitionID(), 110));
    EXPECT_EQ(p->base(), 110u);
    EXPECT_EQ(m->indexFromID(p->partitionID()), 1u);  // keeps its index
    EXPECT_EQ(freeExtents(*m), (Extents{{100, 10}}));
    EXPECT_TRUE(m->couldMovePartitionWithID(p->partitionID(), 100));
    EXPECT_FALSE(m->couldMovePartitionWithID(p->partitionID(), 111));
    EXPECT_FALSE(m->movePartitionWithID(p->partitionID(), 111));
    EXPECT_FALSE(m->couldMovePartitionWithID(p->partitionID(), UINT64_MAX - 10));
    EXPECT_FALSE(m->movePartitionWithID(p->partitionID(), UINT64_MAX - 10));
    EXPECT_TRUE(m->resizeAndMovePartitionWithID(p->partitionID(), 50, 100));
    EXPECT_EQ(p->base(), 100u);
    EXPECT_EQ(p->size(), 50u);
    m->checkInvariants();

    // Reserved end blocks that do not fit refuse the placement.
    auto r = TestPartitionMap::make(200);
    TestPartitionObj::Flags reserve;
    reserve.reserveAtEnd = 10;
    EXPECT_FALSE(r->place(100, 95, reserve));
    EXPECT_TRUE(r->place(100, 90, reserve));
    EXPECT_EQ(freeExtents(*r), (Extents{{0, 100}, {190, 10}}));
    r->setIgnoreReservedSpaces(true);
    auto s = TestPartitionMap::make(200);
    s->setIgnoreReservedSpaces(true);
    EXPECT_TRUE(s->place(100, 100, reserve));
}

TEST(Editing, ReserveRenumbersTheResident) {
    auto m = TestPartitionMap::make(1000);
    auto resident = m->place(0, 100, {}, 3);
    ASSERT_TRUE(resident);
    int32_t counter = PartitionMap::nextPartitionID();
    ASSERT_GT(counter, 3);
    auto incoming = m->place(200, 100, {}, 3);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->partitionID(), 3);
    EXPECT_EQ(resident->partitionID(), counter);
    // An ID at or above the counter moves the counter past it.
    int32_t high = PartitionMap::nextPartitionID() + 50;
    ASSERT_TRUE(m->place(400, 10, {}, high));
    EXPECT_EQ(PartitionMap::nextPartitionID(), high + 1);
}

TEST(Editing, MoveManyDropsIgnoredPartitions) {
    auto m = TestPartitionMap::make(1000);
    auto a = m->place(0, 100);
    auto e = m->place(100, 1, ignoredFlags());
    auto b = m->place(300, 100);
    ASSERT_TRUE(a && e && b);
    EXPECT_TRUE(m->movePartitions({}));
    ASSERT_EQ(m->partitions().size(), 2u);
    EXPECT_EQ(m->partitions()[0], a);
    EXPECT_EQ(m->partitions()[1], b);
    EXPECT_EQ(freeExtents(*m), (Extents{{100, 200}, {400, 600}}));

    PartitionMoves moves;
    moves.bases[a->partitionID()] = 500;
    moves.bases[b->partitionID()] = 0;
    moves.ignoreReservedSpaces = true;
    EXPECT_TRUE(m->movePartitions(moves));
    EXPECT_EQ(a->base(), 500u);
    EXPECT_EQ(b->base(), 0u);
    EXPECT_TRUE(m->ignoreReservedSpaces());
    m->checkInvariants();

    auto s = TestPartitionMap::make(1000);
    auto x = s->place(0, 100);
    s->place(300, 100, ignoredFlags());
    s->stripPartitionsIgnoredWhenMoving();
    EXPECT_EQ(s->partitions().size(), 1u);
    EXPECT_EQ(freeExtents(*s), (Extents{{100, 900}}));
    (void)x;
}

TEST(Editing, CreateRenameChangeTypeAndQuestions) {
    auto m = TestPartitionMap::make(1000);
    EXPECT_TRUE(m->couldCreatePartitionOfType("Test_Data", 100, 900));
    EXPECT_FALSE(m->couldCreatePartitionOfType("Test_Data", 100, 901));
    EXPECT_FALSE(m->couldCreatePartitionOfType("Unsupported", 100, 10));
    EXPECT_FALSE(m->couldCreatePartitionOfType("Test_Data", 100, 0));
    auto p = m->createPartitionOfType("Test_Data", 100, 200, std::string("One"), -1, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->partitionMap(), m.get());
    EXPECT_FALSE(m->couldCreatePartitionOfType("Test_Data", 150, 10));
    EXPECT_FALSE(m->createPartitionOfType("Test_Data", 150, 10, std::nullopt, -1, {}));
    EXPECT_FALSE(m->createPartitionOfType("Test_Data", 500, 0, std::nullopt, -1, {}));
    EXPECT_FALSE(m->createPartitionOfType("Test_Data", UINT64_MAX - 5, 10, std::nullopt, -1, {}));

    MapSnapshot before(*m);
    try {
        m->createPartitionOfType("Test_Data", 500, 10, std::nullopt, p->partitionID(), {});
        FAIL() << "a conflicting ID must raise";
    } catch (const HVException& e) {
        EXPECT_NE(std::string(e.what()).find("Conflicting partition"), std::string::npos);
    }
    EXPECT_EQ(MapSnapshot(*m), before);

    EXPECT_TRUE(m->renamePartition(p->partitionID(), "Two"));
    EXPECT_EQ(p->name(), "Two");
    EXPECT_FALSE(m->renamePartition(-9, "x"));
    EXPECT_FALSE(m->changeTypeOfPartition(p->partitionID(), "Unsupported"));
    EXPECT_TRUE(m->changeTypeOfPartition(p->partitionID(), "Other"));
    EXPECT_EQ(p->type(), "Other");
    EXPECT_TRUE(m->couldDestroyPartitionWithID(p->partitionID()));
    EXPECT_FALSE(m->couldDestroyPartitionWithID(-9));

    auto full = std::make_shared<TestPartitionMap>(std::make_shared<TestDevice>(1000 * 512), 512, 1);
    full->addFreeZoneAt(0, 1000);
    EXPECT_TRUE(full->createPartitionOfType("Test_Data", 0, 10, std::nullopt, -1, {}));
    EXPECT_FALSE(full->createPartitionOfType("Test_Data", 10, 10, std::nullopt, -1, {}));
}

// Every refused edit leaves the caller's map as it was, even where the edit
// had already changed it before it failed.
TEST(Editing, RefusalsLeaveTheMapUnchanged) {
    auto build = [] {
        auto m = TestPartitionMap::make(1000);
        m->place(0, 100);
        m->place(100, 1, ignoredFlags());
        m->place(200, 100);
        m->place(400, 100);
        m->place(600, 50);
        return m;
    };
    struct Case {
        const char* what;
        std::function<bool(TestPartitionMap&)> edit;
    } cases[] = {
        {"move onto another partition", [](TestPartitionMap& m) { return m.movePartitionWithID(m.IDFromIndex(2), 380); }},
        {"move past the disk", [](TestPartitionMap& m) { return m.movePartitionWithID(m.IDFromIndex(2), 950); }},
        {"grow into a partition", [](TestPartitionMap& m) { return m.resizePartitionWithID(m.IDFromIndex(2), 250); }},
        {"grow past the slid neighbour", [](TestPartitionMap& m) { return m.resizePartitionWithID(m.IDFromIndex(0), 201); }},
        {"move many, second collides",
         [](TestPartitionMap& m) {
             PartitionMoves mv;
             mv.bases[m.IDFromIndex(0)] = 700;
             mv.bases[m.IDFromIndex(2)] = 720;
             mv.ignoreReservedSpaces = true;
             return m.movePartitions(mv);
         }},
        {"resize then move fails",
         [](TestPartitionMap& m) { return m.resizeAndMovePartitionWithID(m.IDFromIndex(3), 50, 560); }},
        {"move then resize fails",
         [](TestPartitionMap& m) { return m.resizeAndMovePartitionWithID(m.IDFromIndex(3), 400, 700); }},
        {"create over a partition",
         [](TestPartitionMap& m) { return bool(m.createPartitionOfType("Test_Data", 250, 10, std::nullopt, -1, {})); }},
        {"rename missing", [](TestPartitionMap& m) { return m.renamePartition(12345, "x"); }},
    };
    for (const auto& c : cases) {
        auto m = build();
        MapSnapshot before(*m);
        EXPECT_FALSE(c.edit(*m)) << c.what;
        EXPECT_EQ(MapSnapshot(*m), before) << c.what;
        m->checkInvariants();
    }
}

}  // namespace
