#include "shared/planner/GPMBlockMoveExtents.h"

GPMBlockMoveExtents::GPMBlockMoveExtents(const GPMExtentSource& source, uint64_t base, uint64_t count) {
    DiskRegion r(base, count, nullptr);
    while (r.size()) {
        GPMRegionRef e = source.getFirstSourceExtentWithin(r, true);
        // Source-map extents begin at the range's start; anything else ends
        // the walk with the rest counted as data.
        const bool wellFormed = e && e->base() == r.base() && e->size() && e->size() <= r.size();
        const uint64_t len = wellFormed ? e->size() : r.size();
        const bool data = wellFormed ? e->hasData() : true;
        if (data) {
            const uint64_t start = r.base() - base;
            if (!extents_.empty() && extents_.back().start + extents_.back().length == start)
                extents_.back().length += len;
            else
                extents_.push_back({start, len});
            dataBlocks_ += len;
        }
        r.removeRegionAtStartOfLength(len);
    }
}

void GPMBlockMoveExtents::extentFunction(block_move_extent* extent, int command, void* userData) {
    auto* self = static_cast<GPMBlockMoveExtents*>(userData);
    *extent = {0, 0};
    switch (command) {
        case BME_START_UP: self->cursor_ = 0; break;
        case BME_START_DOWN: self->cursor_ = self->extents_.size(); break;
        case BME_NEXT_UP:
            if (self->cursor_ < self->extents_.size()) *extent = self->extents_[self->cursor_++];
            break;
        case BME_NEXT_DOWN:
            if (self->cursor_ > 0) *extent = self->extents_[--self->cursor_];
            break;
        default: break;
    }
}
