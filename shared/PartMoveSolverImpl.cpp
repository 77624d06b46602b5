#include "shared/PartMoveSolverImpl.h"

#include <algorithm>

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
    if ((s.limits.nodeLimit && s.nodes >= s.limits.nodeLimit) || (s.stageLimit && s.nodes >= s.stageLimit)) {
        s.stopped = true;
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
    s.deadline = std::chrono::steady_clock::now() + s.limits.budget;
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
