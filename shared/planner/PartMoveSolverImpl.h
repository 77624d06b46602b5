// The move planner's search, written as plain functions over plain records.
//
// Every region of the disk is one solver_region in one array; the placed and
// the unplaced list are circular doubly linked lists threaded through the
// array by index, each with a sentinel record at the end of the array. Every
// change to a record is written to an undo log first, so that backtracking
// restores exactly what changed. All positions and sizes are 512-byte blocks.
//
// The time limit is a deadline checked at every 64th level of the search
// (there is no watchdog thread); when it passes, or a node limit is reached,
// every level answers false, the current pass unwinds, and the plan of the
// last adopted pass stands.
//
// After the passes an exact stage, a branch and bound over disk orders,
// searches for a cheaper plan under the same limits; when it ends without
// being stopped, the plan is the cheapest there is, and "no plan" means
// that none exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

class PartitionObj;

// "None" for the signed positions: the most negative 64-bit value.
inline constexpr int64_t kSolverNone = INT64_MIN;
inline constexpr uint32_t kSolverBoundID = 0xFFFFFFFFu;

enum : uint32_t {
    SOLVER_MOVABLE = 0,
    SOLVER_DISPLACED = 1,  // waiting in the unplaced list
    SOLVER_PINNED = 2,     // placed in this pass, or never movable
};

struct solver_region {
    int32_t prev = -1, next = -1;        // list links (indices into the record array)
    int64_t base = kSolverNone;           // position in the plan, after-map blocks
    int64_t desiredBase = kSolverNone;    // where the after map puts it
    int64_t baseBeforeMove = kSolverNone; // base in the before map
    uint64_t size = 0;                    // after size plus the blocks kept free at its end
    uint64_t sizeBeforeMove = 0;          // size in the before map (0 when absent)
    uint64_t cost = 0;                    // paid while away from desiredBase
    const PartitionObj* partition = nullptr;
    uint32_t partitionID = kSolverBoundID;
    uint32_t state = SOLVER_MOVABLE;
    bool fixed = false;      // system partition that cannot move: nothing may overlap it
    bool immovable = false;  // may never get a new base (fixed, bounding, or cannot move)
};

struct solver_log_entry {
    int32_t region;
    int64_t base;
    uint32_t state;
    int32_t next;  // the record that followed it in its list
};

// Limits of one run: the search stops at the first level that sees the
// deadline passed or the node count reached (0 = no node limit), and the plan
// of the last completed pass stands.
struct solver_limits {
    std::chrono::steady_clock::duration budget = std::chrono::seconds(5);
    uint64_t nodeLimit = 0;
    // The exact stage also stops once it has gone this long without finding
    // a cheaper plan (zero: only the budget ends it).
    std::chrono::steady_clock::duration staleness{};
};

// Where planned positions may lie: not below `floor`, on multiples of
// `grain` (512-byte blocks). A record kept at its desired base is exempt.
struct solver_placement {
    int64_t floor = 0;
    int64_t grain = 1;
};

struct solver_state {
    std::vector<solver_region> regions;  // records in use, then the two sentinels
    std::vector<solver_log_entry> log;   // grows as needed
    std::vector<int32_t> scratch;        // per-level candidate lists, used as a stack
    int64_t gain = 0;
    int32_t placed = -1, unplaced = -1;  // sentinel indices
    int64_t beforeStart = 0, beforeEnd = 0, afterStart = 0, afterEnd = 0;  // ends exclusive
    bool beforePC = false, afterPC = false;

    // Search control.
    solver_limits limits;
    std::chrono::steady_clock::time_point deadline{};
    std::chrono::steady_clock::time_point staleDeadline = std::chrono::steady_clock::time_point::max();
    solver_placement placement;
    uint64_t nodes = 0;
    uint64_t stageLimit = 0; // node count that ends the current stage (0 none)
    bool stopped = false;    // a limit was reached: every level returns false
    bool stageStopped = false; // the stage's node budget was reached
    bool timeStopped = false;  // the deadline passed
    bool ruleBroken = false; // the spacing rule met an inconsistency it logged
    uint32_t passes = 0;
};

// Appends the two sentinels behind `count` records and makes both lists empty.
void solver_init_lists(solver_state& s);
void solver_link_after(solver_state& s, int32_t r, int32_t after);
void solver_unlink(solver_state& s, int32_t r);

// Sort order of the records (desiredBase, then size; equal ones by place in
// the array, the higher place first). ia and ib are the places.
bool solver_compare_regions(const solver_region& a, size_t ia, const solver_region& b, size_t ib);
// Smallest shift >= 0 that makes position p usable for r, or kSolverNone.
int64_t solver_min_shift(const solver_state& s, const solver_region& r, int64_t p);
// The shift >= 0 that takes p to the lowest position from p on where r may
// be planned (usable, not below the floor, on the grain), or kSolverNone.
int64_t solver_place_shift(const solver_state& s, const solver_region& r, int64_t p);
// Moves every record away from its desired base to the lowest position it
// may take behind its predecessor (never later than it is).
void solver_slide(solver_state& s);
// Keeps room for extended boot records on PC maps; false when it cannot.
bool solver_spacing_rule(solver_state& s);
void solver_unplace(solver_state& s, int32_t r);
bool solver_place_after(solver_state& s, int32_t r, int32_t g);
bool solver_search(solver_state& s, int32_t r);
// Levels the improvement passes may use before the exact stage takes over.
inline constexpr uint64_t kPassNodes = 20000;

// Whether the spacing rule is in force for this run.
bool solver_spacing_applies(const solver_state& s);
bool solver_run(solver_state& s);
// Total cost of the current plan.
uint64_t solver_plan_cost(const solver_state& s);
// A cost no plan can go below (UINT64_MAX: no plan can exist).
uint64_t solver_cost_floor(solver_state& s);
// Exact stage: a bounded branch and bound over disk orders, under the same
// limits. Adopts and answers true when it finds a plan cheaper than
// `incumbent` (UINT64_MAX when there is no plan yet). When it ends without
// being stopped, the plan in force is the cheapest there is.
bool solver_exact_search(solver_state& s, uint64_t incumbent);

// Does r pay its cost in the current plan.
inline bool solver_paying(const solver_region& r) {
    return r.state == SOLVER_DISPLACED || r.base != r.desiredBase;
}
