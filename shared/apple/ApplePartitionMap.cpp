// Class side, new maps, copies, the editing answers, growing onto a larger
// disk and the type mapping of the Apple scheme.
#include "shared/apple/ApplePartitionMap.h"

#include <algorithm>
#include <strings.h>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "shared/apple/AppleSupportClasses.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/operations/PartOperation.h"
#include "shared/model/PartitionTypeMap.h"

namespace {
constexpr const char* kMap = "Apple_partition_map";
constexpr const char* kFree = "Apple_Free";

PartitionTypeMap& registry() { return PartitionTypeMap::sharedPartitionTypeMap(); }

}  // namespace

// ---- class side ----

const ApplePartitionMapClass& ApplePartitionMap::classObject() {
    static const ApplePartitionMapClass cls;
    return cls;
}

PartitionMapReadResult ApplePartitionMapClass::partitionMapWithDiskCache(DiskCache* cache,
                                                                         PartitionMapDeviceRef device) const {
    return readInto(PartitionMap::makeWithDevice<ApplePartitionMap>(std::move(device)), cache);
}

std::string ApplePartitionMapClass::userVisibleName() const { return HVLocalized("Apple"); }

std::shared_ptr<PartitionObj> ApplePartitionMapClass::partitionWithBase(uint64_t base, uint64_t size,
                                                                        const std::string& type,
                                                                        const std::optional<std::string>& name,
                                                                        int32_t partitionID) const {
    return std::make_shared<ApplePartitionObj>(base, size, type, name, partitionID);
}

bool ApplePartitionMapClass::isSupportedPartitionType(const std::string& type) const {
    // The type field holds 32 bytes; a longer type would read back as another.
    return !type.empty() && type.size() <= 32 && strcasecmp(type.c_str(), kFree) != 0 &&
           strcasecmp(type.c_str(), kMap) != 0;
}

std::optional<std::string> ApplePartitionMapClass::mapPartitionTypeForPartition(
    const PartitionObj* partition, const std::string& type, const PartitionMapClass& scheme) const {
    if (scheme.isSubclassOfClass(*this)) return type;
    if (!registry().isKnownType(type, scheme)) return std::nullopt;
    if (type == "Apple_HFS") {
        const Value v = partition ? findPropertyValueForKeyText(partition->filesystemProperties(), "FS Version") : Value();
        return std::string(v.isNumber() && v.int64Value() == 5 ? "Apple_HFSX" : "Apple_HFS");
    }
    if (type == "MS_Data_Partition") return windowsDataPartitionType(partition);
    return PartitionMapClass::mapPartitionTypeForPartition(partition, type, scheme);
}

// ---- construction ----

ApplePartitionMap::ApplePartitionMap(PartitionMapDeviceRef device) : PartitionMap(std::move(device)) {
    registerAppleSupportClasses();
}

std::shared_ptr<ApplePartitionMap> ApplePartitionMap::newMap(PartitionMapDeviceRef device, uint32_t required,
                                                             int32_t idStart) {
    auto map = PartitionMap::makeWithDevice<ApplePartitionMap>(std::move(device));
    if (required != 0 || idStart != -1) {
        const bool setIDs = idStart != -1;
        const int32_t previous = setIDs ? setNextPartitionID(idStart) : 0;
        map->layoutNew(required);
        if (setIDs) setNextPartitionID(previous);
    }
    return map;
}

void ApplePartitionMap::initWithDevice() {
    PartitionMap::initWithDevice();
    layoutNew(0);
}

void ApplePartitionMap::layoutNew(uint32_t q) {
    while (!partitions().empty()) removeZone(partitions().back().get());
    removeAllFreeZones();
    resetOrderedZones();
    f_ = Fields{};
    const uint64_t media = device() ? device()->mediaSize() : 0;
    uint32_t b = device() ? device()->mediaBlockSize() : 512;
    if (b < 512 || b % 512 != 0 || b > kMaxBlockSize) b = 512;
    uint64_t d = media / b;
    while (d > UINT32_MAX && b < kMaxBlockSize) {
        b *= 2;
        d /= 2;
    }
    f_.realBlockSize = b;
    f_.realDiskBlocks = d;
    const uint64_t r = ratio();
    f_.diskBlocks = r * d;
    const uint64_t m = (uint64_t(q) + 64) / 64 * 64;
    f_.partMapLen = static_cast<uint32_t>(std::min<uint64_t>(m - 1, UINT32_MAX));
    // Entries count 32-bit blocks: space past block 0xFFFFFFFF is not used.
    const uint64_t end = r * std::min<uint64_t>(d, UINT32_MAX);
    if (d >= m && m * r < end) {
        auto mapPart = std::make_shared<ApplePartitionObj>(r, r * f_.partMapLen, kMap, std::nullopt,
                                                           getAndIncrementNextPartitionID());
        mapPart->setIsSystem(true);
        mapPart->setDataCnt(mapPart->size());
        PartitionMap::addPartition(mapPart);
        PartitionMap::addPartition(makeFree(m * r, end - m * r));
        setUsableStart(r);
        setUsableEnd(end - 1);
        mapPart->readSizing();
    } else {
        // Too small for a map: only free space.
        if (f_.diskBlocks) PartitionMap::addPartition(makeFree(0, f_.diskBlocks));
        setUsableStart(0);
        setUsableEnd(f_.diskBlocks ? f_.diskBlocks - 1 : 0);
    }
}

ApplePartitionObjRef ApplePartitionMap::makeFree(uint64_t base, uint64_t size) const {
    auto p = std::make_shared<ApplePartitionObj>(base, size, kFree, std::nullopt, getAndIncrementNextPartitionID());
    p->setIsSystem(true);
    return p;
}

std::shared_ptr<PartitionMap> ApplePartitionMap::copy() const {
    auto m = std::shared_ptr<ApplePartitionMap>(new ApplePartitionMap(*this));
    m->checkInvariants();
    return m;
}

std::shared_ptr<void> ApplePartitionMap::saveSchemeState() const { return std::make_shared<Fields>(f_); }

void ApplePartitionMap::restoreSchemeState(const std::shared_ptr<void>& state) {
    if (state) f_ = *std::static_pointer_cast<Fields>(state);
}

ApplePartitionObjRef ApplePartitionMap::partitionMapPartition() const {
    for (const auto& p : partitions())
        if (p->type() == kMap) return std::dynamic_pointer_cast<ApplePartitionObj>(p);
    return nullptr;
}

std::vector<const PartitionMapClass*> ApplePartitionMap::convertSchemes() const {
    return {&GPTPartitionMap::classObject(), &PCPartitionMap::classObject()};
}

std::optional<std::vector<PartitionMapKernelEntry>> ApplePartitionMap::kernelPartitions() const {
    std::vector<PartitionMapKernelEntry> out;
    unsigned n = 0;
    for (const auto& p : partitions()) {
        if (p->isTemporary()) continue;
        n++;
        // The kernel lists every entry, free space and the map's own included.
        if (p->size()) out.push_back({n, p->base(), p->size()});
    }
    return out;
}

// ---- free space ----

void ApplePartitionMap::mergeFreeZones() {
    PartitionMap::mergeFreeZones();
    if (!partitions().empty() && repairState() == 0)
        if (auto m = partitionMapPartition()) m->readSizing();
}

void ApplePartitionMap::addFreeZoneAt(uint64_t base, uint64_t length) {
    if (ignoreOverlappingZones()) return;
    DiskRegion probe(base, length, nullptr);
    if (base + length < base || !isVoid(probe))
        throw HVException("QVZoneAlreadyFreeInPartitionMap",
                          hv::format("zonebase %llu, zonesize %llu", base, length));
    PartitionMap::addPartition(makeFree(base, length));
    mergeFreeZones();
}

// ---- editing ----

bool ApplePartitionMap::addPartition(PartitionObjRef partition, const ValueDict&) {
    auto p = std::dynamic_pointer_cast<ApplePartitionObj>(partition);
    if (!p) p = std::make_shared<ApplePartitionObj>(*partition);
    EditGuard guard(*this);
    // Entries count blocks of the map's block size.
    const uint64_t r = ratio();
    if (p->base() % r != 0 || p->size() % r != 0) return guard.commit(false);
    if (!reserveSpaceForPartition(p)) return guard.commit(false);
    mergeFreeZones();
    return guard.commit(ignoreOverlappingZones() || realPartitionCount() <= f_.partMapLen);
}

bool ApplePartitionMap::resizePartitionWithID(int32_t id, uint64_t newLength) {
    EditGuard guard(*this);
    if (newLength % ratio() != 0) return guard.commit(false);
    if (!PartitionMap::resizePartitionWithID(id, newLength)) return guard.commit(false);
    auto p = std::dynamic_pointer_cast<ApplePartitionObj>(partitionByID(id));
    if (p && p->type() == kMap && p->isSystem()) {
        const uint64_t capacity = newLength * 512 / f_.realBlockSize;
        if (capacity < realPartitionCount() || capacity > UINT32_MAX) return guard.commit(false);
        f_.partMapLen = static_cast<uint32_t>(capacity);
    }
    return guard.commit(realPartitionCount() <= f_.partMapLen);
}

bool ApplePartitionMap::movePartitionWithID(int32_t id, uint64_t newBase) {
    auto p = partitionByID(id);
    if (!p || p->type() == kMap) return false;
    EditGuard guard(*this);
    if (newBase % ratio() != 0) return guard.commit(false);
    if (!PartitionMap::movePartitionWithID(id, newBase)) return guard.commit(false);
    return guard.commit(ignoreOverlappingZones() || realPartitionCount() <= f_.partMapLen);
}

bool ApplePartitionMap::movePartitions(const PartitionMoves& moves) {
    EditGuard guard(*this);
    for (const auto& [id, base] : moves.bases)
        if (base % ratio() != 0) return guard.commit(false);
    if (!PartitionMap::movePartitions(moves)) return guard.commit(false);
    // Moves can split free space into more entries than the map holds.
    return guard.commit(ignoreOverlappingZones() || realPartitionCount() <= f_.partMapLen);
}

bool ApplePartitionMap::reorderPartition(uint32_t from, uint32_t to) {
    if (from >= partitions().size()) return false;
    PartitionObjRef p = partitions()[from];
    removeZone(p.get());
    insertPartition(p, std::min<uint32_t>(to, static_cast<uint32_t>(partitions().size())));
    return true;
}

bool ApplePartitionMap::canReorderPartition(uint32_t index) const {
    auto p = partitionByIndex(index);
    return p && !p->isFree();
}

bool ApplePartitionMap::sortPartitions() {
    if (realPartitionCount() > f_.partMapLen) return false;
    std::vector<PartitionObjRef> sorted = partitions();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PartitionObjRef& a, const PartitionObjRef& b) { return a->compare(*b) < 0; });
    for (const auto& p : sorted) removeZone(p.get());
    resetOrderedZones();
    for (const auto& p : sorted) PartitionMap::addPartition(p);
    return true;
}

std::optional<std::string> ApplePartitionMap::renameRefusal(int32_t id, const std::string& newName) const {
    if (auto why = PartitionMap::renameRefusal(id, newName)) return why;
    if (newName.size() > 32)
        return hv::format(HVLocalized("An Apple partition name holds at most 32 bytes; this one has %u."),
                          static_cast<uint32_t>(newName.size()));
    return std::nullopt;
}

bool ApplePartitionMap::setProperty(QVPropertyKey key, uint32_t index, const Value& value, bool* requiresWrite,
                                    HVError* error) {
    if (index >= partitions().size()) return false;
    return partitions()[index]->setProperty(key, value, requiresWrite, error);
}

// ---- growing onto a larger disk ----

bool ApplePartitionMap::couldExpand() const { return const_cast<ApplePartitionMap*>(this)->expandCommittingChanges(false); }

bool ApplePartitionMap::expand() { return expandCommittingChanges(true); }

bool ApplePartitionMap::expandCommittingChanges(bool commit) {
    // 1-2: the disk has grown, and the map has room for an entry more when
    // the last partition is not free space.
    uint64_t k = realPartitionCount();
    if (k > f_.partMapLen) return false;
    const uint64_t s = usableEnd() + 1;
    if (s >= f_.diskBlocks) return false;
    PartitionObjRef last = partitionAt(usableEnd());
    const bool lastFree = last && last->isFree();
    if (!lastFree) k++;
    if (k > f_.partMapLen) return false;

    // 3-4: a larger block size while the count does not fit in 32 bits.
    uint64_t b = f_.realBlockSize, d = f_.realDiskBlocks, e = f_.partMapLen;
    ApplePartitionObjRef m = partitionMapPartition();
    uint64_t newEnd = d * b;
    while (d > UINT32_MAX) {
        const uint64_t limit = b * uint64_t(UINT32_MAX);
        const uint64_t b2 = 2 * b;
        newEnd = limit;
        if (!m || b2 > kMaxBlockSize) break;
        const uint64_t e2 = m->end() * 512 / b2;
        if (e2 < 1 || e2 - 1 < k) break;
        const uint64_t r2 = b2 / 512;
        bool aligned = true;
        // Every entry but the map's own must stay on whole blocks (the free
        // last entry too: it keeps its base when the new space joins it).
        for (const auto& p : partitions())
            if (p != m && !p->isTemporary() && (p->base() % r2 || p->size() % r2)) aligned = false;
        if (!aligned) break;
        d /= 2;
        b = b2;
        e = e2 - 1;
        newEnd = d * b;
    }
    // 5-6: there is new space past the old end; a check stops here.
    const uint64_t t = newEnd / 512;
    if (t <= s) return false;
    if (!commit) return true;

    // 7: the new geometry, the map's own entry in it, the new space free.
    f_.realBlockSize = static_cast<uint32_t>(b);
    f_.realDiskBlocks = d;
    f_.partMapLen = static_cast<uint32_t>(std::min<uint64_t>(e, UINT32_MAX));
    const uint64_t r = ratio();
    if (m) {
        const uint64_t oldEnd = m->end();
        m->setBase(r);
        m->setSize(oldEnd > r ? (oldEnd - r) / r * r : 0);
        partitionDidChange(m);
    }
    PartitionMap::addPartition(makeFree(s, t - s));
    setUsableEnd(t - 1);
    setUsableStart(r);
    mergeFreeZones();
    return true;
}
