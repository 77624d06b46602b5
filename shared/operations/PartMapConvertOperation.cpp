#include "shared/operations/PartMapConvertOperation.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "base/Format.h"
#include "base/Localize.h"
#include "base/QVSizeFormatter.h"
#include "disk/DiskCache.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/apple/ApplePartitionObj.h"
#include "shared/controller/PartMapController.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTPartitionObj.h"
#include "shared/model/QVLog.h"
#include "shared/operations/ConversionJournal.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/pc/PCPartitionObj.h"

namespace {

std::shared_ptr<PartitionMap> newMapOfScheme(const PartitionMapClass& scheme, PartitionMapDeviceRef device,
                                             uint32_t requiredSize, int32_t idStart) {
    if (&scheme == &GPTPartitionMap::classObject()) return GPTPartitionMap::newMap(device, requiredSize, idStart);
    if (&scheme == &PCPartitionMap::classObject()) return PCPartitionMap::newMap(device, requiredSize, idStart);
    if (&scheme == &ApplePartitionMap::classObject()) return ApplePartitionMap::newMap(device, requiredSize, idStart);
    return nullptr;
}

PartitionObjRef partitionOfScheme(const PartitionMapClass& scheme, const PartitionObj& from) {
    if (&scheme == &GPTPartitionMap::classObject()) return std::make_shared<GPTPartitionObj>(from);
    if (&scheme == &PCPartitionMap::classObject()) return std::make_shared<PCPartitionObj>(from);
    return std::make_shared<ApplePartitionObj>(from);
}

constexpr const char* kEFISystemType = "EFI_System_Partition";

// A partition that only holds its map's own structures (boot records and
// extended containers, protective records, the Apple map's entries and free
// space, reserved space): it has no equivalent to carry over.
bool isMapStructure(const PartitionObj& p) {
    if (dynamic_cast<const PCPartitionObj*>(&p)) return true;
    if (auto* a = dynamic_cast<const ApplePartitionObj*>(&p))
        return a->type() == "Apple_partition_map" || a->type() == "Apple_Free";
    if (auto* g = dynamic_cast<const GPTPartitionObj*>(&p)) return g->isReserved();
    return false;
}

// "NAME" (SIZE) of a partition, for warnings and refusals.
std::string partitionLabel(PartitionObj& p) {
    const uint64_t bs = p.blockSize() ? p.blockSize() : 512;
    return hv::format("\"%@\" (%@)", p.name(), QVSizeFormatter().stringForObjectValue(p.size() * bs));
}

}  // namespace

bool PartMapConvertOperation::addProperty(const QVPropertyRef& property, int32_t partition) {
    if (!property) return false;
    for (auto& r : properties_) {
        if (r.partition == partition && std::strcmp(r.property->key(), property->key()) == 0) {
            r.property = property;
            return true;
        }
    }
    if (!scheme_->canCreatePartitionWithProperty(property->key())) return false;
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap() || !before.map->partitionByID(partition)) return false;
    properties_.push_back({partition, property});
    return true;
}

std::string PartMapConvertOperation::descriptiveName() const { return HVLocalized("Change Partition Scheme"); }

std::string PartMapConvertOperation::command() const {
    return hv::format("convert %@", device() ? device()->rawDiskDeviceName() : std::string());
}

ValueDict PartMapConvertOperation::parameters() const { return {{"Scheme", Value(scheme_->className())}}; }

std::optional<std::string> PartMapConvertOperation::formattedParameters() const {
    return hv::format(HVLocalized("New scheme %@"), scheme_->userVisibleName());
}

std::vector<std::string> PartMapConvertOperation::warnings() const {
    std::vector<std::string> out;
    for (const auto& volume : systemVolumes_)
        out.push_back(hv::format(HVLocalized("The system partition %@ holds a filesystem and will be deleted."), volume));
    if (hasSystemPartitions_ && systemVolumes_.empty()) out.push_back(HVLocalized("System partitions will be deleted."));
    if (haveReserved_)
        out.push_back(HVLocalized("A small amount of space has been temporarily reserved that will not be usable "
                                  "until after you have committed your operations."));
    return out;
}

void PartMapConvertOperation::setConvertFailure(int code, const std::string& text) {
    setFailureError(HVError(kPartMapConvertErrorDomain, code, text));
}

std::shared_ptr<PartitionMap> PartMapConvertOperation::build(const PartitionMap& old, uint32_t requiredSize,
                                                             bool* failed) {
    *failed = true;
    const int32_t idStart = startingPartitionIDs_ == PartitionMap::nextPartitionID() ? -1 : startingPartitionIDs_;
    auto n = newMapOfScheme(*scheme_, old.device(), requiredSize, idStart);
    if (!n) return nullptr;
    n->setIgnoreOverlappingZones(old.ignoreOverlappingZones());
    hasSystemPartitions_ = false;
    systemVolumes_.clear();
    for (const auto& p : old.partitions()) {
        if (p->isFree() || p->isTemporary()) continue;
        // An EFI System Partition holds boot loaders: a PC map keeps it as
        // type 0xEF; an Apple map has no type for it.
        const bool esp = p->type() == kEFISystemType;
        if (esp && scheme_ == &ApplePartitionMap::classObject()) {
            setConvertFailure(kTypeNotMapped,
                              hv::format(HVLocalized("The EFI System Partition %@ cannot be kept in an Apple partition "
                                                     "map, which has no type for it. Delete it first if it is not "
                                                     "needed."),
                                         partitionLabel(*p)));
            return nullptr;
        }
        if (p->isSystem() && !esp) {
            // The old map's own structures go with it unannounced.
            if (isMapStructure(*p)) continue;
            hasSystemPartitions_ = true;
            if (p->filesystemValidity() == 1) systemVolumes_.push_back(partitionLabel(*p));
            continue;
        }
        const auto t = scheme_->mapPartitionTypeForPartition(p.get(), p->type(), old.mapClass());
        if (!t) {
            setConvertFailure(kTypeNotMapped,
                              hv::format(HVLocalized("Unable to map partition type for partiton %@."), p->name()));
            return nullptr;
        }
        PartitionObjRef q = partitionOfScheme(*scheme_, *p);
        q->setType(*t);
        ValueDict props;
        for (const auto& r : properties_)
            if (r.partition == p->partitionID()) props[r.property->key()] = r.property->value();
        if (!n->addPartition(q, props)) return nullptr;
        for (const auto& r : properties_) {
            if (r.partition != p->partitionID()) continue;
            bool write = false;
            if (!n->setProperty(r.property->key(), n->indexFromID(p->partitionID()), r.property->value(), &write,
                                nullptr))
                return nullptr;
        }
    }
    *failed = false;
    return n;
}

uint64_t PartMapConvertOperation::spaceToReserve(const PartitionMap& m, const PartitionMap& n) const {
    uint64_t r = 0;
    if (m.usableStart() > n.usableStart()) r += m.usableStart() - n.usableStart();
    if (m.usableEnd() < n.usableEnd()) r += n.usableEnd() - m.usableEnd();
    for (const auto& p : m.partitions()) {
        if (p->isFree() || p->isTemporary() || !p->isSystem()) continue;
        // The free space of the new map inside the system partition's range.
        const uint64_t lo = std::max(p->base(), n.usableStart());
        const uint64_t hi = std::min(p->base() + p->size(), n.usableEnd() + 1);
        uint64_t at = lo;
        for (int guard = 0; at < hi && guard < 1 << 20; guard++) {
            DiskRegionRef z = n.zoneAtOrAfter(at);
            if (!z || z->base() >= hi) break;
            const uint64_t zs = std::max(z->base(), at), ze = std::min(z->base() + z->size(), hi);
            if (z->isFree() && ze > zs) r += ze - zs;
            if (z->base() + z->size() <= at) break;
            at = std::max(at + 1, z->base() + z->size());
        }
    }
    return r;
}

std::shared_ptr<PartitionMap> PartMapConvertOperation::applyToMap(const PartMapValue& before) {
    if (!before.isMap()) return nullptr;
    const PartitionMap& m = *before.map;
    if (startingPartitionIDs_ == -1) startingPartitionIDs_ = PartitionMap::nextPartitionID();
    bool failed = false;
    std::shared_ptr<PartitionMap> n;
    for (int round = 0; round < 16; round++) {
        n = build(m, newMapRequiredSize_, &failed);
        if (!n) return nullptr;
        if (n->requiredSize() <= n->actualSize()) break;
        if (n->requiredSize() <= newMapRequiredSize_) return nullptr;  // the map will not grow
        newMapRequiredSize_ = n->requiredSize();
    }
    if (n->requiredSize() > n->actualSize()) return nullptr;
    newMapRequiredSize_ = n->requiredSize();
    if (!n->recomputeSystemPartitions()) return nullptr;
    if (committing_) return n;
    if (m.realPartitionCount() == 0) return n;
    const uint64_t r = spaceToReserve(m, *n);
    if (r > 0) {
        n->setTemporarilyReservedSpace(r);
        haveReserved_ = true;
    }
    return n;
}

bool PartMapConvertOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    if (delegate()) delegate()->operationProgressIsIndeterminate();
    const PartMapValue old = controller.partitionMapForDevice(device());
    if (!old.isMap()) {
        setConvertFailure(kNewSchemeNotWritten, HVLocalized("Failed to write new partition scheme"));
        return false;
    }
    committing_ = true;
    const int applied = controller.applyOperation(*this);
    committing_ = false;
    const PartMapValue converted = controller.partitionMapForDevice(device());
    if (applied != 0 || !converted.isMap()) {
        controller.setPartitionMap(old, device());
        setConvertFailure(kNewSchemeNotWritten, HVLocalized("Failed to write new partition scheme"));
        return false;
    }
    if (auto refusal = converted.map->writeRefusal()) {
        controller.setPartitionMap(old, device());
        setConvertFailure(kNewSchemeNotWritten,
                          hv::format(HVLocalized("Failed to write new partition scheme: %@"), *refusal));
        return false;
    }

    // The writes are planned before any is made: the new map's sectors, and
    // the old map's that are then erased. They go to the disk in descending
    // order, block 0 last, so that the new map's structures that lie beyond
    // the old one's (which sit at the disk's start) are written first and the
    // old map reads until block 0 changes; the erasure follows. Every sector
    // written is first saved with its old and new contents in a record under
    // the state folder, from which a repair finishes a conversion cut short.
    std::map<uint64_t, ConversionJournal::SectorBytes> written, erased;
    auto refuse = [&](const std::string& why) {
        controller.setPartitionMap(old, device());
        qv_log(hv::format("-[PartMapConvertOperation commitWithDiskCache:]: nothing written: %@", why));
        setConvertFailure(kNewSchemeNotWritten,
                          hv::format(HVLocalized("Failed to write new partition scheme: %@. Nothing was written."), why));
        return false;
    };
    if (!cache.flush() ||
        !ConversionJournal::plannedWrites(
            cache, [&](DiskCache& c) { return converted.map->writePartitionMapWithDiskCache(&c); }, &written))
        return refuse(HVLocalized("the new map could not be laid out"));
    if (!ConversionJournal::plannedWrites(cache, [&](DiskCache& c) { return old.map->invalidateWithDiskCache(&c); },
                                          &erased))
        return refuse(HVLocalized("the old map's structures could not be found"));
    std::vector<ConversionJournal::Sector> plan;
    size_t newSectors = 0;
    auto add = [&](uint64_t index, const ConversionJournal::SectorBytes& after) {
        ConversionJournal::Sector s;
        s.index = index;
        s.after = after;
        if (!cache.readFrom(index * 512, s.before.data(), 512)) return false;
        if (s.before != s.after) plan.push_back(s);
        return true;
    };
    for (auto it = written.rbegin(); it != written.rend(); ++it)
        if (it->first != 0 && !add(it->first, it->second)) return refuse(HVLocalized("the disk could not be read"));
    if (auto zero = written.find(0); zero != written.end() && !add(0, zero->second))
        return refuse(HVLocalized("the disk could not be read"));
    newSectors = plan.size();
    for (const auto& [index, bytes] : erased)
        if (!written.count(index) && !add(index, bytes)) return refuse(HVLocalized("the disk could not be read"));
    if (plan.empty()) return refuse(HVLocalized("the new map would change nothing on the disk"));
    const PartitionMapDeviceRef disk = device();
    ConversionJournal journal(command(), disk ? disk->mediaSize() : cache.windowEnd(), std::move(plan));
    std::string why;
    if (!journal.save(&why))
        return refuse(hv::format(HVLocalized("the sectors it replaces could not be saved first (%@)"), why));

    if (!journal.writeRange(cache, 0, newSectors, &why)) {
        const bool restored = journal.putBack(cache);
        controller.setPartitionMap(old, device());
        qv_log(hv::format("-[PartMapConvertOperation commitWithDiskCache:]: new map not written (%@), old map %@", why,
                          restored ? "put back" : "not put back"));
        setConvertFailure(kNewSchemeNotWritten,
                          restored ? HVLocalized("Failed to write new partition scheme. The old partition scheme "
                                                 "was put back.")
                                   : HVLocalized("Failed to write new partition scheme, and the old partition "
                                                 "scheme could not be put back. A repair of the disk finishes the "
                                                 "conversion."));
        return false;
    }
    if (!journal.finish(cache, &why)) {
        qv_log(hv::format("-[PartMapConvertOperation commitWithDiskCache:]: old map not erased (%@)", why));
        setConvertFailure(kOldSchemeNotInvalidated,
                          HVLocalized("Succeeded in writing new partition scheme, but failed trying to invalidate the "
                                      "old scheme. This could confuse the OS."));
        return false;
    }
    if (delegate()) delegate()->operationComplete(*this);
    return true;
}
