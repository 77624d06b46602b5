// Zone and free-space queries of PartitionMap, and the free-space
// bookkeeping. Queries search the ordered-zone cache by binary search, so the
// size questions the windows ask on every redraw stay cheap.
#include <algorithm>
#include <typeinfo>

#include "base/Format.h"
#include "base/HVCollections.h"
#include "base/HVException.h"
#include "shared/model/PartitionMap.h"

namespace {

// Index of the first zone whose base is >= block.
size_t lowerBoundBase(const std::vector<DiskRegionRef>& v, uint64_t block) {
    return static_cast<size_t>(std::lower_bound(v.begin(), v.end(), block,
                                                [](const DiskRegionRef& z, uint64_t b) { return z->base() < b; }) -
                               v.begin());
}

PartitionObjRef asPartition(const DiskRegionRef& z) { return std::dynamic_pointer_cast<PartitionObj>(z); }

std::string zonesText(const std::vector<DiskRegionRef>& zones) {
    std::string s = "(";
    for (size_t i = 0; i < zones.size(); ++i) s += (i ? ", " : "") + zones[i]->description();
    return s + ")";
}

}  // namespace

DiskRegionRef PartitionMap::zoneContaining(uint64_t block) const {
    const auto& v = orderedZones();
    if (!zonesOverlap()) {
        // Index of the first zone whose base is above the block.
        size_t i = static_cast<size_t>(std::upper_bound(v.begin(), v.end(), block,
                                                        [](uint64_t b, const DiskRegionRef& z) { return b < z->base(); }) -
                                       v.begin());
        while (i-- > 0) {
            const auto& z = v[i];
            if (z->size() == 0) continue;
            return z->base() <= block && block < z->end() ? z : nullptr;
        }
        return nullptr;
    }
    for (const auto& z : v)
        if (z->base() <= block && block < z->end()) return z;
    return nullptr;
}

PartitionObjRef PartitionMap::partitionAt(uint64_t block) const {
    if (!zonesOverlap()) return asPartition(zoneContaining(block));
    for (const auto& p : partitions_)
        if (p->base() <= block && block < p->end()) return p;
    return nullptr;
}

DiskRegionRef PartitionMap::zoneStartingAt(uint64_t block) const {
    const auto& v = orderedZones();
    DiskRegionRef empty;
    for (size_t i = lowerBoundBase(v, block); i < v.size() && v[i]->base() == block; ++i) {
        if (v[i]->size()) return v[i];
        if (!empty) empty = v[i];
    }
    return empty;
}

DiskRegionRef PartitionMap::zoneEndingAt(uint64_t block) const {
    if (block == 0) return nullptr;
    if (!zonesOverlap()) {
        DiskRegionRef z = zoneContaining(block - 1);
        return z && z->end() == block ? z : nullptr;
    }
    for (const auto& z : orderedZones())
        if (z->size() && z->end() == block) return z;
    return nullptr;
}

DiskRegionRef PartitionMap::freeZoneStartingAt(uint64_t block) const {
    DiskRegionRef z = zoneStartingAt(block);
    return z && z->isFree() ? z : nullptr;
}

DiskRegionRef PartitionMap::freeZoneEndingAt(uint64_t block) const {
    DiskRegionRef z = zoneEndingAt(block);
    return z && z->isFree() ? z : nullptr;
}

DiskRegionRef PartitionMap::freeZoneAt(uint64_t block) const {
    DiskRegionRef z = zoneStartingAt(block);
    if (!z || z->size() == 0) {
        const auto& v = orderedZones();
        size_t i = lowerBoundBase(v, block);
        z = nullptr;
        while (i-- > 0) {
            if (v[i]->size() == 0) continue;
            if (v[i]->end() > block) z = v[i];
            break;
        }
    }
    return z && z->isFree() ? z : nullptr;
}

DiskRegionRef PartitionMap::zoneAtOrAfterZone(const DiskRegion& zone) const {
    const auto& v = orderedZones();
    size_t idx = 0;
    hv_find(v, zone, [](const DiskRegionRef& e, const DiskRegion& z) { return zoneOrderCompare(*e, z); }, &idx);
    if (idx > 0 && v[idx - 1]->end() > zone.base()) return v[idx - 1];
    return idx < v.size() ? v[idx] : nullptr;
}

DiskRegionRef PartitionMap::zoneAtOrAfter(uint64_t block) const {
    DiskRegion probe(block, 0, nullptr);
    return zoneAtOrAfterZone(probe);
}

bool PartitionMap::isVoid(const DiskRegion& zone) const {
    if (zone.size() == 0) return true;
    const auto& v = orderedZones();
    if (zonesOverlap()) {
        for (const auto& z : v)
            if (z->size() && z->base() < zone.end() && zone.base() < z->end()) return false;
        return true;
    }
    size_t i = lowerBoundBase(v, zone.base());
    for (size_t j = i; j-- > 0;) {
        if (v[j]->size() == 0) continue;
        if (v[j]->end() > zone.base()) return false;
        break;
    }
    for (size_t j = i; j < v.size(); ++j) {
        if (v[j]->size() == 0) continue;
        return v[j]->base() >= zone.end();
    }
    return true;
}

DiskRegionRef PartitionMap::bestFreeZoneForSize(uint64_t size) const {
    DiskRegionRef best;
    for (const auto& z : freeZones_) {
        if (z->size() == size) return z;
        if (z->size() > size && (!best || z->size() < best->size())) best = z;
    }
    return best;
}

DiskRegionRef PartitionMap::firstFreeZone() const {
    DiskRegionRef best;
    for (const auto& z : freeZones_)
        if (!best || z->base() < best->base()) best = z;
    return best;
}

DiskRegionRef PartitionMap::lastFreeZone() const {
    DiskRegionRef best;
    for (const auto& z : freeZones_)
        if (!best || z->base() > best->base()) best = z;
    return best;
}

DiskRegionRef PartitionMap::largestFreeZone() const {
    DiskRegionRef best;
    for (const auto& z : freeZones_)
        if (!best || z->size() > best->size()) best = z;
    return best;
}

uint64_t PartitionMap::freeSpace() const {
    uint64_t sum = 0;
    for (const auto& z : freeZones_) sum += z->size();
    return sum;
}

uint64_t PartitionMap::freeSpaceBefore(uint64_t block) const {
    DiskRegionRef z = zoneEndingAt(block);
    return z && z->isFree() ? z->size() : 0;
}

uint64_t PartitionMap::freeSpaceAfter(uint64_t block) const {
    uint64_t at = block;
    for (;;) {
        DiskRegionRef z = zoneStartingAt(at);
        if (!z) return 0;
        if (z->isFree()) return z->size();
        auto p = asPartition(z);
        if (!p || !p->ignoreForMoving() || p->end() <= at) return 0;
        at = p->end();
    }
}

uint64_t PartitionMap::movableOrFreeSpaceAfter(uint64_t block) const {
    uint64_t total = 0, at = block;
    for (;;) {
        if (PartitionObjRef p = partitionAt(at)) {
            if (!p->couldMove() && !p->isFree() && !p->ignoreForMoving()) break;
            total += p->end() - at;
            at = p->end();
        } else {
            uint64_t f = freeSpaceAfter(at);
            if (f == 0) break;
            total += f;
            at += f;
        }
    }
    return total;
}

uint64_t PartitionMap::movableOrFreeSpaceBefore(uint64_t block) const {
    uint64_t total = 0, at = block;
    while (at > 0) {
        if (PartitionObjRef p = partitionAt(at - 1)) {
            if (!p->couldMove() && !p->isFree() && p->ignoreForMoving()) break;
            total += at - p->base();
            at = p->base();
        } else {
            uint64_t f = freeSpaceBefore(at);
            if (f == 0) break;
            total += f;
            at -= f;
        }
    }
    return total;
}

DiskRegionRef PartitionMap::freeRegionAfter(const DiskRegion& zone) const {
    const auto& v = orderedZones();
    auto it = std::find_if(v.begin(), v.end(), [&](const DiskRegionRef& z) { return z.get() == &zone; });
    if (it == v.end()) return nullptr;
    for (++it; it != v.end(); ++it) {
        if ((*it)->isFree()) return *it;
        auto p = asPartition(*it);
        if (!p || !p->ignoreForMoving()) return nullptr;
    }
    return nullptr;
}

bool PartitionMap::getBaseAndSizeOfSpaceAt(uint64_t block, uint64_t* base, uint64_t* size) const {
    DiskRegionRef z = freeZoneAt(block);
    if (!z) return false;
    *base = z->base();
    *size = z->size();
    return true;
}

bool PartitionMap::getBaseAndSizeOfLargestFreeSpace(uint64_t* base, uint64_t* size) const {
    DiskRegionRef z = largestFreeZone();
    if (!z) return false;
    *base = z->base();
    *size = z->size();
    return true;
}

bool PartitionMap::getBaseAndSizeOfFirstFreeSpace(uint64_t* base, uint64_t* size) const {
    DiskRegionRef z = firstFreeZone();
    if (!z) return false;
    *base = z->base();
    *size = z->size();
    return true;
}

bool PartitionMap::getBaseAndSizeOfLastFreeSpace(uint64_t* base, uint64_t* size) const {
    DiskRegionRef z = lastFreeZone();
    if (!z) return false;
    *base = z->base();
    *size = z->size();
    return true;
}

bool PartitionMap::getBaseOfBestFreeSpaceForSize(uint64_t size, uint64_t* base) const {
    DiskRegionRef z = bestFreeZoneForSize(size);
    if (!z) return false;
    *base = z->base();
    return true;
}

// ---- free-space bookkeeping ----

void PartitionMap::mergeFreeZones() {
    orderedZones();
    auto& v = *ordered_;
    DiskRegionRef prev;
    size_t i = 0;
    while (i < v.size()) {
        DiskRegionRef z = v[i];
        if (z->size() == 0) {
            removeZone(z.get());
            continue;
        }
        const DiskRegion* pr = prev.get();
        const DiskRegion* zr = z.get();
        if (pr && typeid(*pr) == typeid(*zr) && prev->isFree() && z->isFree() && prev->end() >= z->base()) {
            if (z->end() > prev->end()) prev->setEnd(z->end());
            removeZone(z.get());
            continue;
        }
        prev = z;
        ++i;
    }
    overlapState_ = -1;
}

void PartitionMap::addFreeZoneAt(uint64_t base, uint64_t length) {
    if (ignoreOverlappingZones_) return;
    auto region = DiskRegion::regionWithBase(base, length, this);
    if (base + length < base || !isVoid(*region))
        throw HVException("QVZoneAlreadyFreeInPartitionMap",
                          hv::format("zones %@, zonebase %llu, zonesize %llu", zonesText(freeZones_), base, length));
    freeZones_.push_back(region);
    insertOrdered(region);
    mergeFreeZones();
}

void PartitionMap::removeFreeZoneAt(uint64_t b, uint64_t l) {
    uint64_t e = b + l;
    DiskRegionRef z;
    if (e >= b)
        for (const auto& f : freeZones_)
            if (f->base() <= b && f->end() >= e) {
                z = f;
                break;
            }
    if (!z)
        throw HVException("QVZoneNotFreeInPartitionMap",
                          hv::format("zones %@, zonebase %llu, zonesize %llu", zonesText(freeZones_), b, l));
    if (z->base() == b && z->end() == e) {
        removeZone(z.get());
    } else if (z->base() == b) {
        z->removeRegionAtStartOfLength(l);
        resortZone(z);
    } else if (z->end() == e) {
        z->removeRegionAtEndOfLength(l);
        resortZone(z);
    } else {
        auto tail = DiskRegion::regionWithBase(e, z->end() - e, this);
        freeZones_.push_back(tail);
        insertOrdered(tail);
        z->setEnd(b);
        resortZone(z);
    }
}

void PartitionMap::removeAllFreeZones() {
    std::vector<DiskRegionRef> free;
    free.swap(freeZones_);
    partitions_.erase(std::remove_if(partitions_.begin(), partitions_.end(),
                                     [](const PartitionObjRef& p) { return p->isFree(); }),
                      partitions_.end());
    if (ordered_) {
        auto& v = *ordered_;
        v.erase(std::remove_if(v.begin(), v.end(), [](const DiskRegionRef& z) { return z->isFree(); }), v.end());
        overlapState_ = -1;
    }
}
