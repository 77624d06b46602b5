// Thousands of random small layouts, GPT-like and PC-like, with system
// (fixed) partitions, partitions that cannot move, reserved blocks at the end,
// differing usable ranges, grown, manually moved, removed and new
// partitions, and a placement grid (a lowest block and a grain for the
// positions the planner chooses). Every plan is checked for validity, and its
// cost against an exhaustive search over all disk orders: a search that ends
// within its limits must answer the optimum, or no layout when there is none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <tuple>

#include "shared/planner/PlannerFixture.h"

namespace {

constexpr int64_t kNone = INT64_MIN;

struct Rec {
    int32_t id = 0;
    int64_t desired = 0;
    int64_t bbm = kNone;  // base in the before map
    uint64_t size = 0, sbm = 0, cost = 0;
    bool fixed = false, pinned = false;
};

struct Layout {
    int64_t bs, be, as, ae;  // usable ranges, ends exclusive
    bool beforePC, afterPC;
    std::vector<Rec> recs;
    std::vector<PartSpec> before, after;
    uint64_t blocks;
    int64_t floor = 0, grain = 1;  // where planned positions may lie
};

// The records as the planner's rules define them, built independently.
std::vector<Rec> recordsOf(const Layout& l) {
    std::vector<Rec> out;
    for (const auto& p : l.before) {
        Rec r{p.id, int64_t(p.base)};
        const PartSpec* a = nullptr;
        for (const auto& q : l.after)
            if (q.id == p.id) a = &q;
        r.bbm = int64_t(p.base);
        r.sbm = p.size;
        r.size = a ? a->size + a->reserve : p.size;
        r.desired = a ? int64_t(a->base) : int64_t(p.base);
        r.cost = std::min(p.cost ? *p.cost : p.size, r.size);
        r.fixed = p.system && p.immovable;
        r.pinned = p.immovable;
        if (r.fixed) r.bbm = kNone;
        out.push_back(r);
    }
    for (const auto& a : l.after) {
        bool known = false;
        for (const auto& p : l.before) known |= p.id == a.id;
        if (known) continue;
        Rec r{a.id, int64_t(a.base)};
        r.size = a.size + a.reserve;
        r.cost = 1;
        out.push_back(r);
    }
    return out;
}

bool usableAt(const Layout& l, const Rec& r, int64_t pos) {
    if (pos < l.as || pos + int64_t(r.size) > l.ae) return false;
    if (r.bbm == kNone) return true;
    int64_t q = pos - r.desired + r.bbm;
    return q >= l.bs && q + int64_t(r.sbm) <= l.be;
}

// A position the planner may choose: usable, not below the floor, on the grain.
bool plannedAt(const Layout& l, const Rec& r, int64_t pos) {
    return usableAt(l, r, pos) && pos >= l.floor && pos % l.grain == 0;
}

int64_t leftmostFrom(const Layout& l, const Rec& r, int64_t p) {
    for (int64_t pos = std::max(p, l.floor); pos + int64_t(r.size) <= l.ae; ++pos)
        if (plannedAt(l, r, pos)) return pos;
    return kNone;
}

bool qualifies(const Layout& l, const Rec& r) { return !r.fixed && (r.sbm != 0 || l.afterPC); }

bool spacingActive(const Layout& l) {
    if (!(l.beforePC || l.afterPC) || l.recs.size() + 2 < 7) return false;
    int q = 0;
    for (const auto& r : l.recs) q += qualifies(l, r);
    return q >= 5;
}

// Gap the rule demands in front of r with predecessor p.
int64_t gapBefore(const Layout& l, const Rec& r, const Rec& p) {
    return !r.fixed && (l.afterPC || (r.sbm != 0 && p.size <= p.sbm)) ? 1 : 0;
}

// Exhaustive optimum over every disk order, each record at its desired base
// or as far forward as it can go (any other place costs the same and only
// ends later). A forward pass over (placed set, last record, qualifying
// count) keeping the Pareto front of (end, cost). Infinity when no layout
// exists.
struct Oracle {
    static constexpr uint64_t kInf = UINT64_MAX;
    static uint64_t optimum(const Layout& l) {
        const size_t n = l.recs.size();
        const bool spacing = spacingActive(l);
        using Front = std::vector<std::pair<int64_t, uint64_t>>;
        auto index = [&](uint32_t mask, size_t last, int q) { return (size_t(mask) * (n + 1) + last) * 5 + size_t(q); };
        std::vector<Front> fronts(size_t(1u << n) * (n + 1) * 5);
        fronts[index(0, n, 0)].push_back({l.as, 0});
        uint64_t best = kInf;
        for (uint32_t mask = 0; mask < (1u << n); ++mask) {
            for (size_t last = 0; last <= n; ++last) {
                for (int q = 0; q < 5; ++q) {
                    Front& f = fronts[index(mask, last, q)];
                    if (f.empty()) continue;
                    // Keep the Pareto front: ends ascending, costs falling.
                    std::sort(f.begin(), f.end());
                    Front pruned;
                    for (const auto& e : f)
                        if (pruned.empty() || e.second < pruned.back().second) pruned.push_back(e);
                    f.swap(pruned);
                    if (mask == (1u << n) - 1) {
                        best = std::min(best, f.back().second);
                        continue;
                    }
                    for (size_t i = 0; i < n; ++i) {
                        if (mask & (1u << i)) continue;
                        const Rec& r = l.recs[i];
                        const int nq = std::min(4, q + (qualifies(l, r) ? 1 : 0));
                        Front& to = fronts[index(mask | (1u << i), i, nq)];
                        for (const auto& [end, cost] : f) {
                            int64_t start = end;
                            if (spacing && nq >= 4 && last < n) start += gapBefore(l, r, l.recs[last]);
                            auto add = [&](int64_t pos, uint64_t c) {
                                if (pos != kNone && pos >= start && (r.fixed || usableAt(l, r, pos)))
                                    to.push_back({pos + int64_t(r.size), cost + c});
                            };
                            if (r.pinned) {
                                add(r.desired, 0);
                                continue;
                            }
                            add(r.desired, 0);
                            int64_t left = leftmostFrom(l, r, start);
                            if (left != kNone && left != r.desired) add(left, r.cost);
                        }
                    }
                }
            }
        }
        return best;
    }
};

// Checks a plan; answers its cost, or a failure message.
testing::AssertionResult checkPlan(const Layout& l, const PartMoveSolver::Moves& moves, uint64_t* cost) {
    std::vector<std::pair<int64_t, const Rec*>> placed;
    *cost = 0;
    size_t used = 0;
    for (const auto& r : l.recs) {
        int64_t pos = r.desired;
        if (auto it = moves.find(r.id); it != moves.end()) {
            ++used;
            if (r.pinned) return testing::AssertionFailure() << "partition " << r.id << " cannot move but has a base";
            pos = r.bbm != kNone ? int64_t(it->second) - r.bbm + r.desired : int64_t(it->second);
            if (pos == r.desired) return testing::AssertionFailure() << "entry for " << r.id << " at its own place";
            if (!plannedAt(l, r, pos))
                return testing::AssertionFailure() << "partition " << r.id << " planned at " << pos
                                                   << " off the grid (floor " << l.floor << ", grain " << l.grain << ")";
        }
        if (pos != r.desired) *cost += r.cost;
        if (!r.fixed && !usableAt(l, r, pos))
            return testing::AssertionFailure() << "partition " << r.id << " outside the usable ranges at " << pos;
        placed.push_back({pos, &r});
    }
    if (used != moves.size()) return testing::AssertionFailure() << "moves of unknown partitions";
    std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->size < b.second->size;
    });
    const bool spacing = spacingActive(l);
    int q = 0;
    for (size_t i = 0; i < placed.size(); ++i) {
        const Rec& r = *placed[i].second;
        q += qualifies(l, r);
        if (i == 0) continue;
        const Rec& p = *placed[i - 1].second;
        int64_t need = placed[i - 1].first + int64_t(p.size);
        if (spacing && q >= 4) need += gapBefore(l, r, p);
        if (placed[i].first < need)
            return testing::AssertionFailure() << "partition " << r.id << " at " << placed[i].first << " overlaps or is too close to "
                                               << p.id << " (needs " << need << ")";
    }
    return testing::AssertionSuccess();
}

Layout randomLayout(std::mt19937_64& rng, bool pcLike, int extra) {
    auto uni = [&](int64_t a, int64_t b) { return std::uniform_int_distribution<int64_t>(a, b)(rng); };
    Layout l;
    l.blocks = uint64_t(uni(700, 1600));
    l.bs = uni(0, 3) == 0 ? uni(0, 40) : 0;
    l.as = uni(0, 3) == 0 ? uni(0, 40) : l.bs;
    l.be = int64_t(l.blocks) - (uni(0, 3) == 0 ? uni(0, 40) : 0);
    l.ae = uni(0, 3) == 0 ? int64_t(l.blocks) - uni(0, 40) : l.be;
    l.beforePC = pcLike && uni(0, 5) != 0;
    l.afterPC = pcLike && (!l.beforePC || uni(0, 3) != 0);
    const int wantBefore = int(pcLike ? uni(4, 7) : uni(1, 6)) + extra;
    int64_t cursor = l.bs + uni(0, 60);
    int32_t id = 1;
    for (int i = 0; i < wantBefore; ++i) {
        uint64_t size = uint64_t(uni(20, 160));
        if (cursor + int64_t(size) > l.be) break;
        PartSpec p{id++, uint64_t(cursor), size};
        const int64_t kind = uni(0, 11);
        const bool inside = cursor >= std::max(l.bs, l.as) && cursor + int64_t(size) <= std::min(l.be, l.ae);
        if (kind == 0 && inside && cursor >= std::max(l.bs, l.as) + 100) p.system = p.immovable = true;
        if (kind == 1 && inside) p.immovable = true;
        if (uni(0, 2) == 0) p.cost = uint64_t(uni(1, 300));
        l.before.push_back(p);
        cursor += int64_t(size) + (uni(0, 2) == 0 ? 0 : uni(1, 120));
    }
    for (const auto& p : l.before) {
        PartSpec a = p;
        if (!p.immovable) {
            const int64_t roll = uni(0, 19);
            if (roll == 0) continue;  // only the before map holds it
            if (roll <= 5) a.size += uint64_t(uni(1, 90));
            if (roll == 6) a.base = uint64_t(std::max<int64_t>(l.as, a.base + uni(-80, 80)));
            if (!pcLike && uni(0, 3) == 0) a.reserve = uint64_t(uni(1, 6));
        }
        l.after.push_back(a);
    }
    const int news = int(uni(0, l.before.size() >= 5 ? 1 : 2));
    for (int i = 0; i < news; ++i) {
        uint64_t size = uint64_t(uni(10, 120));
        int64_t base = uni(l.as, std::max(l.as, l.ae - int64_t(size)));
        l.after.push_back({id++, uint64_t(base), size});
    }
    l.recs = recordsOf(l);
    return l;
}

struct Stats {
    int cases = 0, feasible = 0, optimal = 0, refusedFeasible = 0, stopped = 0, spaced = 0;
    int passesOptimal = 0;  // plans the passes alone made optimal
    int limitedPlans = 0, limitedStopped = 0;  // runs under a small node limit
};

void runProperty(bool pcLike, int count, uint64_t seed, Stats& st, int extra = 0) {
    std::mt19937_64 rng(seed), gridRng(seed ^ 0x6a09e667f3bcc909ull);
    const solver_limits limits{std::chrono::seconds(60), 200000};
    for (int n = 0; n < count; ++n) {
        Layout l = randomLayout(rng, pcLike, extra);
        // A third of the layouts anywhere usable; the others on a grid.
        const int64_t grains[] = {1, 1, 2, 8, 16, 32};
        if (gridRng() % 3) {
            l.grain = grains[gridRng() % 6];
            l.floor = gridRng() % 2 ? int64_t(gridRng() % 80) : 0;
        }
        PartMoveSolver::Placement placement;
        placement.grid = {l.floor, l.grain};
        auto before = planMap(l.blocks, uint64_t(l.bs), uint64_t(l.be), l.beforePC, l.before);
        auto after = planMap(l.blocks, uint64_t(l.as), uint64_t(l.ae), l.afterPC, l.after);
        ASSERT_TRUE(before && after);
        ++st.cases;
        const uint64_t optimum = Oracle::optimum(l);
        st.feasible += optimum != Oracle::kInf;
        st.spaced += spacingActive(l);
        SCOPED_TRACE(testing::Message() << (pcLike ? "PC-like" : "GPT-like") << " case " << n << " seed " << seed);

        // Within the limits the answer is the optimum, or "no layout" when
        // there is none. Stopped at a limit, any plan must still be sound.
        std::optional<PartMoveSolver::Moves> moves;
        PartMoveSolver::Report report;
        LogCapture quiet;
        const bool ok = PartMoveSolver::computeMoves(*before, *after, false, &moves, limits, &report, &placement);
        if (!report.finished) ++st.stopped;
        if (!ok) {
            EXPECT_FALSE(moves);
            if (optimum != Oracle::kInf) {
                ++st.refusedFeasible;
                EXPECT_FALSE(report.finished) << "no layout answered where one costs " << optimum;
            }
        } else {
            ASSERT_TRUE(moves);
            uint64_t cost = 0;
            ASSERT_TRUE(checkPlan(l, *moves, &cost));
            EXPECT_EQ(cost, report.cost);
            ASSERT_NE(optimum, Oracle::kInf) << "a plan where the exhaustive search finds none";
            EXPECT_GE(cost, optimum);
            if (report.finished) {
                EXPECT_EQ(cost, optimum);
            }
            st.optimal += cost == optimum;
            st.passesOptimal += report.passesCost == optimum;
            // QV_PLANNER_DUMP=1 prints the layouts the passes alone get wrong.
            if (std::getenv("QV_PLANNER_DUMP") && report.passesCost != optimum) {
                std::printf("case %d passes %lu optimum %lu bs %ld be %ld as %ld ae %ld bpc %d apc %d\n", n,
                            report.passesCost, optimum, l.bs, l.be, l.as, l.ae, l.beforePC, l.afterPC);
                for (const auto& p : l.before)
                    std::printf("  before id %d base %lu size %lu sys %d imm %d cost %ld\n", p.id, p.base, p.size,
                                p.system, p.immovable, p.cost ? long(*p.cost) : -1L);
                for (const auto& p : l.after)
                    std::printf("  after id %d base %lu size %lu reserve %lu\n", p.id, p.base, p.size, p.reserve);
            }
        }

        // A node limit below what the search needed stops it early: whatever
        // is answered must be a sound plan.
        const solver_limits tight{std::chrono::seconds(60), 1 + uint64_t(n) * 7919 % std::max<uint64_t>(1, report.nodes)};
        const bool okTight = PartMoveSolver::computeMoves(*before, *after, false, &moves, tight, &report, &placement);
        st.limitedStopped += !report.finished;
        if (okTight) {
            ++st.limitedPlans;
            ASSERT_TRUE(moves);
            uint64_t cost = 0;
            ASSERT_TRUE(checkPlan(l, *moves, &cost)) << "node limit " << tight.nodeLimit;
            EXPECT_EQ(cost, report.cost);
            EXPECT_GE(cost, optimum);
            if (report.finished) {
                EXPECT_EQ(cost, optimum);
            }
        } else if (report.finished) {
            EXPECT_EQ(optimum, Oracle::kInf);
        }
    }
}

void print(const char* name, const Stats& s) {
    std::printf("%s: %d layouts (%d with a layout, %d under the spacing rule); %d answered with the optimum, "
                "%d answered no layout where one exists, %d stopped at the limit (the passes alone: %d optimal); "
                "with small node limits %d stopped, %d sound plans\n",
                name, s.cases, s.feasible, s.spaced, s.optimal, s.refusedFeasible, s.stopped, s.passesOptimal,
                s.limitedStopped,
                s.limitedPlans);
}

TEST(PlannerProperty, GPTLikeLayouts) {
    Stats st;
    runProperty(false, 3000, 0x51ab1e, st);
    print("GPT-like", st);
    EXPECT_GT(st.feasible, st.cases / 2);
    EXPECT_GT(st.limitedStopped, st.cases / 2);
}

TEST(PlannerProperty, PCLikeLayouts) {
    Stats st;
    runProperty(true, 2000, 0xec0ffee, st);
    print("PC-like", st);
    EXPECT_GT(st.feasible, st.cases / 3);
    EXPECT_GT(st.spaced, st.cases / 3);
    EXPECT_GT(st.limitedStopped, st.cases / 2);
}

}  // namespace

// Fewer, larger layouts (up to ten partitions), where the exact stage needs
// its bounds and its memory of searched states.
TEST(PlannerProperty, LargerLayouts) {
    Stats gpt, pc;
    runProperty(false, 150, 0x1a76e, gpt, 3);
    runProperty(true, 150, 0x1a76f, pc, 3);
    print("GPT-like, larger", gpt);
    print("PC-like, larger", pc);
    EXPECT_GT(pc.spaced, 100);
}
