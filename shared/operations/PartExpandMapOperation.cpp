#include "shared/operations/PartExpandMapOperation.h"

#include "base/Format.h"
#include "base/Localize.h"

std::string PartExpandMapOperation::descriptiveName() const { return HVLocalized("Expand P/map"); }

std::string PartExpandMapOperation::command() const {
    return hv::format("expand-pmap %@", device() ? device()->rawDiskDeviceName() : std::string());
}

std::shared_ptr<PartitionMap> PartExpandMapOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return nullptr;
    std::shared_ptr<PartitionMap> map = before.map->copy();
    if (!map->expand()) {
        setFailureReason(HVLocalized("The partition map cannot be expanded: it cannot grow, or already covers the whole disk."));
        return nullptr;
    }
    return map;
}
