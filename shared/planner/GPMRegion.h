// The partition mover's extents: free space, finished space and data parked
// in memory or in free space on disk, with the list operations the mover
// keeps them in, and the search for the source data that belongs at the
// start of a range (skipping blocks a volume does not use when its used-block
// bitmap is known). Everything is counted in 512-byte blocks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "shared/model/DiskRegion.h"

class GPMRegion;
class HVUsedBitmap;
class PartitionMap;
using GPMRegionRef = std::shared_ptr<GPMRegion>;

class GPMRegion : public DiskRegion {
public:
    // Copies base, size and map, and from another GPMRegion its stored
    // location and data flag; never its bytes.
    explicit GPMRegion(const DiskRegion& from);
    static GPMRegionRef regionFrom(const DiskRegion& from) { return std::make_shared<GPMRegion>(from); }

    GPMRegion(const GPMRegion&) = delete;
    GPMRegion& operator=(const GPMRegion&) = delete;

    // A copy without bytes.
    DiskRegionRef copy() const override { return std::make_shared<GPMRegion>(static_cast<const DiskRegion&>(*this)); }
    void assignFrom(const DiskRegion& saved) override;
    std::string description() const override;

    // For data parked on disk: the copy lies at base + storedLocationDelta.
    int64_t storedLocationDelta() const { return storedLocationDelta_; }
    void setStoredLocationDelta(int64_t d) { storedLocationDelta_ = d; }
    // The extent holds data that must be copied.
    bool hasData() const { return hasData_; }
    void setHasData(bool v) { hasData_ = v; }
    // For data parked in memory: size × 512 bytes, or null.
    const std::shared_ptr<std::vector<uint8_t>>& data() const { return data_; }
    void setData(std::shared_ptr<std::vector<uint8_t>> data) { data_ = std::move(data); }

private:
    int64_t storedLocationDelta_ = 0;
    bool hasData_ = false;
    std::shared_ptr<std::vector<uint8_t>> data_;
};

// Cuts s against r and answers whether what is left of s lies inside r:
// s wholly before or after r: false, no change; s starting inside r: true,
// and when it ends beyond r it keeps [s.base, r.end) and the rest goes to
// *remainder; s starting before r: false, s keeps [s.base, r.base) and the
// rest goes to *remainder. The remainder is a copy of s (same class); with a
// null remainder the cut is made all the same.
bool trimRegion(DiskRegion& s, const DiskRegion& r, DiskRegionRef* remainder);

// A size-sorted extent list: descending size, equal sizes by ascending base,
// no two extents overlapping or touching.
using GPMExtentList = std::vector<DiskRegionRef>;

// Adds e, merging it with the extents it touches. A zero-length or
// overlapping extent is a programming error (assertion, list unchanged).
void insertAndMerge(GPMExtentList& list, DiskRegionRef e);
// Moves the element at index to its place by size and base.
void fixOrderingFor(GPMExtentList& list, size_t index);

// The mover's view of where data lies: the source map (before the move), the
// destination map (after it) and the used-block bitmaps of moving volumes.
class GPMExtentSource {
public:
    using UsedBitmaps = std::map<int32_t, std::shared_ptr<HVUsedBitmap>>;
    GPMExtentSource(const PartitionMap* sourceMap, const PartitionMap* destMap, UsedBitmaps usedBitmaps);

    // The first extent at the start of r, or null when r is empty. With
    // inSourceMap r is a source-map range and the extent describes what lies
    // there now; otherwise r is a destination range and the extent gives, in
    // source-map blocks, where the data that belongs at r's start lies now.
    // With a used bitmap, a data extent carries gaps of fewer than 8 free
    // allocation blocks and ends where 8 or more begin; an extent without
    // data covers such a free run.
    GPMRegionRef getFirstSourceExtentWithin(const DiskRegion& r, bool inSourceMap) const;

private:
    const PartitionMap* source_;
    const PartitionMap* dest_;
    UsedBitmaps usedBitmaps_;
};
