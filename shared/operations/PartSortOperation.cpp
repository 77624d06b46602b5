#include "shared/operations/PartSortOperation.h"

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/apple/ApplePartitionMap.h"

std::string PartSortOperation::descriptiveName() const { return HVLocalized("Sort"); }

std::string PartSortOperation::statusString() const {
    return hv::format(HVLocalized("Sort partition map on %@"), device() ? device()->rawDiskDeviceName() : std::string());
}

std::string PartSortOperation::command() const {
    return hv::format("sort %@", device() ? device()->rawDiskDeviceName() : std::string());
}

std::shared_ptr<PartitionMap> PartSortOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return nullptr;
    std::shared_ptr<PartitionMap> map = before.map->copy();
    // Only the Apple scheme keeps an entry order of its own.
    auto* apple = dynamic_cast<ApplePartitionMap*>(map.get());
    if (!apple) {
        setFailureReason(hv::format(HVLocalized("Only Apple partition maps are sorted: a %@ map keeps no entry order "
                                                "of its own."),
                                    map->mapClass().userVisibleName()));
        return nullptr;
    }
    if (!apple->sortPartitions()) {
        setFailureReason(HVLocalized("Unexpected error trying to sort partitions."));
        return nullptr;
    }
    return map;
}
