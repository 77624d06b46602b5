// Moves a partition's entry to another place in the map's list; the
// partition stays where it is on the disk.
#pragma once

#include <cstdint>

#include "shared/operations/PartOperation.h"

class PartReorderOperation : public PartDiskOperation {
public:
    PartReorderOperation(PartitionMapDeviceRef device, int32_t partition, uint32_t newIndex)
        : PartDiskOperation(std::move(device), partition), opIndex_(newIndex) {}
    static std::shared_ptr<PartReorderOperation> reorderOperationForDevice(PartitionMapDeviceRef device,
                                                                           int32_t partition, uint32_t newIndex) {
        return std::make_shared<PartReorderOperation>(std::move(device), partition, newIndex);
    }

    PartOperationRef copy() const override {
        return std::shared_ptr<PartReorderOperation>(new PartReorderOperation(*this));
    }
    std::string className() const override { return "PartReorderOperation"; }
    PartOperationKind mergeKind() const override { return PartOperationKind::Reorder; }
    std::string descriptiveName() const override;
    std::string command() const override;
    ValueDict parameters() const override { return {{"Index", Value(opIndex_)}}; }
    std::shared_ptr<PartitionMap> apply() override;

    uint32_t newIndex() const { return opIndex_; }
    void setNewIndex(uint32_t index) { opIndex_ = index; }

protected:
    PartReorderOperation(const PartReorderOperation& other) = default;

private:
    uint32_t opIndex_;
};
