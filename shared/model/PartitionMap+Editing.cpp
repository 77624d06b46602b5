// The editing operations of PartitionMap: create, destroy, resize, move, move
// many, reserve space, strip, rename, change type, and the questions asked
// before an edit is queued. Every edit runs under an EditGuard: a refused
// edit (or one that raises) leaves the map as it was.
#include <algorithm>
#include <unordered_set>

#include "base/HVCollections.h"
#include "base/Format.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "shared/model/PartitionMap.h"

namespace {

bool addOverflows(uint64_t a, uint64_t b) { return a + b < a; }

PartitionObjRef asPartition(const DiskRegionRef& z) { return std::dynamic_pointer_cast<PartitionObj>(z); }

}  // namespace

// ---- undo scope ----

struct PartitionMap::EditGuard::Saved {
    std::vector<PartitionObjRef> partitions;
    std::vector<DiskRegionRef> freeZones;
    std::vector<std::pair<DiskRegionRef, DiskRegionRef>> objects;  // object, its saved state
    int repairState;
    uint64_t usableStart, usableEnd, temporarilyReservedSpace;
    bool ignoreOverlappingZones, ignoreReservedSpaces;
    std::shared_ptr<void> scheme;
};

PartitionMap::EditGuard::EditGuard(PartitionMap& map) : map_(map) {
    if (map_.editDepth_++ > 0) return;
    saved_ = std::make_unique<Saved>();
    Saved& s = *saved_;
    s.partitions = map.partitions_;
    s.freeZones = map.freeZones_;
    std::unordered_set<const DiskRegion*> seen;
    for (const auto& p : map.partitions_)
        if (seen.insert(p.get()).second) s.objects.emplace_back(p, p->copy());
    for (const auto& z : map.freeZones_)
        if (seen.insert(z.get()).second) s.objects.emplace_back(z, z->copy());
    s.repairState = map.repairState_;
    s.usableStart = map.usableStart_;
    s.usableEnd = map.usableEnd_;
    s.temporarilyReservedSpace = map.temporarilyReservedSpace_;
    s.ignoreOverlappingZones = map.ignoreOverlappingZones_;
    s.ignoreReservedSpaces = map.ignoreReservedSpaces_;
    s.scheme = map.saveSchemeState();
}

PartitionMap::EditGuard::~EditGuard() {
    --map_.editDepth_;
    if (!saved_ || committed_) return;
    try {
        Saved& s = *saved_;
        map_.partitions_ = std::move(s.partitions);
        map_.freeZones_ = std::move(s.freeZones);
        for (auto& [object, state] : s.objects) {
            object->assignFrom(*state);
            object->DiskRegion::setPartitionMap(&map_);
        }
        map_.resetOrderedZones();
        map_.repairState_ = s.repairState;
        map_.usableStart_ = s.usableStart;
        map_.usableEnd_ = s.usableEnd;
        map_.temporarilyReservedSpace_ = s.temporarilyReservedSpace;
        map_.ignoreOverlappingZones_ = s.ignoreOverlappingZones;
        map_.ignoreReservedSpaces_ = s.ignoreReservedSpaces;
        map_.restoreSchemeState(s.scheme);
    } catch (...) {
        // Restoring copies plain fields; nothing here is expected to raise.
    }
}

bool PartitionMap::EditGuard::commit(bool ok) {
    if (ok) committed_ = true;
    return ok;
}

// ---- edits ----

PartitionObjRef PartitionMap::createPartitionOfType(const std::string& type, uint64_t base, uint64_t length,
                                                    const std::optional<std::string>& name, int32_t partitionID,
                                                    const ValueDict& properties) {
    EditGuard guard(*this);
    if (isFull()) return nullptr;
    if (length == 0 || addOverflows(base, length)) return nullptr;
    if (partitionID == -1)
        partitionID = getAndIncrementNextPartitionID();
    else
        QV_MODEL_ASSERT(indexFromID(partitionID) == partitions_.size(), "Conflicting partition");
    PartitionObjRef p = mapClass().partitionWithBase(base, length, type, name, partitionID);
    if (!p || !addPartition(p, properties)) return nullptr;
    if (!recomputeSystemPartitions()) return nullptr;
    guard.commit(true);
    return p;
}

bool PartitionMap::destroyPartition(uint32_t index) {
    EditGuard guard(*this);
    if (index >= partitions_.size()) return false;
    PartitionObjRef p = partitions_[index];
    if (p->isFree()) return guard.commit(true);
    removeZone(p.get());
    if (p->base() <= usableEnd_) {
        uint64_t room = usableEnd_ - p->base();
        uint64_t length = room == UINT64_MAX ? p->size() : std::min(room + 1, p->size());
        addFreeZoneAt(p->base(), length);
    }
    return guard.commit(recomputeSystemPartitions());
}

bool PartitionMap::resizePartitionWithID(int32_t partitionID, uint64_t newLength) {
    EditGuard guard(*this);
    PartitionObjRef p = partitionByID(partitionID);
    if (!p) return false;
    if (p->isFree() || newLength == p->size()) return guard.commit(true);
    if (newLength == 0 || addOverflows(p->base(), newLength)) return false;
    if (isStoredOnDisk(*p) && !onDeviceBlocks(p->base(), newLength)) return false;
    if (ignoreOverlappingZones_) {
        p->setSize(newLength);
        resortZone(p);
        return guard.commit(true);
    }
    if (newLength < p->size()) {
        uint64_t oldEnd = p->end();
        p->setSize(newLength);
        resortZone(p);
        addFreeZoneAt(p->end(), oldEnd - p->end());
        recomputeSystemPartitions();
        return guard.commit(true);
    }

    mergeFreeZones();
    const auto& v = orderedZones();
    size_t idx = 0;
    bool found = hv_find(v, p, [](const DiskRegionRef& e, const DiskRegionRef& o) { return zoneOrderCompare(*e, *o); },
                         &idx);
    if (found && v[idx] != p) {
        // Another zone with the same extent: look among the equal neighbours.
        size_t lo = idx, hi = idx;
        while (lo > 0 && zoneOrderCompare(*v[lo - 1], *p) == 0) --lo;
        while (hi + 1 < v.size() && zoneOrderCompare(*v[hi + 1], *p) == 0) ++hi;
        for (size_t i = lo; i <= hi; ++i)
            if (v[i] == p) idx = i;
    }
    QV_MODEL_ASSERT(found && v[idx] == p, "orderedZones corrupt");

    DiskRegionRef next = idx + 1 < v.size() ? v[idx + 1] : nullptr;
    if (!next || next->base() != p->end()) return false;
    PartitionObjRef slide;
    DiskRegionRef take = next;
    if (auto np = asPartition(next); np && np->ignoreForMoving()) {
        DiskRegionRef after = idx + 2 < v.size() ? v[idx + 2] : nullptr;
        if (!after || after->base() != np->end()) return false;
        slide = np;
        take = after;
    }
    uint64_t growth = newLength - p->size();
    if (!take->isFree() || take->size() < growth) return false;
    if (take->size() == growth) {
        removeZone(take.get());
    } else {
        take->removeRegionAtStartOfLength(growth);
        resortZone(take);
    }
    if (slide) {
        slide->setBase(p->base() + newLength);
        resortZone(slide);
    }
    p->setSize(newLength);
    resortZone(p);
    return guard.commit(recomputeSystemPartitions());
}

bool PartitionMap::movePartitionWithID(int32_t partitionID, uint64_t newBase) {
    EditGuard guard(*this);
    uint32_t index = indexFromID(partitionID);
    if (index >= partitions_.size()) return false;
    PartitionObjRef p = partitions_[index];
    if (p->isFree()) return guard.commit(true);
    if (addOverflows(newBase, p->size())) return false;
    destroyPartition(index);
    p->setBase(newBase);
    if (!reserveSpaceForPartition(p, index)) return false;
    return guard.commit(recomputeSystemPartitions());
}

bool PartitionMap::resizeAndMovePartitionWithID(int32_t partitionID, uint64_t newLength, uint64_t newBase) {
    EditGuard guard(*this);
    PartitionObjRef p = partitionByID(partitionID);
    if (p && newLength < p->size()) {
        if (!resizePartitionWithID(partitionID, newLength)) return false;
        return guard.commit(movePartitionWithID(partitionID, newBase));
    }
    if (!movePartitionWithID(partitionID, newBase)) return false;
    return guard.commit(resizePartitionWithID(partitionID, newLength));
}

bool PartitionMap::movePartitions(const PartitionMoves& moves) {
    EditGuard guard(*this);
    std::vector<PartitionObjRef> old;
    old.swap(partitions_);
    resetOrderedZones();
    for (const auto& p : old)
        if (p->isFree()) partitions_.push_back(p);
    for (const auto& p : old)
        if (!p->isFree()) addFreeZoneAt(p->base(), p->size());
    if (moves.ignoreReservedSpaces) ignoreReservedSpaces_ = true;
    for (size_t i = 0; i < old.size(); ++i) {
        const PartitionObjRef& p = old[i];
        if (p->isFree() || p->ignoreForMoving()) continue;
        if (auto it = moves.bases.find(p->partitionID()); it != moves.bases.end()) {
            if (addOverflows(it->second, p->size())) return false;
            p->setBase(it->second);
        }
        if (!reserveSpaceForPartition(p, static_cast<uint32_t>(i))) return false;
    }
    return guard.commit(recomputeSystemPartitions());
}

bool PartitionMap::reserveSpaceForPartition(const PartitionObjRef& partition, uint32_t preferredIndex) {
    // No undo scope of its own: every refusal is decided before the map
    // changes (readers place each partition through here, so this stays cheap).
    return doReserveSpace(partition, preferredIndex);
}

bool PartitionMap::doReserveSpace(const PartitionObjRef& p, uint32_t preferredIndex) {
    // A zero-length partition would vanish at the next merge of free zones.
    if (!p || p->size() == 0 || addOverflows(p->base(), p->size())) return false;
    // The writers store whole device blocks: a partition off that grid would
    // be written somewhere other than where its data lies.
    if (isStoredOnDisk(*p) && !onDeviceBlocks(p->base(), p->size())) return false;
    if (!ignoreOverlappingZones_) {
        mergeFreeZones();
        DiskRegionRef z = zoneAtOrAfterZone(*p);
        p->setPartitionMap(this);
        uint64_t reserve = ignoreReservedSpaces_ ? 0 : p->blocksToReserveAtEnd();
        if (addOverflows(p->end(), reserve)) return false;
        if (!z || z->base() > p->base() || z->end() < p->end() + reserve || !z->isFree()) return false;
        if (z->base() < p->base()) {
            uint64_t oldEnd = z->end();
            z->setEnd(p->base());
            resortZone(z);
            if (oldEnd > p->end()) addFreeZoneAt(p->end(), oldEnd - p->end());
        } else if (z->end() == p->end()) {
            removeZone(z.get());
        } else {
            z->setBaseFixingEnd(p->end());
            resortZone(z);
        }
    }

    if (p->partitionID() == -1) {
        p->setPartitionID(getAndIncrementNextPartitionID());
    } else {
        int32_t id = p->partitionID();
        // The incoming partition keeps its ID; a partition already here with
        // the same ID is renumbered.
        if (id >= nextPartitionID()) raiseNextPartitionIDAbove(id);
        for (const auto& q : partitions_)
            if (q != p && q->partitionID() == id) q->setPartitionID(getAndIncrementNextPartitionID());
    }

    uint32_t count = static_cast<uint32_t>(partitions_.size());
    insertPartition(p, preferredIndex != UINT32_MAX && preferredIndex <= count ? preferredIndex : count);
    return true;
}

void PartitionMap::stripPartitionsIgnoredWhenMoving() {
    std::vector<PartitionObjRef> stripped;
    for (const auto& p : partitions_)
        if (p->ignoreForMoving()) stripped.push_back(p);
    for (const auto& p : stripped) removeZone(p.get());
    for (const auto& p : stripped) addFreeZoneAt(p->base(), p->size());
}

std::optional<std::string> PartitionMap::renameRefusal(int32_t partitionID, const std::string& newName) const {
    PartitionObjRef p = partitionByID(partitionID);
    if (!p) return hv::format(HVLocalized("No partition has ID %d."), partitionID);
    if (!p->couldRename()) return HVLocalized("This partition cannot be renamed.");
    // A zero would end the name on disk.
    if (newName.find('\0') != std::string::npos) return HVLocalized("A partition name cannot hold a zero character.");
    return std::nullopt;
}

std::optional<std::string> PartitionMap::changeTypeRefusal(int32_t partitionID, const std::string& newType) const {
    PartitionObjRef p = partitionByID(partitionID);
    if (!p) return hv::format(HVLocalized("No partition has ID %d."), partitionID);
    if (!p->couldChangeType()) return HVLocalized("The type of this partition cannot be changed.");
    if (!isSupportedPartitionType(newType))
        return hv::format(HVLocalized("This partition map cannot hold a partition of type \"%@\"."), newType);
    return std::nullopt;
}

bool PartitionMap::renamePartition(int32_t partitionID, const std::string& newName) {
    PartitionObjRef p = partitionByID(partitionID);
    if (!p || renameRefusal(partitionID, newName)) return false;
    p->setName(newName);
    return true;
}

bool PartitionMap::changeTypeOfPartition(int32_t partitionID, const std::string& newType) {
    PartitionObjRef p = partitionByID(partitionID);
    if (!p || changeTypeRefusal(partitionID, newType)) return false;
    EditGuard guard(*this);
    p->setType(newType);
    partitionDidChange(p);
    return guard.commit(true);
}

// ---- questions ----

bool PartitionMap::couldCreatePartitionOfType(const std::string& type, uint64_t base, uint64_t length) const {
    if (length == 0 || !isSupportedPartitionType(type)) return false;
    DiskRegionRef z = freeZoneAt(base);
    return z && z->end() - base >= length;
}

bool PartitionMap::couldDestroyPartitionWithID(int32_t partitionID) const {
    PartitionObjRef p = partitionByID(partitionID);
    return p && p->couldDestroy();
}

bool PartitionMap::couldResizePartitionWithID(int32_t partitionID, uint64_t newLength) const {
    PartitionObjRef p = partitionByID(partitionID);
    if (!p) return false;
    if (newLength == p->size()) return true;
    if (newLength == 0) return false;
    uint64_t after = freeSpaceAfter(p->end());
    if (newLength > p->size() && newLength - p->size() > after) return false;
    return p->couldResizeTo(newLength);
}

bool PartitionMap::couldMovePartitionWithID(int32_t partitionID, uint64_t b) const {
    PartitionObjRef p = partitionByID(partitionID);
    if (!p) return false;
    if (b == p->base()) return true;
    if (addOverflows(b, p->size())) return false;
    if (b < p->base() && b + p->size() > p->base()) {
        if (freeSpaceBefore(p->base()) < p->base() - b) return false;
    } else if (b > p->base() && b < p->end() && b + p->size() > p->end()) {
        if (freeSpaceAfter(p->end()) < b - p->base()) return false;
    } else {
        DiskRegionRef z = freeZoneAt(b);
        if (!z || z->end() - b < p->size()) return false;
    }
    return p->couldMoveTo(b);
}
