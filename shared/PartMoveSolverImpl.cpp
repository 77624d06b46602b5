#include "shared/PartMoveSolverImpl.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "shared/QVLog.h"

namespace {

void log_region(solver_state& s, int32_t r) {
    const solver_region& x = s.regions[size_t(r)];
    s.log.push_back({r, x.base, x.state, x.next});
}

// Pops the log down to `mark`, putting every record back where it was.
void undo_to(solver_state& s, size_t mark) {
    while (s.log.size() > mark) {
        solver_log_entry e = s.log.back();
        s.log.pop_back();
        solver_region& x = s.regions[size_t(e.region)];
        x.base = e.base;
        x.state = e.state;
        solver_unlink(s, e.region);
        solver_link_after(s, e.region, s.regions[size_t(e.next)].prev);
    }
}

bool is_candidate(const solver_region& x) { return x.state != SOLVER_PINNED && solver_paying(x); }

// The next candidate after x walking the unplaced list, then the placed
// list; -1 when there is none. x may be the unplaced sentinel.
int32_t next_candidate(const solver_state& s, int32_t x) {
    int32_t y = s.regions[size_t(x)].next;
    for (;;) {
        if (y == s.unplaced) y = s.regions[size_t(s.placed)].next;
        if (y == s.placed) return -1;
        if (is_candidate(s.regions[size_t(y)])) return y;
        y = s.regions[size_t(y)].next;
    }
}

int32_t first_unplaced(const solver_state& s) { return s.regions[size_t(s.unplaced)].next; }

bool qualifies(const solver_state& s, const solver_region& x) {
    return !x.fixed && (x.sizeBeforeMove != 0 || s.afterPC);
}

// Counts one level of the search; false once a limit is reached.
bool enter_level(solver_state& s) {
    if (s.stopped) return false;
    if (s.limits.nodeLimit && s.nodes >= s.limits.nodeLimit) {
        s.stopped = true;
        return false;
    }
    if (s.stageLimit && s.nodes >= s.stageLimit) {
        s.stopped = s.stageStopped = true;
        return false;
    }
    ++s.nodes;
    if ((s.nodes & 63) == 0 && std::chrono::steady_clock::now() >= s.deadline) {
        s.stopped = true;
        return false;
    }
    return true;
}

// Puts cand at its desired base, unplacing what lies there, and searches on.
bool try_desired(solver_state& s, int32_t cand) {
    solver_region& x = s.regions[size_t(cand)];
    if (x.desiredBase < 0 || solver_min_shift(s, x, x.desiredBase) != 0) return false;
    const size_t mark = s.log.size();
    const int64_t gain = s.gain;
    const int64_t d = x.desiredBase, e = d + int64_t(x.size);
    log_region(s, cand);
    if (solver_paying(x)) s.gain += int64_t(x.cost);
    x.base = d;
    solver_unlink(s, cand);
    bool ok = true;
    for (int32_t y = s.regions[size_t(s.placed)].next; y != s.placed;) {
        solver_region& yr = s.regions[size_t(y)];
        int32_t ny = yr.next;
        if (yr.base >= e) break;
        if (yr.base + int64_t(yr.size) > d) {
            if (yr.state == SOLVER_PINNED) {
                ok = false;
                break;
            }
            solver_unplace(s, y);
        }
        y = ny;
    }
    if (ok) {
        int32_t at = s.placed;
        for (int32_t y = s.regions[size_t(s.placed)].next; y != s.placed && s.regions[size_t(y)].base < d;
             y = s.regions[size_t(y)].next)
            at = y;
        solver_link_after(s, cand, at);
        x.state = SOLVER_PINNED;
        if (solver_spacing_rule(s) && x.base == x.desiredBase && solver_search(s, first_unplaced(s))) return true;
    }
    undo_to(s, mark);
    s.gain = gain;
    return false;
}

// The record after g in the placed list, passing over `skip`.
int32_t next_placed(const solver_state& s, int32_t g, int32_t skip) {
    int32_t n = s.regions[size_t(g)].next;
    if (n == skip) n = s.regions[size_t(n)].next;
    return n;
}

// Pushes the placed records behind which r may go: first those whose gap
// holds r, then those with a smaller gap whose follower can be displaced.
void gap_candidates(solver_state& s, int32_t r, uint64_t size, bool smallerGaps = true) {
    for (int pass = 0; pass < (smallerGaps ? 2 : 1); ++pass) {
        for (int32_t g = s.regions[size_t(s.placed)].next; g != s.placed; g = s.regions[size_t(g)].next) {
            if (g == r) continue;
            int32_t n = next_placed(s, g, r);
            if (n == s.placed) break;
            const solver_region& gr = s.regions[size_t(g)];
            const solver_region& nr = s.regions[size_t(n)];
            const bool fits = nr.base - (gr.base + int64_t(gr.size)) >= int64_t(size);
            if (pass == 0 ? fits : (!fits && nr.state != SOLVER_PINNED)) s.scratch.push_back(g);
        }
    }
}

}  // namespace

void solver_init_lists(solver_state& s) {
    s.placed = int32_t(s.regions.size());
    s.unplaced = s.placed + 1;
    s.regions.emplace_back();
    s.regions.emplace_back();
    for (int32_t l : {s.placed, s.unplaced}) {
        s.regions[size_t(l)].prev = s.regions[size_t(l)].next = l;
        s.regions[size_t(l)].state = SOLVER_PINNED;
    }
}

void solver_link_after(solver_state& s, int32_t r, int32_t after) {
    int32_t n = s.regions[size_t(after)].next;
    s.regions[size_t(r)].prev = after;
    s.regions[size_t(r)].next = n;
    s.regions[size_t(after)].next = r;
    s.regions[size_t(n)].prev = r;
}

void solver_unlink(solver_state& s, int32_t r) {
    solver_region& x = s.regions[size_t(r)];
    s.regions[size_t(x.prev)].next = x.next;
    s.regions[size_t(x.next)].prev = x.prev;
    x.prev = x.next = r;
}

bool solver_compare_regions(const solver_region& a, size_t ia, const solver_region& b, size_t ib) {
    if (a.desiredBase != b.desiredBase) return a.desiredBase < b.desiredBase;
    if (a.size != b.size) return a.size < b.size;
    return ia > ib;
}

int64_t solver_min_shift(const solver_state& s, const solver_region& r, int64_t p) {
    int64_t s1 = 0, q = 0;
    const bool before = r.baseBeforeMove != kSolverNone;
    if (before) {
        q = p - (r.desiredBase - r.baseBeforeMove);
        if (q < s.beforeStart) s1 = s.beforeStart - q;
    }
    const int64_t shift = std::max(s1, s.afterStart - p);
    if (p + shift + int64_t(r.size) > s.afterEnd) return kSolverNone;
    if (before && q + shift + int64_t(r.sizeBeforeMove) > s.beforeEnd) return kSolverNone;
    return shift;
}

bool solver_spacing_rule(solver_state& s) {
    if (!(s.beforePC || s.afterPC) || s.regions.size() - 2 < 7) return true;
    int qualifying = 0;
    int32_t fourth = -1;
    for (int32_t x = s.regions[size_t(s.placed)].next; x != s.placed && qualifying < 5;
         x = s.regions[size_t(x)].next) {
        if (!qualifies(s, s.regions[size_t(x)])) continue;
        if (++qualifying == 4) fourth = x;
    }
    if (qualifying < 5) return true;
    for (int32_t r = fourth; r != s.placed; r = s.regions[size_t(r)].next) {
        solver_region& x = s.regions[size_t(r)];
        const solver_region& p = s.regions[size_t(x.prev)];
        int64_t end = p.base + int64_t(p.size);
        if (!x.fixed && (s.afterPC || (x.sizeBeforeMove != 0 && p.size <= p.sizeBeforeMove))) ++end;
        if (end <= x.base) continue;
        if (x.fixed) return false;
        if (p.sizeBeforeMove > p.size) {
            // A predecessor that shrinks across the move: no room can be made
            // safely behind it. Answer "no layout" rather than stop.
            qv_log("Cannot fit partitions on disk: lastr->sizeBeforeMove <= lastr->size does not hold");
            s.ruleBroken = true;
            s.stopped = true;
            return false;
        }
        // A partition that cannot move is never pushed.
        if (x.immovable) return false;
        if (solver_min_shift(s, x, end) != 0) return false;
        log_region(s, r);
        if (x.base == x.desiredBase && x.state != SOLVER_DISPLACED) s.gain -= int64_t(x.cost);
        x.base = end;
        if (x.base == x.desiredBase) s.gain += int64_t(x.cost);
    }
    return true;
}

void solver_unplace(solver_state& s, int32_t r) {
    solver_region& x = s.regions[size_t(r)];
    log_region(s, r);
    if (x.base == x.desiredBase && x.state != SOLVER_DISPLACED) s.gain -= int64_t(x.cost);
    solver_unlink(s, r);
    solver_link_after(s, r, s.unplaced);
    x.state = SOLVER_DISPLACED;
}

bool solver_place_after(solver_state& s, int32_t r, int32_t g) {
    solver_region& x = s.regions[size_t(r)];
    const solver_region& gr = s.regions[size_t(g)];
    const int64_t p = gr.base + int64_t(gr.size);
    const int64_t shift = solver_min_shift(s, x, p);
    if (shift == kSolverNone) return false;
    const int64_t nb = p + shift, ne = nb + int64_t(x.size);
    for (int32_t y = gr.next; y != s.placed && s.regions[size_t(y)].base < ne; y = s.regions[size_t(y)].next)
        if (y != r && s.regions[size_t(y)].state == SOLVER_PINNED) return false;
    log_region(s, r);
    if (solver_paying(x)) s.gain += int64_t(x.cost);
    solver_unlink(s, r);
    int32_t at = s.unplaced;
    for (int32_t y = s.regions[size_t(g)].next; y != s.placed && s.regions[size_t(y)].base < ne;) {
        solver_region& yr = s.regions[size_t(y)];
        int32_t ny = yr.next;
        log_region(s, y);
        if (yr.base == yr.desiredBase && yr.state != SOLVER_DISPLACED) s.gain -= int64_t(yr.cost);
        yr.state = SOLVER_DISPLACED;
        solver_unlink(s, y);
        solver_link_after(s, y, at);
        at = y;
        y = ny;
    }
    solver_link_after(s, r, g);
    x.state = SOLVER_PINNED;
    x.base = nb;
    if (nb != x.desiredBase) s.gain -= int64_t(x.cost);
    return true;
}

bool solver_search(solver_state& s, int32_t r) {
    if (!enter_level(s)) return false;
    int32_t cand = r;
    if (r == s.unplaced) {
        if (first_unplaced(s) == s.unplaced && s.gain > 0) return true;
        cand = next_candidate(s, s.unplaced);
    }
    while (cand >= 0) {
        if (try_desired(s, cand)) return true;
        if (s.stopped) return false;
        if (s.gain > 0) {
            // Gaps behind placed records: first those the candidate fits in,
            // then smaller ones whose follower can be displaced.
            const size_t mark = s.scratch.size();
            gap_candidates(s, cand, s.regions[size_t(cand)].size);
            const size_t end = s.scratch.size();
            for (size_t i = mark; i < end; ++i) {
                const size_t logMark = s.log.size();
                const int64_t gain = s.gain;
                if (solver_place_after(s, cand, s.scratch[i]) && solver_spacing_rule(s) &&
                    solver_search(s, first_unplaced(s))) {
                    s.scratch.resize(mark);
                    return true;
                }
                undo_to(s, logMark);
                s.gain = gain;
                if (s.stopped) break;
            }
            s.scratch.resize(mark);
            return false;
        }
        cand = next_candidate(s, cand);
    }
    return false;
}

bool search_moving_placed(solver_state& s);

bool solver_spacing_applies(const solver_state& s) {
    if (!(s.beforePC || s.afterPC) || s.regions.size() - 2 < 7) return false;
    int qualifying = 0;
    for (size_t i = 0; i + 2 < s.regions.size(); ++i) qualifying += qualifies(s, s.regions[i]);
    return qualifying >= 5;
}

bool solver_search_moving_placed(solver_state& s) {
    s.stageLimit = s.nodes + kMovingPlacedNodes;
    const bool found = search_moving_placed(s);
    s.stageLimit = 0;
    // The stage's own budget ends only the stage.
    if (s.stageStopped) s.stopped = s.stageStopped = false;
    return found;
}

bool search_moving_placed(solver_state& s) {
    for (int32_t y = s.regions[size_t(s.placed)].next; y != s.placed; y = s.regions[size_t(y)].next) {
        const solver_region& yr = s.regions[size_t(y)];
        if (yr.state != SOLVER_MOVABLE) continue;
        const size_t mark = s.scratch.size();
        gap_candidates(s, y, yr.size, false);
        const size_t end = s.scratch.size();
        for (size_t i = mark; i < end; ++i) {
            const size_t logMark = s.log.size();
            const int64_t gain = s.gain;
            if (enter_level(s) && solver_place_after(s, y, s.scratch[i]) && solver_spacing_rule(s) &&
                solver_search(s, first_unplaced(s))) {
                s.scratch.resize(mark);
                return true;
            }
            undo_to(s, logMark);
            s.gain = gain;
            if (s.stopped) break;
        }
        s.scratch.resize(mark);
        if (s.stopped) return false;
    }
    return false;
}

bool solver_run(solver_state& s) {
    if (!solver_spacing_rule(s)) return false;
    // The pushes of the first check are part of the starting plan.
    s.log.clear();
    s.gain = 0;
    const bool spacing = solver_spacing_applies(s);
    while (solver_search(s, s.unplaced) || (spacing && !s.stopped && solver_search_moving_placed(s))) {
        for (const solver_log_entry& e : s.log) {
            solver_region& x = s.regions[size_t(e.region)];
            x.state = x.immovable ? SOLVER_PINNED : SOLVER_MOVABLE;
        }
        s.log.clear();
        s.gain = 0;
        ++s.passes;
    }
    return !s.ruleBroken;
}

// The exact stage. A plan is a disk order of the records; each record lies
// at its desired base or, if movable, as far forward as it may go behind its
// predecessor (any later place costs the same and only leaves less room).
// A depth-first branch and bound over those orders: a node is the set of
// records placed so far, the last of them, the count of qualifying records
// (up to four) and the end of the last one.
namespace {

struct exact_record {
    int32_t region;
    int64_t desired;
    int64_t end;          // desired + size
    uint64_t size, cost;
    bool forced;          // only at its desired base
    bool desiredOk;       // its desired base is usable
    bool qualifies;
};

struct exact_child {
    uint32_t rec;
    int64_t pos;
    uint64_t cost;
};

struct exact_key_hash {
    size_t operator()(const std::vector<uint64_t>& k) const {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (uint64_t w : k) h = (h ^ w) * 0xBF58476D1CE4E5B9ull, h ^= h >> 31;
        return size_t(h);
    }
};

// States reached, each with the (end, cost) pairs no other pair reaching it
// beats; a node that one of them matches or beats is not searched again.
constexpr size_t kExactMemoStates = size_t(1) << 20;

struct exact_search {
    solver_state& s;
    std::vector<exact_record> recs;
    std::vector<uint32_t> byEnd;   // records by desired end
    std::vector<uint32_t> predEnd; // for byEnd[k]: records of byEnd ending at or before its desired base
    std::vector<uint64_t> mask;    // placed records
    std::vector<uint32_t> order;   // current disk order
    std::vector<int64_t> pos;      // positions by record
    std::vector<std::vector<exact_child>> children;  // one list per depth
    std::vector<unsigned __int128> dp;
    std::unordered_map<std::vector<uint64_t>, std::vector<std::pair<int64_t, uint64_t>>, exact_key_hash> memo;
    std::vector<uint64_t> key;
    bool spacing = false;
    uint64_t best;
    std::vector<uint32_t> bestOrder;
    std::vector<int64_t> bestPos;
    uint64_t totalSize = 0;

    exact_search(solver_state& st, uint64_t incumbent) : s(st), best(incumbent) {}

    bool placed(uint32_t i) const { return (mask[i / 64] >> (i % 64)) & 1; }
    void flip(uint32_t i) { mask[i / 64] ^= uint64_t(1) << (i % 64); }

    // Blocks of room the rule asks for in front of r behind p (p < 0: the
    // start of the disk), given the qualifying count including r.
    int64_t gap(const exact_record& r, int32_t p, int q) const {
        if (!spacing || q < 4 || p < 0) return 0;
        const solver_region& x = s.regions[size_t(r.region)];
        const solver_region& pr = s.regions[size_t(recs[size_t(p)].region)];
        return !x.fixed && (s.afterPC || (x.sizeBeforeMove != 0 && pr.size <= pr.sizeBeforeMove)) ? 1 : 0;
    }

    // Lowest cost the records not yet placed must still pay behind `cursor`:
    // at most a set of pairwise disjoint desired ranges can stay, and every
    // record that cannot stay must stay; UINT64_MAX when they cannot fit.
    uint64_t lowerBound(int64_t cursor, uint64_t unplacedSize) const {
        if (cursor + int64_t(unplacedSize) > s.afterEnd) return UINT64_MAX;
        unsigned __int128 big = 1, payable = 0;
        for (const exact_record& r : recs) big += r.cost;
        uint64_t forcedCount = 0;
        auto& d = const_cast<std::vector<unsigned __int128>&>(dp);
        d[0] = 0;
        for (size_t k = 0; k < byEnd.size(); ++k) {
            const uint32_t i = byEnd[k];
            const exact_record& r = recs[i];
            d[k + 1] = d[k];
            if (placed(i)) continue;
            const bool can = r.desiredOk && r.desired >= cursor;
            if (r.forced) {
                if (!can) return UINT64_MAX;
                ++forcedCount;
            } else {
                payable += r.cost;
            }
            if (can) d[k + 1] = std::max(d[k], (r.forced ? big : r.cost) + d[predEnd[k]]);
        }
        const unsigned __int128 need = big * forcedCount;
        if (d[byEnd.size()] < need) return UINT64_MAX;
        return uint64_t(payable - (d[byEnd.size()] - need));
    }

    // True when a node reaching the same state no later and no dearer was
    // searched; otherwise remembers this one.
    bool dominated(int32_t last, int q, int64_t end, uint64_t cost) {
        key.assign(mask.begin(), mask.end());
        key.push_back((uint64_t(uint32_t(last)) << 8) | uint64_t(q));
        auto it = memo.find(key);
        if (it == memo.end()) {
            if (memo.size() < kExactMemoStates) memo.emplace(key, std::vector<std::pair<int64_t, uint64_t>>{{end, cost}});
            return false;
        }
        auto& front = it->second;
        for (const auto& [e, c] : front)
            if (e <= end && c <= cost) return true;
        std::erase_if(front, [&](const auto& ec) { return ec.first >= end && ec.second >= cost; });
        front.push_back({end, cost});
        return false;
    }

    void search(size_t depth, int32_t last, int q, int64_t cursor, uint64_t cost, uint64_t unplacedSize) {
        if (!enter_level(s)) return;
        if (depth == recs.size()) {
            if (cost < best) {
                best = cost;
                bestOrder = order;
                bestPos = pos;
            }
            return;
        }
        const uint64_t lb = lowerBound(cursor, unplacedSize);
        if (lb == UINT64_MAX || cost + lb >= best) return;
        if (dominated(last, q, cursor, cost)) return;

        std::vector<exact_child>& kids = children[depth];
        kids.clear();
        for (uint32_t i = 0; i < recs.size(); ++i) {
            if (placed(i)) continue;
            const exact_record& r = recs[i];
            const solver_region& x = s.regions[size_t(r.region)];
            const int nq = std::min(4, q + (r.qualifies ? 1 : 0));
            const int64_t start = cursor + gap(r, last, nq);
            if (r.desiredOk && r.desired >= start) kids.push_back({i, r.desired, 0});
            if (r.forced) continue;
            const int64_t shift = solver_min_shift(s, x, start);
            if (shift == kSolverNone || start + shift == r.desired) continue;
            kids.push_back({i, start + shift, r.cost});
        }
        // Records kept in place first, nearest first; then moved ones.
        std::sort(kids.begin(), kids.end(), [](const exact_child& a, const exact_child& b) {
            if ((a.cost != 0) != (b.cost != 0)) return a.cost == 0;
            return a.pos != b.pos ? a.pos < b.pos : a.rec < b.rec;
        });
        for (size_t k = 0; k < kids.size(); ++k) {
            const exact_child c = children[depth][k];
            const exact_record& r = recs[c.rec];
            if (cost + c.cost >= best) continue;
            flip(c.rec);
            order.push_back(c.rec);
            pos[c.rec] = c.pos;
            search(depth + 1, int32_t(c.rec), std::min(4, q + (r.qualifies ? 1 : 0)), c.pos + int64_t(r.size),
                   cost + c.cost, unplacedSize - r.size);
            order.pop_back();
            flip(c.rec);
            if (s.stopped) return;
        }
    }
};

}  // namespace

uint64_t solver_plan_cost(const solver_state& s) {
    uint64_t cost = 0;
    for (size_t i = 0; i + 2 < s.regions.size(); ++i) {
        const solver_region& r = s.regions[i];
        if (r.partitionID != kSolverBoundID && !r.fixed && (r.base != r.desiredBase || r.state == SOLVER_DISPLACED))
            cost += r.cost;
    }
    return cost;
}

bool solver_exact_search(solver_state& s, uint64_t incumbent) {
    exact_search x(s, incumbent);
    x.spacing = solver_spacing_applies(s);
    const size_t count = s.regions.size() - 2;
    uint64_t totalSize = 0;
    for (size_t i = 1; i + 1 < count; ++i) {
        const solver_region& r = s.regions[i];
        exact_record e{int32_t(i), r.desiredBase, r.desiredBase + int64_t(r.size), r.size, r.cost, r.immovable,
                       r.fixed || solver_min_shift(s, r, r.desiredBase) == 0, qualifies(s, r)};
        x.recs.push_back(e);
        totalSize += r.size;
    }
    const size_t n = x.recs.size();
    x.byEnd.resize(n);
    std::iota(x.byEnd.begin(), x.byEnd.end(), 0u);
    std::sort(x.byEnd.begin(), x.byEnd.end(), [&](uint32_t a, uint32_t b) { return x.recs[a].end < x.recs[b].end; });
    for (size_t k = 0; k < n; ++k) {
        const int64_t start = x.recs[x.byEnd[k]].desired;
        x.predEnd.push_back(uint32_t(std::partition_point(x.byEnd.begin(), x.byEnd.begin() + std::ptrdiff_t(k),
                                                          [&](uint32_t j) { return x.recs[j].end <= start; }) -
                                     x.byEnd.begin()));
    }
    x.dp.resize(n + 1);
    x.mask.assign((n + 63) / 64, 0);
    x.pos.assign(n, 0);
    x.children.resize(n + 1);
    x.search(0, -1, 0, s.afterStart, 0, totalSize);
    if (x.bestOrder.empty() && n != 0) return false;
    if (x.best >= incumbent) return false;

    // Adopt it: every record at its planned place, the placed list in disk order.
    for (size_t i = 0; i < s.regions.size(); ++i) s.regions[i].prev = s.regions[i].next = int32_t(i);
    for (int32_t l : {s.placed, s.unplaced}) s.regions[size_t(l)].prev = s.regions[size_t(l)].next = l;
    solver_link_after(s, 0, s.placed);
    int32_t at = 0;
    for (uint32_t i : x.bestOrder) {
        const exact_record& e = x.recs[i];
        solver_region& r = s.regions[size_t(e.region)];
        r.base = x.bestPos[i];
        r.state = r.immovable ? SOLVER_PINNED : SOLVER_MOVABLE;
        solver_link_after(s, e.region, at);
        at = e.region;
    }
    solver_link_after(s, int32_t(count - 1), at);
    s.log.clear();
    s.gain = 0;
    return true;
}
