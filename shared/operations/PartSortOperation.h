// Puts a map's entries in the order of the partitions on the disk.
#pragma once

#include "shared/operations/PartOperation.h"

class PartSortOperation : public PartDiskOperation {
public:
    explicit PartSortOperation(PartitionMapDeviceRef device) : PartDiskOperation(std::move(device), -1) {}
    static std::shared_ptr<PartSortOperation> sortOperationForDevice(PartitionMapDeviceRef device) {
        return std::make_shared<PartSortOperation>(std::move(device));
    }

    PartOperationRef copy() const override { return std::shared_ptr<PartSortOperation>(new PartSortOperation(*this)); }
    std::string className() const override { return "PartSortOperation"; }
    std::string descriptiveName() const override;
    std::string statusString() const override;
    std::string command() const override;
    std::shared_ptr<PartitionMap> apply() override;

protected:
    PartSortOperation(const PartSortOperation& other) = default;
};
