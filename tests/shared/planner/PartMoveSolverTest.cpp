// Table tests of the move planner's record building, greedy placement,
// spacing rule, search limits and failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "shared/planner/PlannerFixture.h"

namespace {

using Moves = PartMoveSolver::Moves;

struct Outcome {
    bool ok = false;
    std::optional<Moves> moves;
    PartMoveSolver::Report report;
};

Outcome plan(const PlanMap& before, const PlanMap& after, solver_limits limits = {}, bool fast = false) {
    Outcome r;
    r.ok = PartMoveSolver::computeMoves(before, after, fast, &r.moves, limits, &r.report);
    return r;
}

TEST(PartMoveSolver, EverythingInPlaceNeedsNoMoves) {
    // Gaps everywhere: the greedy packing moves all of them to the front and
    // the first passes put them back.
    std::vector<PartSpec> parts = {{1, 100, 50}, {2, 300, 80}, {3, 700, 20, false, false, 8}};
    auto before = planMap(2000, 0, 2000, false, parts);
    auto after = planMap(2000, 0, 2000, false, parts);
    Outcome r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.moves);
    EXPECT_TRUE(r.moves->empty());
    EXPECT_TRUE(r.report.finished);
    EXPECT_GE(r.report.passes, 1u);
    EXPECT_EQ(r.report.cost, 0u);

    // Stopped at the first level: the greedy packing stands.
    r = plan(*before, *after, {std::chrono::seconds(5), 1});
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.report.finished);
    EXPECT_EQ(*r.moves, (Moves{{1, 0}, {2, 50}, {3, 130}}));
}

TEST(PartMoveSolver, FixedPartitionNearTheUsableStartMovesTheStart) {
    // P lies in front of a system partition F. Within 100 blocks of the usable
    // start F is no region: the usable start moves past it and P must follow.
    struct Case {
        uint64_t fixedBase;
        Moves want;
    } cases[] = {
        {50, {{2, 150}}},
        {99, {{2, 199}}},
        {100, {}},
        {120, {}},
    };
    for (const auto& c : cases) {
        std::vector<PartSpec> parts = {{1, c.fixedBase, 100, true, true}, {2, 10, 40}};
        auto before = planMap(2000, 0, 2000, false, parts);
        auto after = planMap(2000, 0, 2000, false, {parts[0]});
        Outcome r = plan(*before, *after);
        ASSERT_TRUE(r.ok) << c.fixedBase;
        EXPECT_EQ(*r.moves, c.want) << c.fixedBase;
    }
}

TEST(PartMoveSolver, NestedFixedRegionsBecomeOne) {
    // Either order, in the after map alone or in both maps: one region covers
    // both, planning succeeds, and a new partition stays clear of it.
    struct Case {
        bool outerFirst;
        bool inBefore;
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto& c : cases) {
        PartSpec outer{1, 150, 250, true, true}, inner{2, 200, 100, true, true};
        std::vector<PartSpec> fixed = c.outerFirst ? std::vector<PartSpec>{outer, inner}
                                                   : std::vector<PartSpec>{inner, outer};
        std::vector<PartSpec> afterParts = fixed;
        afterParts.push_back({3, 120, 100});  // new, overlapping the fixed space
        auto before = planMap(2000, 0, 2000, false, c.inBefore ? fixed : std::vector<PartSpec>{});
        auto after = planMap(2000, 0, 2000, false, afterParts);
        Outcome r = plan(*before, *after);
        ASSERT_TRUE(r.ok) << c.outerFirst << c.inBefore;
        ASSERT_EQ(r.moves->count(3), 1u);
        uint64_t b = r.moves->at(3);
        EXPECT_TRUE(b + 100 <= 150 || b >= 400) << b;
        EXPECT_EQ(r.moves->count(1) + r.moves->count(2), 0u);
    }
}

TEST(PartMoveSolver, NewPartitions) {
    // A new partition in free space keeps its place (no entry); one laid over
    // a big partition is the cheaper one to move and gets a base.
    auto before = planMap(4000, 0, 4000, false, {{1, 0, 300}});
    auto after = planMap(4000, 0, 4000, false, {{1, 0, 300}, {2, 500, 100}});
    Outcome r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.moves->empty());

    after = planMap(4000, 0, 4000, false, {{1, 0, 300}, {2, 200, 100}});
    r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.moves->size(), 1u);
    EXPECT_GE(r.moves->at(2), 300u);

    // Temporary, ignored and free partitions of the after map are no regions.
    after = planMap(4000, 0, 4000, false,
                    {{1, 0, 300}, {2, 100, 100, false, false, 0, {}, true}, {3, 100, 50, false, false, 0, {}, false, true}});
    r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.moves->empty());
}

TEST(PartMoveSolver, GrownPartitionPushesTheCheaperNeighbour) {
    // 1 grows over 2; 2 (cheap: little data) moves out of the way, into the
    // free space behind 3. Reserved blocks at the end count as part of a region.
    std::vector<PartSpec> b = {{1, 0, 100}, {2, 100, 100, false, false, 0, 10}, {3, 200, 100}};
    std::vector<PartSpec> a = {{1, 0, 150}, {2, 100, 100, false, false, 0, 10}, {3, 200, 100, false, false, 4}};
    auto before = planMap(1000, 0, 1000, false, b);
    auto after = planMap(1000, 0, 1000, false, a);
    Outcome r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(*r.moves, (Moves{{2, 304}}));

    // The after map moved 2 by itself (a manual move): the answer keeps that
    // offset in before-map blocks.
    a[1].base = 600;
    after = planMap(1000, 0, 1000, false, a);
    r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.moves->empty());
}

TEST(PartMoveSolver, PCSpacingFromTheFourthPartition) {
    // Six partitions back to back on a PC-like map: from the fourth on (in
    // disk order) each starts at least one block after its predecessor. The
    // cheapest way moves two of them.
    std::vector<PartSpec> parts;
    for (int i = 0; i < 6; ++i) parts.push_back({i + 1, uint64_t(i) * 100, 100});
    for (bool afterPC : {true, false}) {
        auto before = planMap(2000, 0, 2000, true, parts);
        auto after = planMap(2000, 0, 2000, afterPC, parts);
        Outcome r = plan(*before, *after);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.report.cost, 200u);
        std::vector<std::pair<uint64_t, int>> layout;
        for (const auto& p : parts) layout.push_back({r.moves->count(p.id) ? r.moves->at(p.id) : p.base, p.id});
        std::sort(layout.begin(), layout.end());
        for (size_t i = 3; i < layout.size(); ++i) EXPECT_GE(layout[i].first, layout[i - 1].first + 101) << i;
    }

    // Four partitions: the rule does not apply.
    parts.resize(4);
    auto before = planMap(2000, 0, 2000, true, parts);
    auto after = planMap(2000, 0, 2000, true, parts);
    Outcome r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.moves->empty());
}

TEST(PartMoveSolver, PCSpacingMovesACheapPartitionOutOfTheWay) {
    // 4 lies right behind 3, which cannot move, and would be the fourth
    // partition: spaced, it would copy 152 blocks. Moving the cheap 2 behind
    // the others makes 4 the third, and costs 18.
    std::vector<PartSpec> parts = {{1, 73, 81},
                                   {2, 198, 61, false, false, 0, 18},
                                   {3, 259, 93, false, true},
                                   {4, 352, 152},
                                   {5, 512, 85}};
    auto before = planMap(1100, 37, 1012, false, parts);
    auto after = planMap(1100, 37, 1012, true, parts);
    Outcome r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.report.cost, 18u);
    ASSERT_EQ(r.moves->size(), 1u);
    EXPECT_GE(r.moves->at(2), 598u);
}

TEST(PartMoveSolver, PartitionThatCannotMoveIsNeverMoved) {
    // The spacing rule would push the fifth partition, which cannot move:
    // the fourth and the sixth move out of the way instead.
    std::vector<PartSpec> parts;
    for (int i = 0; i < 6; ++i) parts.push_back({i + 1, uint64_t(i) * 100, 100});
    parts[4].immovable = true;
    auto before = planMap(2000, 0, 2000, true, parts);
    auto after = planMap(2000, 0, 2000, true, parts);
    Outcome r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.report.finished);
    EXPECT_EQ(r.report.cost, 200u);
    EXPECT_EQ(r.moves->count(5), 0u);
    EXPECT_EQ(r.moves->size(), 2u);

    // With room in front of it, the others are spaced around it.
    parts[4].base = 410;
    parts[5].base = 510;
    before = planMap(2000, 0, 2000, true, parts);
    after = planMap(2000, 0, 2000, true, parts);
    r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(*r.moves, (Moves{{4, 301}, {6, 511}}));

    // 1 grows over 2, which cannot move: the packing cannot get past 2, the
    // exact search puts 1 behind it.
    before = planMap(1000, 0, 1000, false, {{1, 0, 200}, {2, 250, 50, false, true}});
    after = planMap(1000, 0, 1000, false, {{1, 0, 300}, {2, 250, 50, false, true}});
    r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.report.finished);
    EXPECT_EQ(*r.moves, (Moves{{1, 300}}));
}

TEST(PartMoveSolver, Failures) {
    struct Case {
        const char* name;
        std::vector<PartSpec> before, after;
        bool pc;
        const char* line;  // expected log line, or "" for none
        uint64_t afterStart = 0;
    } cases[] = {
        // Grown beyond the disk: nothing fits.
        {"too big", {{1, 0, 600}, {2, 600, 300}}, {{1, 0, 800}, {2, 600, 300}}, false, "Cannot fit partitions on disk (1)"},
        // A partition that cannot move lies where the packing must go on,
        // and there is no room behind it either.
        {"pinned", {{1, 0, 200}, {2, 250, 50, false, true}}, {{1, 0, 800}, {2, 250, 50, false, true}}, false,
         "Cannot fit partitions on disk (2)"},
        // A system partition across the after map's usable start.
        {"fixed", {{1, 150, 150, true, true}}, {{1, 150, 150, true, true}}, false, "", 200},
        // A partition that shrinks across the move in front of one that must be spaced.
        {"shrinks",
         {{1, 0, 100}, {2, 100, 100}, {3, 200, 100}, {4, 300, 100}, {5, 400, 100}, {6, 500, 100}},
         {{1, 0, 100}, {2, 100, 100}, {3, 200, 50}, {4, 250, 100}, {5, 352, 100}, {6, 454, 100}},
         true,
         "lastr->sizeBeforeMove <= lastr->size"},
    };
    for (const auto& c : cases) {
        auto before = planMap(1000, 0, 1000, c.pc, c.before);
        auto after = planMap(1000, c.afterStart, 1000, c.pc, c.after);
        ASSERT_TRUE(before && after) << c.name;
        LogCapture log;
        std::optional<Moves> moves = Moves{{9, 9}};
        EXPECT_FALSE(PartMoveSolver::computeMovesForMapBefore(*before, *after, false, &moves)) << c.name;
        EXPECT_FALSE(moves) << c.name;
        if (*c.line)
            EXPECT_TRUE(log.contains(c.line)) << c.name;
        else
            EXPECT_TRUE(log.lines.empty()) << c.name;
    }
}

TEST(PartMoveSolver, UsableRangesOfBothMaps) {
    // The maps' usable ranges differ: a partition that moves must lie inside
    // both.
    auto before = planMap(1000, 34, 966, false, {{1, 40, 100}, {2, 140, 100, false, false, 0, 50}});
    auto after = planMap(1000, 0, 1000, false, {{1, 0, 150}, {2, 140, 100, false, false, 0, 50}});
    Outcome r = plan(*before, *after);
    ASSERT_TRUE(r.ok);
    // 1 starts 40 blocks earlier in the after map; its data stays at 40.
    ASSERT_EQ(r.moves->size(), 1u);
    EXPECT_EQ(r.moves->count(2), 1u);
    EXPECT_GE(r.moves->at(2), 150u);
    EXPECT_LE(r.moves->at(2) + 100, 966u);
}

TEST(PartMoveSolver, LimitsStopAtTheLastAdoptedPass) {
    // Ten partitions spread out: the greedy packing moves them all and each
    // pass brings some back. Whatever the node limit, the answer is the plan
    // of an adopted pass or of the exact stage: never worse than a smaller
    // limit's, the full plan once the search finishes.
    std::vector<PartSpec> parts;
    for (int i = 0; i < 10; ++i) parts.push_back({i + 1, 50 + uint64_t(i) * 170, 100 + uint64_t(i) * 5});
    auto before = planMap(4000, 0, 4000, false, parts);
    auto after = planMap(4000, 0, 4000, false, parts);
    Outcome full = plan(*before, *after);
    ASSERT_TRUE(full.ok && full.report.finished);
    ASSERT_TRUE(full.moves->empty());
    uint64_t lastCost = UINT64_MAX;
    uint32_t lastPasses = 0;
    const uint64_t step = std::max<uint64_t>(1, full.report.nodes / 300);
    for (uint64_t limit = 1; limit <= full.report.nodes + 1; limit += step) {
        Outcome r = plan(*before, *after, {std::chrono::seconds(5), limit});
        ASSERT_TRUE(r.ok) << limit;
        EXPECT_LE(r.report.cost, lastCost) << limit;
        EXPECT_GE(r.report.passes, lastPasses) << limit;
        lastCost = r.report.cost;
        lastPasses = r.report.passes;
        if (r.report.finished) {
            EXPECT_EQ(r.report.cost, 0u);
            EXPECT_TRUE(r.moves->empty());
        }
    }
    EXPECT_EQ(lastCost, 0u);

    // A zero time budget stops the search at its first clock check.
    Outcome r = plan(*before, *after, {std::chrono::nanoseconds(0), 0});
    ASSERT_TRUE(r.ok);
    if (full.report.nodes >= 64) {
        EXPECT_FALSE(r.report.finished);
        EXPECT_LE(r.report.nodes, 64u);
    }
}

TEST(PartMoveSolver, DeepSearchOnALargePCLayout) {
    // 64 partitions, every fourth grown over its neighbour, stopped by the
    // node limit deep inside a pass, or inside the exact stage after the
    // passes' share: the undo log grows as needed and the answer is a sound
    // plan that keeps the spacing.
    std::vector<PartSpec> b, a;
    uint64_t cursor = 64;
    for (int i = 0; i < 64; ++i) {
        uint64_t size = 1000 + uint64_t(i * 37 % 11) * 300;
        b.push_back({i + 1, cursor, size});
        cursor += size + (i % 3 ? 0 : 200);
    }
    a = b;
    for (size_t i = 0; i < a.size(); i += 4) a[i].size += a[i].size / 2;
    const uint64_t blocks = cursor * 2;
    auto before = planMap(blocks, 63, blocks, true, b);
    auto after = planMap(blocks, 63, blocks, true, a);
    for (uint64_t limit : {uint64_t(10000), kPassNodes + 5000}) {
        Outcome r = plan(*before, *after, {std::chrono::seconds(60), limit});
        ASSERT_TRUE(r.ok) << limit;
        EXPECT_FALSE(r.report.finished) << limit;
        EXPECT_EQ(r.report.nodes, limit);
        std::vector<std::pair<uint64_t, uint64_t>> layout;
        for (const auto& p : a) layout.push_back({r.moves->count(p.id) ? r.moves->at(p.id) : p.base, p.size});
        std::sort(layout.begin(), layout.end());
        for (size_t i = 1; i < layout.size(); ++i)
            ASSERT_GE(layout[i].first, layout[i - 1].first + layout[i - 1].second + (i >= 3 ? 1 : 0)) << i;
        EXPECT_LE(layout.back().first + layout.back().second, blocks);
    }
}

TEST(PartMoveSolver, ExactStageBeatsThePasses) {
    // Five partitions on a PC map, the first four back to back: the fourth
    // must be spaced. The passes move the fourth (cost 136); the cheapest
    // plan moves the third (cost 7) behind it, so that the fourth becomes
    // the third and the new partition the fourth.
    std::vector<PartSpec> b = {{1, 3, 63, false, true}, {2, 80, 134}, {3, 214, 49, false, false, 0, 7}, {4, 263, 136}};
    std::vector<PartSpec> a = b;
    a.push_back({5, 755, 104});
    auto before = planMap(1220, 0, 1220, true, b);
    auto after = planMap(1220, 0, 1220, true, a);
    Outcome full = plan(*before, *after);
    ASSERT_TRUE(full.ok);
    EXPECT_TRUE(full.report.finished);
    EXPECT_EQ(full.report.passesCost, 136u);
    EXPECT_EQ(full.report.cost, 7u);
    ASSERT_EQ(full.moves->size(), 1u);
    EXPECT_GE(full.moves->at(3), 400u);

    // Under any node limit the answer is sound, and no dearer than under a
    // smaller one; finished means cheapest.
    uint64_t lastCost = UINT64_MAX;
    for (uint64_t limit = 1; limit <= full.report.nodes + 1; ++limit) {
        Outcome r = plan(*before, *after, {std::chrono::seconds(5), limit});
        ASSERT_TRUE(r.ok) << limit;
        EXPECT_LE(r.report.cost, lastCost) << limit;
        lastCost = r.report.cost;
        if (r.report.finished) {
            EXPECT_EQ(r.report.cost, 7u) << limit;
        }
        std::vector<std::pair<uint64_t, uint64_t>> layout;
        for (const auto& p : a) layout.push_back({r.moves->count(p.id) ? r.moves->at(p.id) : p.base, p.size});
        EXPECT_EQ(r.moves->count(1), 0u) << limit;
        std::sort(layout.begin(), layout.end());
        for (size_t i = 1; i < layout.size(); ++i)
            ASSERT_GE(layout[i].first, layout[i - 1].first + layout[i - 1].second + (i >= 3 ? 1 : 0)) << limit;
    }
    EXPECT_EQ(lastCost, 7u);
}

TEST(PartMoveSolver, FastMoveCost) {
    // 1 grows over 2. Without fast move 1 is the cheaper one to move; with
    // it, 2 is nearly empty and moves instead.
    std::vector<PartSpec> b = {{1, 0, 100}, {2, 100, 400}, {3, 500, 60}};
    std::vector<PartSpec> a = {{1, 0, 160}, {2, 100, 400}, {3, 500, 60}};
    auto before = planMap(2000, 0, 2000, false, b);
    for (auto& p : before->partitions())
        if (p->partitionID() == 2) std::static_pointer_cast<PlanPartition>(p)->fastCost = 10;
    auto after = planMap(2000, 0, 2000, false, a);
    Outcome slow = plan(*before, *after, {}, false);
    Outcome fast = plan(*before, *after, {}, true);
    ASSERT_TRUE(slow.ok && fast.ok);
    ASSERT_EQ(slow.moves->size(), 1u);
    EXPECT_GE(slow.moves->at(1), 560u);
    EXPECT_EQ(slow.report.cost, 100u);
    ASSERT_EQ(fast.moves->size(), 1u);
    EXPECT_GE(fast.moves->at(2), 560u);
    EXPECT_EQ(fast.report.cost, 10u);
}

}  // namespace

namespace {

Outcome planOn(const PlanMap& before, const PlanMap& after, const PartMoveSolver::Placement& placement,
               solver_limits limits = {}) {
    Outcome r;
    r.ok = PartMoveSolver::computeMoves(before, after, false, &r.moves, limits, &r.report, &placement);
    return r;
}

}  // namespace

// A partition the planner moves goes to the lowest position behind its
// predecessor that is not below the floor and lies on the grain; one that
// stays keeps its own, even off the grain.
TEST(PartMoveSolver, PlannedPositionsKeepTheFloorAndTheGrain) {
    // A grows over the cheap B, which moves; 34 to 2047 is free.
    auto before = planMap(10000, 34, 10000, false, {{1, 2048, 1000}, {2, 3048, 100, false, false, 0, 1}, {3, 5003, 50}});
    auto after = planMap(10000, 34, 10000, false, {{1, 2048, 1100}, {2, 3048, 100, false, false, 0, 1}, {3, 5003, 50}});
    struct Row {
        int64_t floor, grain;
        uint64_t base;
    };
    for (const Row& r : std::vector<Row>{{0, 1, 34}, {2048, 1, 3148}, {2048, 8, 3152}, {2048, 2048, 4096}, {40, 8, 40}}) {
        SCOPED_TRACE(testing::Message() << "floor " << r.floor << " grain " << r.grain);
        PartMoveSolver::Placement placement;
        placement.grid = {r.floor, r.grain};
        Outcome o = planOn(*before, *after, placement);
        ASSERT_TRUE(o.ok);
        ASSERT_TRUE(o.moves);
        EXPECT_EQ(*o.moves, (Moves{{2, r.base}})) << "partition 3 at 5003 stays where it is";
        EXPECT_TRUE(o.report.finished);
    }

    // The planner's tie: the grown B or the C it covers moves; whichever it
    // is slides to the first 1 MiB behind D, leaving no hole.
    const std::vector<PartSpec> g1 = {{1, 2048, 8192}, {2, 10240, 8192}, {3, 18432, 8192}, {4, 26624, 8192}};
    std::vector<PartSpec> grown = g1;
    grown[1].size = 16384;
    auto b1 = planMap(131072, 34, 131039, false, g1), a1 = planMap(131072, 34, 131039, false, grown);
    PartMoveSolver::Placement mib;
    mib.grid = PartMoveSolver::placementForMap(*b1);
    EXPECT_EQ(mib.grid.floor, 2048);
    EXPECT_EQ(mib.grid.grain, 2048);
    Outcome o = planOn(*b1, *a1, mib);
    ASSERT_TRUE(o.ok && o.moves);
    ASSERT_EQ(o.moves->size(), 1u);
    EXPECT_EQ(o.moves->begin()->second, 34816u);

    // The grid of a disk as read: 1 MiB only when every start is on it; the
    // floor is the lowest start when below 2048.
    struct Read {
        std::vector<PartSpec> parts;
        int64_t floor, grain;
    };
    for (const Read& r : std::vector<Read>{{{{1, 2048, 100}, {2, 4096, 100}}, 2048, 2048},
                                           {{{1, 34, 100}, {2, 4096, 100}}, 34, 8},
                                           {{{1, 2048, 100}, {2, 4100, 100}}, 2048, 8},
                                           {{{1, 63, 100}, {2, 4096, 100, true, true}}, 63, 8},
                                           {{}, 2048, 2048}}) {
        auto m = planMap(20000, 34, 20000, false, r.parts);
        const solver_placement g = PartMoveSolver::placementForMap(*m);
        EXPECT_EQ(g.floor, r.floor);
        EXPECT_EQ(g.grain, r.grain);
    }
}

// A pinned partition (the user's manual move) stays at its place in the after
// map: others make room, or there is no layout, with a reason.
TEST(PartMoveSolver, PinnedPartitionsStayOrThereIsNoLayout) {
    // B was moved by hand onto C: C must make room.
    PartMoveSolver::Placement placement;
    placement.pinned = {2};
    auto moved = planMap(4000, 0, 4000, false, {{1, 0, 100}, {2, 250, 100}, {3, 300, 100}});
    Outcome o = planOn(*moved, *moved, placement);
    ASSERT_TRUE(o.ok && o.moves);
    EXPECT_EQ(o.moves->count(2), 0u);
    EXPECT_EQ(o.moves->count(3), 1u);
    // A full disk: nowhere for C (or A) to go.
    auto full = planMap(420, 0, 420, false, {{1, 0, 150}, {2, 250, 100}, {3, 300, 120}});
    o = planOn(*full, *full, placement);
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.report.reason.empty());
}

// The same layout asked again is answered from memory; the exact stage stops
// once it has gone its staleness without improving, still with a sound plan.
TEST(PartMoveSolver, RememberedPlansAndAStaleExactStage) {
    std::vector<PartSpec> b, a;
    uint64_t cursor = 100;
    for (int i = 0; i < 14; ++i) {
        const uint64_t size = 200 + uint64_t(i * 37 % 150);
        b.push_back({i + 1, cursor, size});
        cursor += size + (i % 3 ? 1 : 40);
    }
    a = b;
    for (size_t i = 0; i < a.size(); i += 3) a[i].size += 120;
    auto before = planMap(cursor + 900, 0, cursor + 900, true, b);
    auto after = planMap(cursor + 900, 0, cursor + 900, true, a);
    const solver_limits unbounded{std::chrono::seconds(60), 0};
    PartMoveSolver::forgetRememberedPlans();
    Outcome first = plan(*before, *after, unbounded);
    Outcome again = plan(*before, *after, unbounded);
    ASSERT_TRUE(first.ok && again.ok);
    EXPECT_FALSE(first.report.remembered);
    EXPECT_TRUE(again.report.remembered);
    EXPECT_EQ(*again.moves, *first.moves);
    EXPECT_EQ(again.report.cost, first.report.cost);

    solver_limits stale = unbounded;
    stale.staleness = std::chrono::nanoseconds(1);
    Outcome quick = plan(*before, *after, stale);
    ASSERT_TRUE(quick.ok && quick.moves);
    EXPECT_FALSE(quick.report.remembered);
    if (first.report.nodes > first.report.passes + 200) {
        EXPECT_FALSE(quick.report.finished);
        EXPECT_LT(quick.report.nodes, first.report.nodes);
    }
    EXPECT_GE(quick.report.cost, first.report.cost);
}
