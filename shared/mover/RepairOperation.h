// Finishes a partition move that was interrupted: the one operation that
// applies to a disk whose map is in repair state 1. It runs the group move
// the map made from the record on the disk, then writes the map.
#pragma once

#include <memory>
#include <string>

#include "shared/operations/PartOperation.h"

class RepairOperation : public PartDiskOperation {
public:
    explicit RepairOperation(PartitionMapDeviceRef disk);
    static std::shared_ptr<RepairOperation> repairOperationForDevice(PartitionMapDeviceRef disk);

    PartOperationRef copy() const override;
    std::string className() const override { return "RepairOperation"; }
    bool worksOnDiskThatNeedsRepairing() const override { return true; }
    std::string descriptiveName() const override;
    std::string statusString() const override;
    std::string command() const override;

    // A copy of the map before whose repair state is 2.
    std::shared_ptr<PartitionMap> apply() override;
    bool commitWithDiskCache(DiskCache& cache, PartMapController& controller) override;

protected:
    RepairOperation(const RepairOperation& other) = default;
};
