#include "shared/planner/PartMoveSolver.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <numeric>
#include <vector>

#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/model/QVLog.h"

namespace {

solver_region boundRecord(int64_t base) {
    solver_region r;
    r.base = base;
    r.size = 1;
    r.sizeBeforeMove = 1;
    r.state = SOLVER_PINNED;
    r.fixed = true;
    r.immovable = true;
    return r;
}

bool isFixed(const PartitionObj& p) { return p.isSystem() && !p.couldMove(); }

void setSpan(solver_region& r, int64_t base, int64_t end) {
    r.base = r.desiredBase = base;
    r.size = uint64_t(end - base);
}

// Clips a fixed record to the usable ranges; false when no record remains.
// A record starting fewer than 100 blocks after `start` is no record: the
// usable start moves past it.
bool clipFixed(solver_region& r, int64_t& start, const solver_state& s) {
    const int64_t diff = r.base - start;
    if (diff >= 0 && diff < 100) {
        start = r.base + int64_t(r.size);
        return false;
    }
    int64_t base = r.base, end = r.base + int64_t(r.size);
    const int64_t m = std::min(s.beforeStart, s.afterStart);
    if (end <= m) return false;
    base = std::max(base, m);
    const int64_t e = std::min(s.beforeEnd, s.afterEnd);
    if (base >= e) return false;
    end = std::min(end, e);
    setSpan(r, base, end);
    return true;
}

// Makes the fixed record n disjoint from the fixed records already made,
// keeping the union of fixed space; false when n lies inside one of them.
bool disjoinFixed(solver_region& n, std::vector<solver_region>& regions) {
    for (size_t i = 1; i < regions.size();) {
        solver_region& e = regions[i];
        if (!e.fixed || e.size == 0) {
            ++i;
            continue;
        }
        const int64_t nb = n.base, ne = n.base + int64_t(n.size);
        const int64_t eb = e.base, ee = e.base + int64_t(e.size);
        if (eb <= nb) {
            if (ne <= ee) return false;
            if (nb < ee) setSpan(n, ee, ne);
        } else if (ne >= ee) {
            regions.erase(regions.begin() + std::ptrdiff_t(i));
            continue;
        } else if (ne > eb) {
            setSpan(n, nb, eb);
        }
        ++i;
    }
    return true;
}

// The answers of the last runs, by everything a run depends on.
struct Remembered {
    std::vector<int64_t> key;
    bool ok = false;
    PartMoveSolver::Moves moves;
    PartMoveSolver::Report report;
};
constexpr size_t kRemembered = 32;
std::mutex rememberedLock;
std::deque<Remembered> remembered;

std::vector<int64_t> keyOf(const solver_state& s, bool fast) {
    std::vector<int64_t> k = {s.beforeStart, s.beforeEnd, s.afterStart, s.afterEnd, s.beforePC, s.afterPC, fast,
                              s.placement.floor, s.placement.grain, int64_t(s.limits.budget.count()),
                              int64_t(s.limits.nodeLimit), int64_t(s.limits.staleness.count())};
    for (const solver_region& r : s.regions)
        k.insert(k.end(), {r.base, r.desiredBase, r.baseBeforeMove, int64_t(r.size), int64_t(r.sizeBeforeMove),
                           int64_t(r.cost), int64_t(r.partitionID), int64_t(r.state),
                           int64_t(r.fixed) | int64_t(r.immovable) << 1});
    return k;
}

// Packs the records towards the start in array order; false when they do
// not fit that way, with the reason in *why when there is one.
bool greedyPlacement(solver_state& s, size_t count, const char** why) {
    auto& v = s.regions;
    int64_t cursor = s.afterStart;
    for (size_t i = 1; i + 1 < count;) {
        solver_region& r = v[i];
        if (r.fixed && r.base < cursor) {
            if (v[i - 1].fixed) return false;
            std::swap(v[i - 1], v[i]);
            --i;
            cursor = v[i - 1].base + int64_t(v[i - 1].size);
            continue;
        }
        const int64_t shift =
            r.state == SOLVER_PINNED ? solver_min_shift(s, r, cursor) : solver_place_shift(s, r, cursor);
        if (shift == kSolverNone) {
            *why = "Cannot fit partitions on disk (1)";
            return false;
        }
        if (r.state == SOLVER_PINNED) {
            if (cursor + shift > r.base) {
                *why = "Cannot fit partitions on disk (2)";
                return false;
            }
        } else {
            r.base = cursor + shift;
        }
        cursor = r.base + int64_t(r.size);
        ++i;
    }
    return true;
}

// The plan must hold every record once, in order, without overlap.
bool planIsSound(const solver_state& s, size_t count) {
    if (s.regions[size_t(s.unplaced)].next != s.unplaced) return false;
    size_t seen = 0;
    int64_t end = INT64_MIN;
    for (int32_t x = s.regions[size_t(s.placed)].next; x != s.placed; x = s.regions[size_t(x)].next) {
        const solver_region& r = s.regions[size_t(x)];
        if (r.base < end) return false;
        end = r.base + int64_t(r.size);
        if (++seen > count) return false;
    }
    return seen == count;
}

}  // namespace

solver_placement PartMoveSolver::placementForMap(const PartitionMap& asRead) {
    constexpr int64_t kMiB = 2048;
    int64_t lowest = kMiB;
    bool aligned = true;
    for (const auto& p : asRead.partitions()) {
        if (p->isFree() || p->ignoreForMoving() || p->isTemporary() || !p->couldMove() || p->size() == 0) continue;
        lowest = std::min(lowest, int64_t(p->base()));
        aligned = aligned && p->base() % kMiB == 0;
    }
    solver_placement g;
    g.floor = lowest;
    g.grain = aligned ? kMiB : std::max<int64_t>(8, asRead.realBlockSize() / 512);
    return g;
}

solver_limits PartMoveSolver::interactiveLimits() {
    solver_limits l;
    l.staleness = std::chrono::milliseconds(250);
    return l;
}

void PartMoveSolver::forgetRememberedPlans() {
    std::lock_guard<std::mutex> g(rememberedLock);
    remembered.clear();
}

bool PartMoveSolver::computeMovesForMapBefore(const PartitionMap& before, const PartitionMap& after,
                                              bool enableFastMove, std::optional<Moves>* moves) {
    Placement placement{placementForMap(before), {}};
    return computeMoves(before, after, enableFastMove, moves, interactiveLimits(), nullptr, &placement);
}

bool PartMoveSolver::computeMoves(const PartitionMap& before, const PartitionMap& after, bool enableFastMove,
                                  std::optional<Moves>* moves, const solver_limits& limits, Report* report,
                                  const Placement* placement) {
    if (moves) moves->reset();
    if (report) *report = Report{};
    solver_state s;
    s.limits = limits;
    if (placement) s.placement = placement->grid;
    auto pinned = [placement](int32_t id) { return placement && placement->pinned.count(id) > 0; };
    s.beforeStart = int64_t(before.usableStart());
    s.beforeEnd = int64_t(before.usableEnd()) + 1;
    s.afterStart = int64_t(after.usableStart());
    s.afterEnd = int64_t(after.usableEnd()) + 1;
    s.beforePC = before.needsExtendedBootRecordSpacing();
    s.afterPC = after.needsExtendedBootRecordSpacing();

    auto& v = s.regions;
    v.reserve(before.partitions().size() + after.partitions().size() + 4);
    v.push_back(boundRecord(s.afterStart - 1));

    // Partitions of the before map.
    for (const auto& p : before.partitions()) {
        if (p->isFree() || p->ignoreForMoving()) continue;
        solver_region r;
        r.partition = p.get();
        r.partitionID = uint32_t(p->partitionID());
        r.baseBeforeMove = int64_t(p->base());
        r.sizeBeforeMove = p->size();
        r.cost = p->costOfMovingWithFastMove(enableFastMove);
        r.fixed = isFixed(*p);
        r.immovable = !p->couldMove() || pinned(p->partitionID());
        r.state = r.immovable ? SOLVER_PINNED : SOLVER_MOVABLE;
        if (auto a = after.partitionByID(p->partitionID())) {
            r.base = r.desiredBase = int64_t(a->base());
            r.size = a->size() + a->blocksToReserveAtEnd();
        } else {
            r.base = r.desiredBase = int64_t(p->base());
            r.size = p->size();
        }
        if (r.fixed) {
            // A fixed record never moves; its before-map position plays no part.
            r.baseBeforeMove = kSolverNone;
            if (!clipFixed(r, s.beforeStart, s) || !disjoinFixed(r, v)) continue;
            r.sizeBeforeMove = std::min(r.sizeBeforeMove, r.size);
        }
        r.cost = std::min(r.cost, r.size);
        v.push_back(r);
    }

    // Partitions only the after map knows, and fixed ones of the after map.
    for (const auto& p : after.partitions()) {
        if (p->isFree() || p->ignoreForMoving() || p->isTemporary() || p->size() == 0) continue;
        const bool fixed = isFixed(*p);
        if (!fixed && before.partitionByID(p->partitionID())) continue;
        solver_region r;
        r.partition = p.get();
        r.partitionID = uint32_t(p->partitionID());
        r.cost = 1;
        r.fixed = fixed;
        r.immovable = !p->couldMove() || pinned(p->partitionID());
        r.state = r.immovable ? SOLVER_PINNED : SOLVER_MOVABLE;
        r.size = p->size() + p->blocksToReserveAtEnd();
        if (!fixed) {
            r.desiredBase = int64_t(p->base());
            // A new partition that cannot move stays where it is created.
            r.base = r.immovable ? r.desiredBase : kSolverNone;
        } else {
            r.base = r.desiredBase = int64_t(p->base());
            if (!clipFixed(r, s.afterStart, s)) continue;
            if (!disjoinFixed(r, v)) continue;
        }
        v.push_back(r);
    }

    // Sort all but the start record.
    {
        std::vector<size_t> order(v.size() - 1);
        std::iota(order.begin(), order.end(), size_t(1));
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return solver_compare_regions(v[a], a, v[b], b); });
        std::vector<solver_region> sorted;
        sorted.reserve(v.capacity());
        sorted.push_back(v[0]);
        for (size_t i : order) sorted.push_back(v[i]);
        v.swap(sorted);
    }
    v.push_back(boundRecord(s.afterEnd));
    const size_t count = v.size();

    const std::vector<int64_t> key = keyOf(s, enableFastMove);
    {
        std::lock_guard<std::mutex> g(rememberedLock);
        for (const Remembered& m : remembered) {
            if (m.key != key) continue;
            if (report) {
                *report = m.report;
                report->remembered = true;
            }
            if (m.ok && moves) *moves = m.moves;
            return m.ok;
        }
    }
    auto remember = [&](bool ok, const Moves& result, const Report& rep) {
        std::lock_guard<std::mutex> g(rememberedLock);
        remembered.push_front({key, ok, result, rep});
        if (remembered.size() > kRemembered) remembered.pop_back();
        return ok;
    };

    const char* why = nullptr;
    const bool packed = greedyPlacement(s, count, &why);
    solver_init_lists(s);
    if (packed)
        for (size_t i = 0; i < count; ++i) solver_link_after(s, int32_t(i), s.regions[size_t(s.placed)].prev);

    // The improvement passes start from the packing and have a fifth of the
    // time and kPassNodes levels. Then an exact search, with the rest of the
    // time, confirms their plan or finds a cheaper one, and finds one where
    // the packing or the passes found none. A node limit ends both for good.
    const auto deadline = std::chrono::steady_clock::now() + s.limits.budget;
    s.deadline = deadline - s.limits.budget * 4 / 5;
    s.stageLimit = kPassNodes;
    bool ok = packed && solver_run(s);
    if (s.stopped && (s.timeStopped || s.stageStopped) && !s.ruleBroken)
        s.stopped = s.timeStopped = s.stageStopped = false;
    s.stageLimit = 0;
    s.deadline = deadline;
    if (report && ok) report->passesCost = solver_plan_cost(s);
    if (!s.ruleBroken && !s.stopped && solver_exact_search(s, ok ? solver_plan_cost(s) : UINT64_MAX)) ok = true;
    Report rep;
    rep.finished = !s.stopped;
    rep.nodes = s.nodes;
    rep.passes = s.passes;
    if (report) rep.passesCost = report->passesCost;
    if (!ok) {
        if (why) qv_log(why);
        rep.reason = why ? why : "Cannot fit partitions on disk";
        if (report) *report = rep;
        return remember(false, {}, rep);
    }
    // Moved partitions take the lowest place they may behind their predecessor.
    solver_slide(s);
    if (!planIsSound(s, count)) {
        qv_log("Overlap");
        rep.reason = "Overlap";
        if (report) *report = rep;
        return false;
    }

    Moves result;
    uint64_t cost = 0;
    for (size_t i = 1; i + 1 < count; ++i) {
        const solver_region& r = v[i];
        if (r.fixed || r.base == r.desiredBase) continue;
        cost += r.cost;
        if (r.immovable) continue;  // never reached: kept as the last guard
        const int64_t b = r.baseBeforeMove != kSolverNone ? r.base + (r.baseBeforeMove - r.desiredBase) : r.base;
        result[int32_t(r.partitionID)] = uint64_t(b);
    }
    rep.cost = cost;
    if (report) *report = rep;
    remember(true, result, rep);
    if (moves) *moves = std::move(result);
    return true;
}
