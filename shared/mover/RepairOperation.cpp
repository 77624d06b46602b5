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
    // (The pending repair stays with the map: a replay of the queue while
    // the commit runs, after a background job, must still find it.)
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
    if (PendingRepairRef pending = current.map->pendingRepair()) {
        // Writes a crash cut short: finished from their record, which holds
        // the map as it is to be.
        if (delegate()) delegate()->operationProgressIsIndeterminate();
        std::string why;
        if (!pending->finish(cache, &why)) {
            setFailureReason(hv::format(HVLocalized("The interrupted %@ could not be finished: %@."),
                                        pending->command(), why));
            return false;
        }
    } else {
        bool ok;
        {
            GroupPartMoveOperation::RepairScope scope(controller);
            ok = current.map->repairDiskWithDiskCache(&cache, delegate());
        }
        if (!ok) {
            setFailureReason(current.map->repairFailureReason());
            return false;
        }
    }
    // The stored move ended by writing the map, which removed the record:
    // the repair only takes its place in the controller's maps.
    if (delegate()) delegate()->operationProgressIsIndeterminate();
    if (shouldAutoApply() && controller.applyOperation(*this) != 0) {
        setFailureReason(HVLocalized("The repaired partition map could not be taken up."));
        return false;
    }
    if (delegate()) delegate()->operationComplete(*this);
    return true;
}
