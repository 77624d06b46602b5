#include "shared/mover/RepairOperation.h"

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/controller/PartMapController.h"

RepairOperation::RepairOperation(PartitionMapDeviceRef disk) : PartDiskOperation(std::move(disk), -1) {}

std::shared_ptr<RepairOperation> RepairOperation::repairOperationForDevice(PartitionMapDeviceRef disk) {
    return std::make_shared<RepairOperation>(std::move(disk));
}

PartOperationRef RepairOperation::copy() const { return std::shared_ptr<RepairOperation>(new RepairOperation(*this)); }

std::string RepairOperation::descriptiveName() const { return HVLocalized("Repair"); }

std::string RepairOperation::statusString() const {
    return hv::format(HVLocalized("Repair %@"), device() ? device()->rawDiskDeviceName() : std::string());
}

std::string RepairOperation::command() const {
    return hv::format("repair %@", device() ? device()->rawDiskDeviceName() : std::string());
}

std::shared_ptr<PartitionMap> RepairOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return nullptr;
    std::shared_ptr<PartitionMap> map = before.map->copy();
    map->setRepairStateTo(2);
    return map;
}

bool RepairOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    PartMapValue current = controller.partitionMapForDevice(device());
    if (!current.isMap()) {
        setFailureReason(HVLocalized("The partition map of the disk is not available."));
        return false;
    }
    current.map->setRepairStateTo(2);
    bool ok;
    {
        GroupPartMoveOperation::RepairScope scope(controller);
        ok = current.map->repairDiskWithDiskCache(&cache, delegate());
    }
    if (!ok) {
        setFailureReason(current.map->repairFailureReason());
        return false;
    }
    return PartDiskOperation::commitWithDiskCache(cache, controller);
}
