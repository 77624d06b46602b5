// How a GUID map answers the model's editing operations, its reserved
// pseudo-partitions, its type mapping and the growth of its usable area.
#include <algorithm>

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/gpt/GPTTypes.h"

bool GPTPartitionMapClass::isSupportedPartitionType(const std::string& type) const {
    // The zero GUID marks an unused slot: such a partition would vanish.
    const auto g = gpt_types::guidForType(type);
    return g.has_value() && !(*g == HVUUID());
}

bool GPTPartitionMapClass::canCreatePartitionWithProperty(const std::string& key) const {
    return key == kGPTBootableKey;
}

std::optional<std::string> GPTPartitionMapClass::mapPartitionTypeForPartition(const PartitionObj*,
                                                                              const std::string& type,
                                                                              const PartitionMapClass& scheme) const {
    if (scheme.isSubclassOfClass(*this)) return type;
    // A Linux filesystem of a PC or Apple map (0x83) becomes a Linux
    // filesystem partition, never basic data that Windows offers to format.
    // (The hybrid-MBR reader keeps its own reading of 0x83 records.)
    if (type == "Linux_Ext2FS" && gpt_types::isKnownType(type, scheme.typeScheme())) return std::string("Linux_Filesystem");
    return gpt_types::mapIntoGUID(type, scheme.typeScheme());
}

std::vector<const PartitionMapClass*> GPTPartitionMap::convertSchemes() const {
    return {&ApplePartitionMap::classObject(), &PCPartitionMap::classObject()};
}

bool GPTPartitionMap::isFull() const { return realPartitionCount() >= f_.numEntries; }

std::optional<std::vector<PartitionMapKernelEntry>> GPTPartitionMap::kernelPartitions() const {
    std::vector<PartitionMapKernelEntry> out;
    for (auto& p : partitions()) {
        auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p);
        if (!g || g->isTemporary() || !g->hasMapIndex() || g->size() == 0) continue;
        out.push_back({g->mapIndex() + 1, g->base(), g->size()});
    }
    return out;
}

bool GPTPartitionMap::addPartition(PartitionObjRef partition, const ValueDict& properties) {
    if (isFull()) return false;
    auto p = std::dynamic_pointer_cast<GPTPartitionObj>(partition);
    if (!p) p = std::make_shared<GPTPartitionObj>(*partition);
    EditGuard guard(*this);
    int state = p->size() < kBootableSize ? -1 : 0;
    if (auto it = properties.find(kGPTBootableKey); it != properties.end()) state = it->second.boolValue() ? 1 : -1;
    p->setBootState(state);
    if (state == 0) f_.unknownsNeedFixing = true;
    if (!reserveSpaceForPartition(p)) return guard.commit(false);
    mergeFreeZones();
    return guard.commit(true);
}

PartitionObjRef GPTPartitionMap::createPartitionOfType(const std::string& type, uint64_t base, uint64_t length,
                                                       const std::optional<std::string>& name, int32_t partitionID,
                                                       const ValueDict& properties) {
    EditGuard guard(*this);
    PartitionObjRef p = PartitionMap::createPartitionOfType(type, base, length, name, partitionID, properties);
    if (!p) return nullptr;
    auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p);
    if (g && g->bootState() != 0) {
        guard.commit(true);
        return p;
    }
    if (!recomputeSystemPartitions()) {
        guard.commit(false);
        return nullptr;
    }
    guard.commit(true);
    return p;
}

bool GPTPartitionMap::resizePartitionWithID(int32_t id, uint64_t newLength) {
    EditGuard guard(*this);
    if (!PartitionMap::resizePartitionWithID(id, newLength)) return guard.commit(false);
    return guard.commit(realPartitionCount() <= f_.numEntries);
}

bool GPTPartitionMap::movePartitionWithID(int32_t id, uint64_t newBase) {
    EditGuard guard(*this);
    if (!PartitionMap::movePartitionWithID(id, newBase)) return guard.commit(false);
    return guard.commit(ignoreOverlappingZones() || realPartitionCount() <= f_.numEntries);
}

bool GPTPartitionMap::reorderPartition(uint32_t from, uint32_t to) {
    const uint32_t count = static_cast<uint32_t>(partitions().size());
    if (from >= count) return false;
    PartitionObjRef p = partitions()[from];
    removeZone(p.get());
    if (from < to) to--;
    to = std::min<uint32_t>(to, count - 1);
    insertPartition(p, to);
    return true;
}

std::optional<std::string> GPTPartitionMap::renameRefusal(int32_t id, const std::string& newName) const {
    if (auto why = PartitionMap::renameRefusal(id, newName)) return why;
    const size_t units = gpt_utf8_to_utf16(newName).size();
    if (units > GPTEntryArray::kNameUnits)
        return hv::format(HVLocalized("A GUID partition name holds at most %u UTF-16 code units; this one needs %u."),
                          GPTEntryArray::kNameUnits, static_cast<uint32_t>(units));
    return std::nullopt;
}

bool GPTPartitionMap::setProperty(QVPropertyKey key, uint32_t index, const Value& value, bool* requiresWrite,
                                  HVError* error) {
    if (index >= partitions().size()) return false;
    return partitions()[index]->setProperty(key, value, requiresWrite, error);
}

bool GPTPartitionMap::adjustBase(uint64_t*, uint64_t* size, const std::string& type) {
    if ((type == "Apple_HFS" || type == "Apple_HFSX") && *size > kBootableSize) {
        *size -= kBlocksToReserveAtEnd;
        return true;
    }
    return false;
}

bool GPTPartitionMap::couldExpand() const {
    return f_.altHeaderArrayStart > 0 && usableEnd() < uint64_t(ratio()) * (f_.altHeaderArrayStart - 1);
}

bool GPTPartitionMap::expand() {
    if (!couldExpand()) return false;
    const uint64_t oldEnd = usableEnd();
    const uint64_t newEnd = uint64_t(ratio()) * (f_.altHeaderArrayStart - 1);
    setUsableEnd(newEnd);
    addFreeZoneAt(oldEnd + 1, newEnd - oldEnd);
    mergeFreeZones();
    return true;
}

GPTPartitionObjRef GPTPartitionMap::makeReservedPartition(uint64_t base, uint64_t size) {
    auto p = std::make_shared<GPTPartitionObj>(base, size, "Empty", HVLocalized("Reserved"),
                                               getAndIncrementNextPartitionID());
    p->setIsReserved(true);
    p->setIgnoreForMoving(true);
    p->setTemporary(true);
    return p;
}

bool GPTPartitionMap::recomputeSystemPartitions() {
    if (ignoreOverlappingZones()) return true;
    // 2: the reserved spaces go back to free space.
    std::vector<PartitionObjRef> reserved;
    for (const auto& p : partitions())
        if (auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p); g && g->isReserved()) reserved.push_back(p);
    for (const auto& p : reserved) {
        const uint64_t b = p->base(), s = p->size();
        removeZone(p.get());
        addFreeZoneAt(b, s);
    }
    if (!reserved.empty()) mergeFreeZones();

    // 3: boot states and the space after bootable partitions.
    const std::vector<PartitionObjRef> list = partitions();
    for (const auto& q : list) {
        auto p = std::dynamic_pointer_cast<GPTPartitionObj>(q);
        if (!p) continue;
        if (ignoreReservedSpaces()) p->setBootState(-1);
        if (f_.unknownsNeedFixing && p->bootState() == 0) {
            if (p->size() >= kBootableSize)
                p->setBootState(freeSpaceAfter(p->end()) >= kBlocksToReserveAtEnd ? 1 : -1);
            else
                p->setBootState(-1);
        }
        if (p->bootState() == 1) {
            if (!reserveSpaceForPartition(makeReservedPartition(p->end(), kBlocksToReserveAtEnd))) return false;
        }
    }

    // 4: the gap before an EFI system partition at the start.
    if (!partitions().empty()) {
        std::shared_ptr<GPTPartitionObj> first;
        for (const auto& z : orderedZones())
            if (!z->isFree()) {
                first = std::dynamic_pointer_cast<GPTPartitionObj>(z);
                break;
            }
        if (first && first->type() == "EFI_System_Partition" && first->base() >= usableStart()) {
            const uint64_t gap = first->base() - usableStart();
            if (gap >= 1 && gap <= 255) {
                if (f_.unknownsNeedFixing || first->reserveSpaceBefore()) {
                    // A gap that is not free (a table copy a hostile header
                    // put there) is simply not reserved.
                    const bool placed = reserveSpaceForPartition(makeReservedPartition(usableStart(), gap));
                    if (placed && f_.unknownsNeedFixing) first->setReserveSpaceBefore(true);
                }
            } else if (f_.unknownsNeedFixing) {
                first->setReserveSpaceBefore(false);
            }
        }
    }
    f_.unknownsNeedFixing = false;
    return true;
}
