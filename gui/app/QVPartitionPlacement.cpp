#include "gui/app/QVPartitionPlacement.h"

#include <algorithm>

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/model/PartitionMap.h"

namespace QVPlacement {

namespace {

struct Region {
    uint64_t base = 0;
    uint64_t size = 0;
    uint64_t end() const { return base + size; }
};

// The region as the map lets a new partition of the type use it.
Region adjusted(PartitionMap& map, uint64_t base, uint64_t size, const std::string& type) {
    Region r{base, size};
    map.adjustBase(&r.base, &r.size, type);
    // A scheme that moved the base past the end leaves nothing.
    if (r.base < base || r.end() < r.base || r.end() > base + size) return {base, 0};
    // The room a PC map keeps for boot records is taken from the region's
    // start: a logical partition's record lies in the block before it.
    if (map.needsExtendedBootRecordSpacing() && r.base == base && r.size < size) r.base = base + size - r.size;
    return r;
}

std::optional<Region> adjustedZone(PartitionMap& map, const DiskRegionRef& zone, const std::string& type) {
    if (!zone) return std::nullopt;
    return adjusted(map, zone->base(), zone->size(), type);
}

// The free space just before the partition (ending at its base).
Region spaceBefore(PartitionMap& map, const PartitionObj& p, const std::string& type) {
    const uint64_t free = map.freeSpaceBefore(p.base());
    if (free == 0) return {p.base(), 0};
    return adjusted(map, p.base() - free, free, type);
}

// The free region after the partition (past any kept out of moves).
Region spaceAfter(PartitionMap& map, const PartitionObjRef& p, const std::string& type) {
    const DiskRegionRef region = map.freeRegionAfter(*p);
    if (!region) return {p->end(), 0};
    return adjusted(map, region->base(), region->size(), type);
}

// Whether the map would make the partition: asked of a copy, under an ID no
// map holds yet (the process's counter is left as it is).
bool mapTakes(const PartitionMap& map, const std::string& type, uint64_t base, uint64_t size) {
    const auto copy = map.copy();
    return copy->createPartitionOfType(type, base, size, std::nullopt, PartitionMap::nextPartitionID(), {}) != nullptr;
}

}  // namespace

std::vector<int32_t> anchorIndexes(const PartitionMap& map) {
    std::vector<int32_t> out;
    const auto& parts = map.partitions();
    for (size_t i = 0; i < parts.size(); i++)
        if (!parts[i]->ignoreForMoving()) out.push_back(static_cast<int32_t>(i));
    return out;
}

std::optional<uint64_t> roomAtBlock(PartitionMap& map, uint64_t block, const std::string& type) {
    uint64_t base = 0, size = 0;
    if (!map.getBaseAndSizeOfSpaceAt(block, &base, &size)) return std::nullopt;
    const Region r = adjusted(map, base, size, type);
    if (block < r.base || block >= r.end()) return std::nullopt;
    return r.end() - block;
}

Result place(PartitionMap& map, const Request& in) {
    Result out;
    const std::string& type = in.type;
    uint64_t size = in.size;

    // 1. The largest free space, trimmed.
    Region largest;
    {
        uint64_t b = 0, s = 0;
        if (map.getBaseAndSizeOfLargestFreeSpace(&b, &s)) largest = adjusted(map, b, s, type);
    }
    // 2. The free size the size is measured against.
    uint64_t freeSize = largest.size;
    if (in.mode == AtBlock) {
        uint64_t b = 0, s = 0;
        if (map.getBaseAndSizeOfSpaceAt(in.block, &b, &s)) freeSize = adjusted(map, b, s, type).size;
    }
    if (in.automaticSize) size = freeSize;
    // 3.
    if (in.clamp && !in.automaticSize && size > freeSize) {
        size = freeSize;
        out.clampedSize = size;
    }
    // 4.
    if (size == 0) return out;

    // 5. The partitions modes 1 and 2 can refer to.
    const auto& parts = map.partitions();
    auto partitionAt = [&](int32_t index) -> PartitionObjRef {
        if (index < 0 || static_cast<size_t>(index) >= parts.size()) return nullptr;
        return parts[static_cast<size_t>(index)];
    };
    out.partitionIndex = in.partitionIndex;
    if (in.mode == BeforePartition || in.mode == AfterPartition) {
        int32_t firstEnabled = -1;
        bool selectedEnabled = false;
        for (int32_t index : anchorIndexes(map)) {
            const PartitionObjRef& p = parts[static_cast<size_t>(index)];
            const Region r = in.mode == BeforePartition ? spaceBefore(map, *p, type) : spaceAfter(map, p, type);
            const bool enabled = r.size >= size || (in.automaticSize && r.size != 0);
            out.anchors.push_back({index, enabled});
            if (enabled && firstEnabled < 0) firstEnabled = index;
            if (enabled && index == in.partitionIndex) selectedEnabled = true;
        }
        if (!selectedEnabled) out.partitionIndex = firstEnabled;
    }

    // 6.
    switch (in.mode) {
    case BestFit:
        if (in.automaticSize) {
            out.valid = largest.size != 0;
            out.base = largest.base;
            break;
        } else {
            std::optional<Region> best;
            for (const DiskRegionRef& z : map.orderedZones()) {
                if (!z->isFree() || z->size() == 0) continue;
                const Region r = adjusted(map, z->base(), z->size(), type);
                if (r.size < size) continue;
                if (r.size == size) {
                    best = r;
                    break;
                }
                if (!best || r.size < best->size) best = r;
            }
            out.valid = best.has_value();
            if (best) out.base = best->base;
        }
        break;
    case BeforePartition: {
        const PartitionObjRef p = partitionAt(out.partitionIndex);
        if (!p) break;
        const Region r = spaceBefore(map, *p, type);
        if (r.size == 0) break;
        if (in.automaticSize) size = r.size;
        // Flush with the end of the trimmed space: what the scheme keeps free
        // after a new partition of the type stays free.
        out.valid = r.size >= size;
        out.base = r.end() - std::min(size, r.size);
        // On a PC map the partition may become logical, its boot record in
        // the block before it: then the new one ends a device block earlier.
        const uint64_t ratio = std::max<uint64_t>(1, map.realBlockSize() / std::max<uint32_t>(1, map.blockSize()));
        if (out.valid && map.needsExtendedBootRecordSpacing() && !mapTakes(map, type, out.base, size)) {
            if (in.automaticSize && size > ratio) size -= ratio;
            if (out.base >= r.base + ratio && !in.automaticSize) out.base -= ratio;
            else if (!in.automaticSize) out.valid = false;
        }
        break;
    }
    case AfterPartition: {
        const PartitionObjRef p = partitionAt(out.partitionIndex);
        if (!p) break;
        const Region r = spaceAfter(map, p, type);
        out.base = r.base;
        if (in.automaticSize) size = r.size;
        out.valid = r.size != 0 && r.size >= size;
        break;
    }
    case FirstFree:
    case LastFree: {
        const std::optional<Region> r =
            adjustedZone(map, in.mode == FirstFree ? map.firstFreeZone() : map.lastFreeZone(), type);
        if (!r || r->size == 0) break;
        if (in.automaticSize) size = r->size;
        out.valid = r->size >= size;
        out.base = r->base;
        // At the end of the space: the partition ends where the space ends.
        if (in.mode == LastFree && r->size > size) out.base += r->size - size;
        break;
    }
    case AtBlock: {
        const std::optional<uint64_t> room = roomAtBlock(map, in.block, type);
        if (!room) break;
        if (in.automaticSize) size = *room;
        out.valid = *room >= size;
        out.base = in.block;
        break;
    }
    default: break;
    }
    out.size = size;
    // 7.
    if (out.valid && in.otherType && !map.isSupportedPartitionType(type)) out.valid = false;
    if (out.size == 0) out.valid = false;
    // Only a placement the map takes is valid: the queue never refuses what
    // the sheet offered.
    if (out.valid && !mapTakes(map, type, out.base, out.size)) out.valid = false;
    return out;
}

std::string defaultName(const PartitionMap& map) {
    const std::string key = "New Partition (Default Name)";
    std::string first = HVLocalized(key);
    // Without a localisation the key's English text is the plain name.
    if (first == key) first = HVLocalized("New Partition");
    auto taken = [&](const std::string& name) {
        for (const PartitionObjRef& p : map.partitions())
            if (p->storedName() && *p->storedName() == name) return true;
        return false;
    };
    std::string name = first;
    for (unsigned n = 1; taken(name); n++) name = hv::format(HVLocalized("New Partition %u"), n);
    return name;
}

}  // namespace QVPlacement
