#include "shared/operations/PartMakeMapOperation.h"

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/controller/PartMapController.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/model/PartitionMapDetector.h"
#include "shared/pc/PCPartitionMap.h"

std::string PartMakeMapOperation::descriptiveName() const { return HVLocalized("Make Map"); }

std::string PartMakeMapOperation::statusString() const {
    return hv::format(HVLocalized("Create partition map on %@"),
                      device() ? device()->rawDiskDeviceName() : std::string());
}

std::string PartMakeMapOperation::command() const {
    return hv::format("makemap %@ %@", device() ? device()->rawDiskDeviceName() : std::string(), partitionTableType_);
}

std::vector<std::string> PartMakeMapOperation::warnings() const {
    return {HVLocalized("All data on this device will be lost.")};
}

std::optional<std::string> PartMakeMapOperation::formattedParameters() const {
    return hv::format(HVLocalized("Partition map type \"%@\""), partitionTableType_);
}

void PartMakeMapOperation::setType(const std::string& type) {
    if (type != partitionTableType_) partitionIDStart_ = -1;
    partitionTableType_ = type;
}

const PartitionMapClass& PartMakeMapOperation::scheme() const {
    const PartitionMapClass* c =
        PartitionMapDetector::sharedPartitionMapDetector().partitionMapClassForName(partitionTableType_);
    return c ? *c : ApplePartitionMap::classObject();
}

std::shared_ptr<PartitionMap> PartMakeMapOperation::apply() {
    const PartitionMapClass& c = scheme();
    // The first apply notes where the IDs start; every replay numbers the
    // new map's partitions from there, so later operations still find them.
    if (partitionIDStart_ == -1) partitionIDStart_ = PartitionMap::nextPartitionID();
    const int32_t s = partitionIDStart_;
    if (&c == &GPTPartitionMap::classObject()) return GPTPartitionMap::newMap(device(), 0, s);
    if (&c == &PCPartitionMap::classObject()) return PCPartitionMap::newMap(device(), 0, s);
    return ApplePartitionMap::newMap(device(), 0, s);
}

bool PartMakeMapOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    // The map the disk holds now (this operation's map before) stops reading
    // as its scheme first.
    PartMapValue before = controller.partitionMapForDevice(device());
    if (before.isMap() && !before.map->invalidateWithDiskCache(&cache)) {
        setFailureReason(HVLocalized("The old partition map could not be erased."));
        return false;
    }
    return PartDiskOperation::commitWithDiskCache(cache, controller);
}
