// The move planner: where every partition of one disk has to lie after the
// queued changes so that all of them fit and as little data as possible is
// copied. Given the map at the place in the queue where the group move runs
// ("before", overlaps allowed) and the map after the whole queue ("after"),
// it answers new bases by partition ID, in the before map's blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "shared/planner/PartMoveSolverImpl.h"

class PartitionMap;

class PartMoveSolver {
public:
    // New base by partition ID; empty when nothing has to move.
    using Moves = std::map<int32_t, uint64_t>;

    // What one run did, for tests and benchmarks.
    struct Report {
        bool finished = false;  // the search ended before a limit stopped it: the plan is the cheapest
                                // there is, and no plan means none exists
        uint64_t nodes = 0;     // levels of the search entered
        uint32_t passes = 0;    // improvements adopted
        uint64_t cost = 0;      // total cost of the plan (records away from their desired base)
        uint64_t passesCost = UINT64_MAX;  // cost of the passes' plan before the exact stage (none: no plan)
        bool remembered = false;           // answered from an earlier run on the same layout
        std::string reason;                // why there is no plan, when a reason is known
    };

    // Where planned partitions may go, and which partitions must stay at
    // their place in the after map (a manual move is binding).
    struct Placement {
        solver_placement grid;
        std::set<int32_t> pinned;
    };
    // The disk's own placement, from its map as read: nothing below its
    // first data block (2048, or the lowest start of a partition when
    // lower), on 1 MiB when every partition starts on 1 MiB, otherwise on
    // the device block and at least 4 KiB.
    static solver_placement placementForMap(const PartitionMap& asRead);

    // The limits of a request of the user: the exact stage gives up a
    // quarter of a second after its last improvement.
    static solver_limits interactiveLimits();

    // Sets *moves to none first; true with the moves, false when no
    // placement exists (the reason is logged when there is one). The search
    // runs under the interactive limits, with the placement of the before
    // map.
    static bool computeMovesForMapBefore(const PartitionMap& before, const PartitionMap& after,
                                         bool enableFastMove, std::optional<Moves>* moves);
    // The same with explicit limits (a time budget and a node limit) and
    // placement (none: anywhere usable). The answers of the last runs are
    // remembered: the same layout under the same limits is not searched
    // again.
    static bool computeMoves(const PartitionMap& before, const PartitionMap& after, bool enableFastMove,
                             std::optional<Moves>* moves, const solver_limits& limits, Report* report = nullptr,
                             const Placement* placement = nullptr);
    // Forgets the remembered answers (benchmarks).
    static void forgetRememberedPlans();
};
