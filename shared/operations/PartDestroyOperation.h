// Deletes a partition from the map; the commit writes the map without it.
#pragma once

#include "shared/operations/PartOperation.h"

class PartDestroyOperation : public PartDiskOperation {
public:
    PartDestroyOperation(PartitionMapDeviceRef device, int32_t partition)
        : PartDiskOperation(std::move(device), partition) {}
    static std::shared_ptr<PartDestroyOperation> destroyOperationForDevice(PartitionMapDeviceRef device,
                                                                           int32_t partition) {
        return std::make_shared<PartDestroyOperation>(std::move(device), partition);
    }

    PartOperationRef copy() const override {
        return std::shared_ptr<PartDestroyOperation>(new PartDestroyOperation(*this));
    }
    std::string className() const override { return "PartDestroyOperation"; }
    PartOperationKind mergeKind() const override { return PartOperationKind::Destroy; }
    std::string descriptiveName() const override;
    std::string command() const override;
    std::vector<std::string> warnings() const override;
    std::optional<std::set<std::string>> order() const override {
        return std::set<std::string>{"GroupPartMoveOperation"};
    }
    std::shared_ptr<PartitionMap> apply() override;

protected:
    PartDestroyOperation(const PartDestroyOperation& other) = default;
};

// The index of an operation's partition in its map before, for commands
// (the map's length when the map lacks it).
uint32_t hv_partition_index_in_map_before(const PartDiskOperation& op);
