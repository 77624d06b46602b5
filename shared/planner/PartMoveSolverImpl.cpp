#include "shared/planner/PartMoveSolverImpl.h"

#include <algorithm>
#include <numeric>

#include "shared/model/QVLog.h"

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
    if ((s.nodes & 63) == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= s.deadline) {
            s.stopped = s.timeStopped = true;
            return false;
        }
        if (now >= s.staleDeadline) {
            s.stopped = s.stageStopped = true;
            return false;
        }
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

int64_t solver_place_shift(const solver_state& s, const solver_region& r, int64_t p) {
    const int64_t shift = solver_min_shift(s, r, p);
    if (shift == kSolverNone) return kSolverNone;
    int64_t pos = std::max(p + shift, s.placement.floor);
    const int64_t g = std::max<int64_t>(1, s.placement.grain);
    if (pos % g) pos += g - pos % g;
    if (pos != p + shift && solver_min_shift(s, r, pos) != 0) return kSolverNone;
    return pos - p;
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
        // Pushed, it is planned: on the grain.
        const int64_t shift = solver_place_shift(s, x, end);
        if (shift == kSolverNone) return false;
        log_region(s, r);
        if (x.base == x.desiredBase && x.state != SOLVER_DISPLACED) s.gain -= int64_t(x.cost);
        x.base = end + shift;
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
    const int64_t shift = solver_place_shift(s, x, p);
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

bool solver_spacing_applies(const solver_state& s) {
    if (!(s.beforePC || s.afterPC) || s.regions.size() - 2 < 7) return false;
    int qualifying = 0;
    for (size_t i = 0; i + 2 < s.regions.size(); ++i) qualifying += qualifies(s, s.regions[i]);
    return qualifying >= 5;
}

bool solver_run(solver_state& s) {
    if (!solver_spacing_rule(s)) return false;
    // The pushes of the first check are part of the starting plan.
    s.log.clear();
    s.gain = 0;
    // A plan that costs no more than the floor cannot be bettered: no
    // further pass could be adopted.
    const uint64_t floor = solver_cost_floor(s);
    if (solver_plan_cost(s) <= floor) return !s.ruleBroken;
    while (solver_search(s, s.unplaced)) {
        for (const solver_log_entry& e : s.log) {
            solver_region& x = s.regions[size_t(e.region)];
            x.state = x.immovable ? SOLVER_PINNED : SOLVER_MOVABLE;
        }
        s.log.clear();
        s.gain = 0;
        ++s.passes;
        if (solver_plan_cost(s) <= floor) break;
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
    int64_t end;      // desired + size
    uint64_t size, cost;
    bool forced;      // only at its desired base
    bool desiredOk;   // its desired base is usable
    bool qualifies;
    bool gapped;      // once spacing is in force, needs a block in front of it whatever precedes it
    uint64_t zobrist; // its share of the placed-set hash
};

struct exact_child {
    uint32_t rec;
    int64_t pos;
    uint64_t cost;
};

// States reached, each with an (end, cost) pair; a node that a pair of its
// own state matches or beats is not searched again. Open addressing in one
// array, the placed sets in a second one.
struct exact_memo {
    struct slot {
        uint64_t hash = 0;
        uint32_t keyAt = UINT32_MAX;  // UINT32_MAX: empty
        uint32_t tag = 0;             // last record and qualifying count
        int64_t end = 0;
        uint64_t cost = 0;
    };
    static constexpr size_t kMaxSlots = size_t(1) << 20;
    std::vector<slot> slots = std::vector<slot>(64);
    std::vector<uint64_t> keys;
    size_t used = 0, words = 1;

    static size_t spread(uint64_t h, uint32_t tag) {
        h ^= uint64_t(tag) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
        return size_t(h * 0xBF58476D1CE4E5B9ull >> 17);
    }

    // True when a pair of this state matches or beats (end, cost);
    // otherwise the pair is kept.
    bool dominated(const std::vector<uint64_t>& mask, uint64_t h, uint32_t tag, int64_t end, uint64_t cost) {
        const size_t m = slots.size() - 1;
        uint32_t keyAt = UINT32_MAX;
        size_t i = spread(h, tag) & m;
        for (; slots[i].keyAt != UINT32_MAX; i = (i + 1) & m) {
            slot& x = slots[i];
            if (x.hash != h || x.tag != tag) continue;
            if (keyAt == UINT32_MAX) {
                if (!std::equal(mask.begin(), mask.end(), keys.begin() + std::ptrdiff_t(x.keyAt))) continue;
                keyAt = x.keyAt;
            } else if (x.keyAt != keyAt) {
                continue;
            }
            if (x.end <= end && x.cost <= cost) return true;
            if (x.end >= end && x.cost >= cost) {
                x.end = end, x.cost = cost;
                return false;
            }
        }
        if (used + 1 > slots.size() / 2) {
            if (slots.size() >= kMaxSlots) return false;
            grow();
            return dominated(mask, h, tag, end, cost);
        }
        if (keyAt == UINT32_MAX) {
            keyAt = uint32_t(keys.size());
            keys.insert(keys.end(), mask.begin(), mask.end());
        }
        slots[i] = {h, keyAt, tag, end, cost};
        ++used;
        return false;
    }

    void grow() {
        std::vector<slot> old(slots.size() * 2);
        old.swap(slots);
        const size_t m = slots.size() - 1;
        for (const slot& x : old) {
            if (x.keyAt == UINT32_MAX) continue;
            size_t i = spread(x.hash, x.tag) & m;
            while (slots[i].keyAt != UINT32_MAX) i = (i + 1) & m;
            slots[i] = x;
        }
    }
};

struct exact_search {
    solver_state& s;
    std::vector<exact_record> recs;
    std::vector<uint32_t> byEnd;    // records by desired end
    std::vector<uint32_t> predEnd;  // for byEnd[k]: the records of byEnd ending at or before its desired base
    std::vector<uint32_t> predGap;  // the same, with one block in front of gapped records
    std::vector<uint64_t> mask;     // placed records
    uint64_t hash = 0;              // of the placed set
    std::vector<uint32_t> order;    // current disk order
    std::vector<int64_t> pos;       // positions by record
    std::vector<std::vector<exact_child>> children;  // one list per depth
    std::vector<unsigned __int128> dp;
    exact_memo memo;
    bool spacing = false;
    uint64_t best;
    std::vector<uint32_t> bestOrder;
    std::vector<int64_t> bestPos;
    uint64_t totalSize = 0;

    exact_search(solver_state& st, uint64_t incumbent) : s(st), best(incumbent) {
        spacing = solver_spacing_applies(s);
        const size_t count = s.regions.size() - 2;
        uint64_t z = 0x2545F4914F6CDD1Dull;
        for (size_t i = 1; i + 1 < count; ++i) {
            const solver_region& r = s.regions[i];
            z += 0x9E3779B97F4A7C15ull;
            uint64_t h = z;
            h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
            h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
            recs.push_back({int32_t(i), r.desiredBase, r.desiredBase + int64_t(r.size), r.size, r.cost, r.immovable,
                            r.fixed || solver_min_shift(s, r, r.desiredBase) == 0, qualifies(s, r),
                            spacing && s.afterPC && !r.fixed, h ^ (h >> 31)});
            totalSize += r.size;
        }
        const size_t n = recs.size();
        byEnd.resize(n);
        std::iota(byEnd.begin(), byEnd.end(), 0u);
        std::sort(byEnd.begin(), byEnd.end(), [&](uint32_t a, uint32_t b) { return recs[a].end < recs[b].end; });
        auto before = [&](size_t k, int64_t start) {
            return uint32_t(std::partition_point(byEnd.begin(), byEnd.begin() + std::ptrdiff_t(k),
                                                 [&](uint32_t j) { return recs[j].end <= start; }) -
                            byEnd.begin());
        };
        for (size_t k = 0; k < n; ++k) {
            const exact_record& r = recs[byEnd[k]];
            predEnd.push_back(before(k, r.desired));
            predGap.push_back(before(k, r.desired - (r.gapped ? 1 : 0)));
        }
        dp.resize(n + 1);
        mask.assign((n + 63) / 64, 0);
        pos.assign(n, 0);
        children.resize(n + 1);
    }

    bool placed(uint32_t i) const { return (mask[i / 64] >> (i % 64)) & 1; }
    void flip(uint32_t i) {
        mask[i / 64] ^= uint64_t(1) << (i % 64);
        hash ^= recs[i].zobrist;
    }

    // Blocks of room the rule asks for in front of r behind p (p < 0: the
    // start of the disk), given the qualifying count including r.
    int64_t gap(const exact_record& r, int32_t p, int q) const {
        if (!spacing || q < 4 || p < 0) return 0;
        const solver_region& x = s.regions[size_t(r.region)];
        const solver_region& pr = s.regions[size_t(recs[size_t(p)].region)];
        return !x.fixed && (s.afterPC || (x.sizeBeforeMove != 0 && pr.size <= pr.sizeBeforeMove)) ? 1 : 0;
    }

    // Lowest cost the records not yet placed must still pay behind `cursor`
    // (`gapped`: the spacing is in force for all of them): at most a set of
    // pairwise disjoint desired ranges can stay, and every record that
    // cannot move must stay. UINT64_MAX when they cannot all fit.
    uint64_t lowerBound(int64_t cursor, uint64_t unplacedSize, bool gapped, int exempt = 0) {
        if (cursor + int64_t(unplacedSize) > s.afterEnd) return UINT64_MAX;
        const std::vector<uint32_t>& pred = gapped ? predGap : predEnd;
        unsigned __int128 big = 1, payable = 0;
        for (const exact_record& r : recs) big += r.cost;
        uint64_t forcedCount = 0;
        dp[0] = 0;
        for (size_t k = 0; k < byEnd.size(); ++k) {
            const uint32_t i = byEnd[k];
            const exact_record& r = recs[i];
            dp[k + 1] = dp[k];
            if (placed(i)) continue;
            const bool can = r.desiredOk && r.desired >= cursor + (gapped && r.gapped ? 1 : 0);
            if (r.forced) {
                if (!can) return UINT64_MAX;
                ++forcedCount;
            } else {
                payable += r.cost;
            }
            if (can) dp[k + 1] = std::max(dp[k], (r.forced ? big : r.cost) + dp[pred[k]]);
        }
        const unsigned __int128 need = big * forcedCount;
        if (dp[byEnd.size()] < need) return UINT64_MAX;
        const uint64_t bound = uint64_t(payable - (dp[byEnd.size()] - need));
        return exempt > 0 && exempt < 4 ? std::max(bound, spacedBound(cursor, uint64_t(payable), exempt)) : bound;
    }

    // Before the spacing is in force: of the records that stay, all but the
    // first `exempt` movable ones must be spaced. Those that cannot move are
    // left out (they never pay); the `exempt` dearest movable ones are
    // counted as staying.
    uint64_t spacedBound(int64_t cursor, uint64_t payable, int exempt) {
        uint64_t top[3] = {0, 0, 0};
        dp[0] = 0;
        for (size_t k = 0; k < byEnd.size(); ++k) {
            const uint32_t i = byEnd[k];
            const exact_record& r = recs[i];
            dp[k + 1] = dp[k];
            if (placed(i) || r.forced) continue;
            if (!(r.desiredOk && r.desired >= cursor)) continue;
            dp[k + 1] = std::max(dp[k], r.cost + dp[predGap[k]]);
            uint64_t c = r.cost;
            for (uint64_t& t : top)
                if (c > t) std::swap(c, t);
        }
        unsigned __int128 keep = dp[byEnd.size()];
        for (int j = 0; j < exempt; ++j) keep += top[j];
        return keep >= payable ? 0 : uint64_t(payable - uint64_t(keep));
    }

    void search(size_t depth, int32_t last, int q, int64_t cursor, uint64_t cost, uint64_t unplacedSize) {
        if (!enter_level(s)) return;
        if (depth == recs.size()) {
            if (cost < best) {
                best = cost;
                bestOrder = order;
                bestPos = pos;
                if (s.limits.staleness.count())
                    s.staleDeadline = std::chrono::steady_clock::now() + s.limits.staleness;
            }
            return;
        }
        // With three qualifying records placed, every record still to come
        // that is not fixed needs room in front of it (it qualifies, or it
        // comes after one that does).
        const bool gapped = q >= 3 && spacing && last >= 0;
        const uint64_t lb = lowerBound(cursor, unplacedSize, gapped, spacing && s.afterPC && !gapped ? 3 - std::min(q, 3) : 0);
        if (lb == UINT64_MAX || cost + lb >= best) return;
        if (memo.dominated(mask, hash, (uint32_t(last + 1) << 3) | uint32_t(q), cursor, cost)) return;

        std::vector<exact_child>& kids = children[depth];
        kids.clear();
        for (uint32_t i = 0; i < recs.size(); ++i) {
            if (placed(i)) continue;
            const exact_record& r = recs[i];
            const int nq = std::min(4, q + (r.qualifies ? 1 : 0));
            const int64_t start = cursor + gap(r, last, nq);
            if (r.desiredOk && r.desired >= start) kids.push_back({i, r.desired, 0});
            if (r.forced) continue;
            const int64_t shift = solver_place_shift(s, s.regions[size_t(r.region)], start);
            if (shift == kSolverNone || start + shift == r.desired) continue;
            kids.push_back({i, start + shift, r.cost});
        }
        // Records kept in place first, nearest first; then moved ones.
        std::sort(kids.begin(), kids.end(), [](const exact_child& a, const exact_child& b) {
            if ((a.cost != 0) != (b.cost != 0)) return a.cost == 0;
            return a.pos != b.pos ? a.pos < b.pos : a.rec < b.rec;
        });
        for (size_t k = 0; k < children[depth].size(); ++k) {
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

uint64_t solver_cost_floor(solver_state& s) {
    exact_search x(s, UINT64_MAX);
    return x.lowerBound(s.afterStart, x.totalSize, false, x.spacing && s.afterPC ? 3 : 0);
}

bool solver_exact_search(solver_state& s, uint64_t incumbent) {
    exact_search x(s, incumbent);
    if (s.limits.staleness.count()) s.staleDeadline = std::chrono::steady_clock::now() + s.limits.staleness;
    x.search(0, -1, 0, s.afterStart, 0, x.totalSize);
    s.staleDeadline = std::chrono::steady_clock::time_point::max();
    if (x.best >= incumbent || x.bestOrder.size() != x.recs.size()) return false;

    // Adopt it: every record at its planned place, the placed list in disk order.
    const size_t count = s.regions.size() - 2;
    for (size_t i = 0; i < s.regions.size(); ++i) s.regions[i].prev = s.regions[i].next = int32_t(i);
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

void solver_slide(solver_state& s) {
    const bool spacing = solver_spacing_applies(s);
    int qualifying = 0;
    for (int32_t r = s.regions[size_t(s.placed)].next; r != s.placed; r = s.regions[size_t(r)].next) {
        solver_region& x = s.regions[size_t(r)];
        if (qualifies(s, x)) ++qualifying;
        if (x.immovable || x.partitionID == kSolverBoundID || x.base == x.desiredBase) continue;
        const solver_region& p = s.regions[size_t(x.prev)];
        int64_t start = p.base + int64_t(p.size);
        // The room the spacing rule keeps, from the fourth qualifying record on.
        if (spacing && qualifying >= 4 && !x.fixed &&
            (s.afterPC || (x.sizeBeforeMove != 0 && p.size <= p.sizeBeforeMove)))
            ++start;
        const int64_t shift = solver_place_shift(s, x, start);
        if (shift != kSolverNone && start + shift < x.base) x.base = start + shift;
    }
}
