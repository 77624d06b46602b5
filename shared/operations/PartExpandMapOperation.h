// Lets a map use a disk that has grown since the map was written.
#pragma once

#include "shared/operations/PartOperation.h"

class PartExpandMapOperation : public PartDiskOperation {
public:
    explicit PartExpandMapOperation(PartitionMapDeviceRef device) : PartDiskOperation(std::move(device), -1) {}
    static std::shared_ptr<PartExpandMapOperation> expandMapOperationForDevice(PartitionMapDeviceRef device) {
        return std::make_shared<PartExpandMapOperation>(std::move(device));
    }

    PartOperationRef copy() const override {
        return std::shared_ptr<PartExpandMapOperation>(new PartExpandMapOperation(*this));
    }
    std::string className() const override { return "PartExpandMapOperation"; }
    std::string descriptiveName() const override;
    std::string command() const override;
    std::optional<std::set<std::string>> order() const override {
        return std::set<std::string>{"PartCreateOperation", "GroupPartMoveOperation"};
    }
    std::shared_ptr<PartitionMap> apply() override;

protected:
    PartExpandMapOperation(const PartExpandMapOperation& other) = default;
};
