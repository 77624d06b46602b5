// Gives a partition's map entry a new type.
#pragma once

#include "shared/operations/PartOperation.h"

class PartChangeTypeOperation : public PartDiskOperation {
public:
    PartChangeTypeOperation(PartitionMapDeviceRef device, int32_t partition, std::string newType)
        : PartDiskOperation(std::move(device), partition), opType_(std::move(newType)) {}
    static std::shared_ptr<PartChangeTypeOperation> changeTypeOperationForDevice(PartitionMapDeviceRef device,
                                                                                 int32_t partition,
                                                                                 std::string newType) {
        return std::make_shared<PartChangeTypeOperation>(std::move(device), partition, std::move(newType));
    }

    PartOperationRef copy() const override {
        return std::shared_ptr<PartChangeTypeOperation>(new PartChangeTypeOperation(*this));
    }
    std::string className() const override { return "PartChangeTypeOperation"; }
    PartOperationKind mergeKind() const override { return PartOperationKind::ChangeType; }
    std::string descriptiveName() const override;
    std::string statusString() const override;
    std::string command() const override;
    std::vector<std::string> warnings() const override;
    ValueDict parameters() const override { return {{"New type", Value(opType_)}}; }
    std::optional<std::string> formattedParameters() const override;
    std::shared_ptr<PartitionMap> apply() override;

    const std::string& newType() const { return opType_; }

protected:
    PartChangeTypeOperation(const PartChangeTypeOperation& other) = default;

private:
    std::string opType_;
};
