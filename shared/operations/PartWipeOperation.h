// Overwrites one partition's blocks with zeros at commit; the map itself is
// not rewritten, only its record of the partition's filesystem.
#pragma once

#include "shared/operations/PartOperation.h"

class PartWipeOperation : public PartDiskOperation {
public:
    // Blocks written per system call.
    static constexpr uint64_t kChunkBlocks = 1024;

    PartWipeOperation(PartitionMapDeviceRef device, int32_t partition)
        : PartDiskOperation(std::move(device), partition) {}
    static std::shared_ptr<PartWipeOperation> wipeOperationForDevice(PartitionMapDeviceRef device,
                                                                     int32_t partition) {
        return std::make_shared<PartWipeOperation>(std::move(device), partition);
    }

    PartOperationRef copy() const override { return std::shared_ptr<PartWipeOperation>(new PartWipeOperation(*this)); }
    std::string className() const override { return "PartWipeOperation"; }
    std::string descriptiveName() const override;
    std::string command() const override;
    std::vector<std::string> warnings() const override;
    std::optional<std::set<std::string>> order() const override {
        return std::set<std::string>{"PartDestroyOperation"};
    }
    bool isDestructive() const override { return true; }
    std::shared_ptr<PartitionMap> apply() override;
    bool commitWithDiskCache(DiskCache& cache, PartMapController& controller) override;

protected:
    PartWipeOperation(const PartWipeOperation& other) = default;
};
