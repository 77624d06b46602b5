// Gives a partition a new name: the map entry's name, and the volume's name
// through the partition's support object when it can take one.
#pragma once

#include "shared/operations/PartOperation.h"

class PartRenameOperation : public PartDiskOperation {
public:
    PartRenameOperation(PartitionMapDeviceRef device, int32_t partition, std::string newName)
        : PartDiskOperation(std::move(device), partition), opName_(std::move(newName)) {}
    static std::shared_ptr<PartRenameOperation> renameOperationForDevice(PartitionMapDeviceRef device,
                                                                         int32_t partition, std::string newName) {
        return std::make_shared<PartRenameOperation>(std::move(device), partition, std::move(newName));
    }

    PartOperationRef copy() const override {
        return std::shared_ptr<PartRenameOperation>(new PartRenameOperation(*this));
    }
    std::string className() const override { return "PartRenameOperation"; }
    PartOperationKind mergeKind() const override { return PartOperationKind::Rename; }
    std::string descriptiveName() const override;
    std::string statusString() const override;
    std::string command() const override;
    ValueDict parameters() const override { return {{"New name", Value(opName_)}}; }
    std::optional<std::string> formattedParameters() const override;
    std::shared_ptr<PartitionMap> apply() override;
    bool commitWithDiskCache(DiskCache& cache, PartMapController& controller) override;

    const std::string& newName() const { return opName_; }

protected:
    PartRenameOperation(const PartRenameOperation& other) = default;

private:
    std::string opName_;
};
