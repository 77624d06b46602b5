/*
 * Holds one disk's partitions in map order and its free space in two lists, and derives from them
 * a single list of zones sorted by position. That sorted list is built by orderedZones when first
 * read; insertPartition, replacePartition, removeZone and partitionDidChange then patch it in
 * place, and while it does not exist they leave it alone. A free partition stands in both source
 * lists but only once in the sorted one, and every edit has to keep that true. The scheme hooks
 * have base versions that log or raise, for schemes that bring none of their own.
 */
#include "shared/model/PartitionMap.h"

#include <algorithm>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "base/Format.h"
#include "base/HVCollections.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "shared/model/QVLog.h"

// Compares instead of subtracting, since a 64-bit difference would not fit the int answer. Base
// 100 with size 50 sorts before base 100 with size 80.
int zoneOrderCompare(const DiskRegion& a, const DiskRegion& b) {
    if (a.base() != b.base()) return a.base() < b.base() ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

namespace {

int zoneRefCompare(const DiskRegionRef& a, const DiskRegionRef& b) { return zoneOrderCompare(*a, *b); }

template <class Ref>
std::string describeArray(const std::vector<Ref>& zones) {
    std::string s = "(";
    for (size_t i = 0; i < zones.size(); ++i) {
        s += i ? ",\n    " : "\n    ";
        s += zones[i] ? zones[i]->description() : "(null)";
    }
    s += zones.empty() ? ")" : "\n)";
    return s;
}

}  // namespace

// ---- construction and copying ----

PartitionMap::PartitionMap(PartitionMapDeviceRef device) : device_(std::move(device)) {}

// Runs after construction so that the virtual addFreeZoneAt reaches the scheme's override. The
// usable end is inclusive: 512000 bytes give 1000 blocks and the range 0 to 999. Without a device
// the block count is 0, and the test keeps 0 - 1 from wrapping.
void PartitionMap::initWithDevice() {
    uint64_t blocks = device_ ? device_->mediaSize() / 512 : 0;
    addFreeZoneAt(0, blocks);
    usableStart_ = 0;
    usableEnd_ = blocks ? blocks - 1 : 0;
}

PartitionMap::PartitionMap(const PartitionMap& s) : device_(s.device_) {
    // Maps each source partition to its copy, so that a free partition standing in both source
    // lists stays one shared object in the new map and does not become two.
    std::unordered_map<const DiskRegion*, DiskRegionRef> copies;
    for (const auto& p : s.partitions_) {
        PartitionObjRef c = p->copyPartition();
        copies[p.get()] = c;
        partitions_.push_back(c);
    }
    for (const auto& z : s.freeZones_) {
        auto it = copies.find(z.get());
        if (it != copies.end()) {
            // A listed partition is taken over only while its copy is free. A PartitionObj listed
            // as free space but absent from the partitions is dropped, and plain regions are
            // copied.
            if (it->second->isFree()) freeZones_.push_back(it->second);
        } else if (!dynamic_cast<const PartitionObj*>(z.get())) {
            freeZones_.push_back(z->copy());
        }
    }
    // A free partition the source did not list as free space is listed now.
    for (const auto& p : partitions_)
        if (p->isFree() && std::find(freeZones_.begin(), freeZones_.end(), p) == freeZones_.end())
            freeZones_.push_back(p);
    for (const auto& p : partitions_) p->setPartitionMap(this);
    for (const auto& z : freeZones_) z->setPartitionMap(this);
    repairState_ = s.repairState_;
    pendingRepair_ = s.pendingRepair_;
    blockZeroDigest_ = s.blockZeroDigest_;
    // Builds the new map's sorted list as a side effect, so both lists must be complete by now.
    checkInvariants();
    usableStart_ = s.usableStart_;
    usableEnd_ = s.usableEnd_;
    ignoreOverlappingZones_ = s.ignoreOverlappingZones_;
    ignoreReservedSpaces_ = s.ignoreReservedSpaces_;
    temporarilyReservedSpace_ = s.temporarilyReservedSpace_;
}

// Zones can outlive the map when someone else still holds a reference, so their back pointers are
// cleared, but only where they still name this map. The qualified call runs DiskRegion's own
// setter even for a PartitionObj.
PartitionMap::~PartitionMap() {
    for (const auto& p : partitions_)
        if (p->partitionMap() == this) p->DiskRegion::setPartitionMap(nullptr);
    for (const auto& z : freeZones_)
        if (z->partitionMap() == this) z->DiskRegion::setPartitionMap(nullptr);
}

std::string PartitionMap::description() const {
    return hv::format("%@ %p {\nFree zones: %@\nPartitions: %@\n}", mapClass().className(),
                      static_cast<const void*>(this), describeArray(freeZones_), describeArray(partitions_));
}

// Multiplying by 31 makes the order count: zone hashes 1 and 2 give 33, while 2 and 1 give 63.
// Only the fields isEqual compares may go in here, or equal maps could hash differently.
uint32_t PartitionMap::hash() const {
    uint32_t h = device_ ? static_cast<uint32_t>(std::hash<std::string>{}(device_->identity())) : 0;
    uint32_t ph = 0, fh = 0;
    for (const auto& p : partitions_) ph = ph * 31 + p->hash();
    for (const auto& z : freeZones_) fh = fh * 31 + z->hash();
    return h ^ ph ^ fh;
}

// Devices are compared by identity, not by pointer. Both lists are compared position by position,
// so the same free zones in another order make the maps unequal. Usable range and repair state do
// not count.
bool PartitionMap::isEqual(const PartitionMap& o) const {
    if (bool(device_) != bool(o.device_)) return false;
    if (device_ && device_->identity() != o.device_->identity()) return false;
    if (partitions_.size() != o.partitions_.size() || freeZones_.size() != o.freeZones_.size()) return false;
    for (size_t i = 0; i < partitions_.size(); ++i)
        if (!partitions_[i]->isEqual(*o.partitions_[i])) return false;
    for (size_t i = 0; i < freeZones_.size(); ++i)
        if (!freeZones_[i]->isEqual(*o.freeZones_[i])) return false;
    return true;
}

// ---- scheme hooks: base behaviour ----

void PartitionMap::logUnimplemented(const char* what) const {
    qv_log(hv::format("Class %@ needs an implementation of %s", mapClass().className(), what));
}

// The answer 1 means "not this scheme", so readInto treats a scheme without a reader as one that
// does not recognise the disk, not as a read error.
int PartitionMap::readPartitionMapWithDiskCache(DiskCache*) {
    logUnimplemented("-readPartitionMapWithDiskCache:.\n");
    return 1;
}

bool PartitionMap::writePartitionMapWithDiskCache(DiskCache*) {
    logUnimplemented("-writePartitionMapWithDiskCache:.\n");
    return false;
}

bool PartitionMap::addPartition(PartitionObjRef, const ValueDict&) {
    logUnimplemented("-addPartition:withProperties:.\n");
    return false;
}

bool PartitionMap::reorderPartition(uint32_t, uint32_t) {
    logUnimplemented("-reorderPartition:to:.\n");
    return false;
}

// Without a scheme's own answer the map counts as full.
bool PartitionMap::isFull() const {
    logUnimplemented("-isFull.\n");
    return true;
}

std::optional<std::string> PartitionMap::defaultPartitionType() const {
    logUnimplemented("-defaultPartitionType\n");
    return std::nullopt;
}

bool PartitionMap::willStartGroupMoveOperation(PartitionMover&) {
    logUnimplemented("-willStartGroupMoveOperation.");
    return false;
}

bool PartitionMap::updateCounterForGroupMoveOperation(PartitionMover&) {
    logUnimplemented("-updateCounterForGroupMoveOperation.");
    return false;
}

bool PartitionMap::finishedGroupMoveOperation(PartitionMover&) {
    logUnimplemented("-finishedGroupMoveOperation.");
    return false;
}

bool PartitionMap::repairDiskWithDiskCache(DiskCache*, PartOperationDelegate*) {
    logUnimplemented("-repairDiskWithDelegate:.");
    return false;
}

// Unlike the hooks above, this one does not return false: the caller gets an exception it has to
// handle.
bool PartitionMap::invalidateWithDiskCache(DiskCache*) {
    throw HVException("UnimplementedMethod", hv::format("Class %@ needs an implementation of "
                                                        "-invalidatecommitWithDiskCache:",
                                                        mapClass().className()));
}

std::optional<std::string> PartitionMap::writeRefusal() const { return offGridRefusal(); }

// With 4096-byte device blocks and 512-byte map blocks r is 8: base 40 with length 16 passes, base
// 63 fails. When the sizes are equal, or blockSize() is 0, r is 1 and everything passes.
bool PartitionMap::onDeviceBlocks(uint64_t base, uint64_t length) const {
    const uint64_t r = blockSize() && realBlockSize() > blockSize() ? realBlockSize() / blockSize() : 1;
    return base % r == 0 && length % r == 0;
}

std::optional<std::string> PartitionMap::offGridRefusal() const {
    for (const auto& p : partitions_)
        if (isStoredOnDisk(*p) && !onDeviceBlocks(p->base(), p->size()))
            return hv::format(HVLocalized("the partition at block %llu (%llu blocks) does not lie on whole %u-byte "
                                          "device blocks"),
                              p->base(), p->size(), realBlockSize());
    return std::nullopt;
}

// Rounds down to a device block: with 4096-byte blocks, 10000 becomes 8192. A block size of 0
// leaves the value unchanged.
uint64_t PartitionMap::roundBaseInBytes(uint64_t bytes) const {
    uint64_t r = realBlockSize();
    return r ? bytes - bytes % r : bytes;
}

// Sizes go down too, so the result never exceeds the request; anything smaller than one device
// block becomes 0.
uint64_t PartitionMap::roundSizeInBytes(uint64_t bytes) const {
    uint64_t r = realBlockSize();
    return r ? bytes - bytes % r : bytes;
}

// ---- partition list ----

void PartitionMap::insertPartition(PartitionObjRef partition, uint32_t index) {
    partition->setPartitionMap(this);
    // An index past the end appends.
    size_t at = std::min<size_t>(index, partitions_.size());
    partitions_.insert(partitions_.begin() + static_cast<std::ptrdiff_t>(at), partition);
    insertOrdered(partition);
    if (partition->isFree()) freeZones_.push_back(partition);
}

// An index out of range is ignored. The free list follows the change: free to free reuses the same
// slot, free to used drops the entry, used to free appends one.
void PartitionMap::replacePartition(uint32_t index, PartitionObjRef with) {
    if (index >= partitions_.size()) return;
    PartitionObjRef old = partitions_[index];
    with->setPartitionMap(this);
    partitions_[index] = with;
    auto it = std::find(freeZones_.begin(), freeZones_.end(), old);
    if (it != freeZones_.end()) {
        if (with->isFree())
            *it = with;
        else
            freeZones_.erase(it);
    } else if (with->isFree()) {
        freeZones_.push_back(with);
    }
    // The local reference in old keeps the replaced partition alive here, because eraseOrdered
    // reads its base and size to find it.
    eraseOrdered(old.get());
    insertOrdered(with);
}

void PartitionMap::removeZone(const DiskRegion* zone) {
    auto f = std::find_if(freeZones_.begin(), freeZones_.end(), [&](const DiskRegionRef& z) { return z.get() == zone; });
    if (f != freeZones_.end()) freeZones_.erase(f);
    auto p = std::find_if(partitions_.begin(), partitions_.end(),
                          [&](const PartitionObjRef& z) { return z.get() == zone; });
    if (p != partitions_.end()) partitions_.erase(p);
    // Comes last because eraseOrdered may read the zone's extent. If the sorted list exists, its
    // own reference keeps a zone it holds alive after the two erasures above.
    eraseOrdered(zone);
}

// To be called after a partition's extent or free state changed in place. The sorted list only
// needs the new position, as free and used partitions both stand in it; the free list gains or
// loses the entry.
void PartitionMap::partitionDidChange(const PartitionObjRef& partition) {
    resortZone(partition);
    auto it = std::find(freeZones_.begin(), freeZones_.end(), partition);
    if (partition->isFree() && it == freeZones_.end()) freeZones_.push_back(partition);
    if (!partition->isFree() && it != freeZones_.end()) freeZones_.erase(it);
}

// An unknown ID gives the partition count, an index that partitionByIndex answers with null, so
// partitionByID needs no check of its own. With duplicate IDs the first in map order wins.
uint32_t PartitionMap::indexFromID(int32_t partitionID) const {
    for (size_t i = 0; i < partitions_.size(); ++i)
        if (partitions_[i]->partitionID() == partitionID) return static_cast<uint32_t>(i);
    return static_cast<uint32_t>(partitions_.size());
}

PartitionObjRef PartitionMap::partitionByID(int32_t partitionID) const {
    return partitionByIndex(indexFromID(partitionID));
}

PartitionObjRef PartitionMap::partitionByIndex(uint32_t index) const {
    return index < partitions_.size() ? partitions_[index] : nullptr;
}

int32_t PartitionMap::IDFromIndex(uint32_t index) const {
    auto p = partitionByIndex(index);
    return p ? p->partitionID() : -1;
}

uint32_t PartitionMap::realPartitionCount() const {
    return static_cast<uint32_t>(
        std::count_if(partitions_.begin(), partitions_.end(), [](const PartitionObjRef& p) { return !p->isTemporary(); }));
}

// When two partitions share a base, the one later in map order replaces the earlier one.
std::map<uint64_t, int32_t> PartitionMap::partitionPositions() const {
    std::map<uint64_t, int32_t> out;
    for (const auto& p : partitions_) out[p->base()] = p->partitionID();
    return out;
}

// ---- ordered-zone cache ----

const std::vector<DiskRegionRef>& PartitionMap::orderedZones() const {
    // Even this const method writes the cache. The returned reference follows later edits, and
    // positions or iterators taken from it do not survive them.
    if (!ordered_) {
        // The free list already holds the free partitions, so only the used ones are added; adding
        // all would list free partitions twice.
        std::vector<DiskRegionRef> zones(freeZones_.begin(), freeZones_.end());
        for (const auto& p : partitions_)
            if (!p->isFree()) zones.push_back(p);
        std::stable_sort(zones.begin(), zones.end(),
                         [](const DiskRegionRef& a, const DiskRegionRef& b) { return zoneOrderCompare(*a, *b) < 0; });
        ordered_ = std::move(zones);
        overlapState_ = -1;
    }
    return *ordered_;
}

void PartitionMap::insertOrdered(const DiskRegionRef& zone) {
    if (!ordered_) return;
    hv_insert_sorted(*ordered_, zone, zoneRefCompare);
    overlapState_ = -1;
}

void PartitionMap::eraseOrdered(const DiskRegion* zone) {
    if (!ordered_) return;
    auto& v = *ordered_;
    size_t idx = 0;
    // The search compares extents only and may land on another zone with the same base and size,
    // so the neighbours on both sides are then checked by pointer.
    auto probe = [&](const DiskRegionRef& e, const DiskRegion* z) { return zoneOrderCompare(*e, *z); };
    if (hv_find(v, zone, probe, &idx)) {
        // Tests idx first and counts down to 0 without wrapping the unsigned index: idx 2 tries 2,
        // 1, 0, and stops early at a different extent.
        for (size_t i = idx + 1; i-- > 0 && zoneOrderCompare(*v[i], *zone) == 0;)
            if (v[i].get() == zone) {
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
                overlapState_ = -1;
                return;
            }
        for (size_t i = idx + 1; i < v.size() && zoneOrderCompare(*v[i], *zone) == 0; ++i)
            if (v[i].get() == zone) {
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
                overlapState_ = -1;
                return;
            }
    }
    // The zone changed its extent since it was sorted in: look everywhere.
    auto it = std::find_if(v.begin(), v.end(), [&](const DiskRegionRef& z) { return z.get() == zone; });
    if (it != v.end()) v.erase(it);
    overlapState_ = -1;
}

void PartitionMap::resortZone(const DiskRegionRef& zone) {
    if (!ordered_) return;
    auto& v = *ordered_;
    // Searches by identity, since the changed extent no longer matches the zone's old place. The
    // zone is taken out before the sorted insert, which relies on the remaining entries being in
    // order.
    auto it = std::find(v.begin(), v.end(), zone);
    if (it == v.end()) return;
    v.erase(it);
    hv_insert_sorted(v, zone, zoneRefCompare);
    overlapState_ = -1;
}

bool PartitionMap::zonesOverlap() const {
    if (overlapState_ < 0) {
        // Fetched before the result is stored, because a rebuild sets overlapState_ back to -1.
        const auto& v = orderedZones();
        uint64_t maxEnd = 0;
        bool overlap = false;
        for (const auto& z : v) {
            // Empty zones hold no blocks and cannot overlap. Ends are exclusive: after a zone 0 to
            // 100, one starting at 100 only touches it, while one starting at 50 overlaps.
            if (z->size() == 0) continue;
            if (z->base() < maxEnd) {
                overlap = true;
                break;
            }
            maxEnd = std::max(maxEnd, z->end());
        }
        overlapState_ = overlap ? 1 : 0;
    }
    return overlapState_ == 1;
}

// ---- invariants ----

void PartitionMap::checkInvariants() const {
    const auto& v = orderedZones();
    std::unordered_set<const DiskRegion*> free, parts;
    for (const auto& z : freeZones_) free.insert(z.get());
    for (const auto& p : partitions_) parts.insert(p.get());
    size_t freeCount = 0, partCount = 0;
    for (const auto& z : v) {
        // A free partition passes both tests and counts in both totals, matching its place in both
        // lists.
        if (z->isFree()) {
            QV_MODEL_ASSERT(free.count(z.get()), "FreeZones doesn't contain object");
            ++freeCount;
        }
        if (dynamic_cast<const PartitionObj*>(z.get())) {
            QV_MODEL_ASSERT(parts.count(z.get()), "Partitions doesn't contain object");
            ++partCount;
        }
    }
    // The membership tests find strays; the totals find what is absent. If freeZones_ lists three
    // zones and one is no longer free, only two are counted and this raises.
    QV_MODEL_ASSERT(freeCount == freeZones_.size(), "DiskRegion count mismatch");
    QV_MODEL_ASSERT(partCount == partitions_.size(), "Partition count mismatch");
}
