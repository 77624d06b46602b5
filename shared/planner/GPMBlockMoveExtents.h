// The data extents of one source range, served to the block mover's extent
// callback, so that a fast move copies only the blocks a volume uses.
#pragma once

#include <cstdint>
#include <vector>

#include "libfsutils/block_move.h"
#include "shared/planner/GPMRegion.h"

class GPMBlockMoveExtents {
public:
    // Walks [base, base + count) of the source map; extents are counted in
    // blocks from base, adjacent data extents joined.
    GPMBlockMoveExtents(const GPMExtentSource& source, uint64_t base, uint64_t count);

    const std::vector<block_move_extent>& extents() const { return extents_; }
    uint64_t dataBlocks() const { return dataBlocks_; }

    // A block_move_extent_fn; user_data is the GPMBlockMoveExtents. The
    // cursor lies between extents: NEXT_UP yields the one above it and steps
    // over it, NEXT_DOWN the one below; length 0 ends the walk.
    static void extentFunction(block_move_extent* extent, int command, void* userData);

private:
    std::vector<block_move_extent> extents_;
    uint64_t dataBlocks_ = 0;
    size_t cursor_ = 0;
};
