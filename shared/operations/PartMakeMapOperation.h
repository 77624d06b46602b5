// Replaces a disk's map with a new empty map of a scheme. Works on a disk
// that needs repair too.
#pragma once

#include <cstdint>

#include "shared/operations/PartOperation.h"

class PartitionMapClass;

class PartMakeMapOperation : public PartDiskOperation {
public:
    // `type` is a scheme's user-visible name; an unknown one makes an Apple map.
    PartMakeMapOperation(PartitionMapDeviceRef device, std::string type)
        : PartDiskOperation(std::move(device), -1), partitionTableType_(std::move(type)) {}
    static std::shared_ptr<PartMakeMapOperation> createNewPartitionMapOfType(std::string type,
                                                                             PartitionMapDeviceRef device) {
        return std::make_shared<PartMakeMapOperation>(std::move(device), std::move(type));
    }

    PartOperationRef copy() const override {
        return std::shared_ptr<PartMakeMapOperation>(new PartMakeMapOperation(*this));
    }
    std::string className() const override { return "PartMakeMapOperation"; }
    PartOperationKind mergeKind() const override { return PartOperationKind::MakeMap; }
    std::string descriptiveName() const override;
    std::string statusString() const override;
    std::string command() const override;
    std::vector<std::string> warnings() const override;
    ValueDict parameters() const override { return {{"Scheme", Value(partitionTableType_)}}; }
    std::optional<std::string> formattedParameters() const override;
    bool worksOnDiskThatNeedsRepairing() const override { return true; }
    std::shared_ptr<PartitionMap> apply() override;
    bool commitWithDiskCache(DiskCache& cache, PartMapController& controller) override;

    const std::string& type() const { return partitionTableType_; }
    // A different type forgets the partition IDs of the first apply.
    void setType(const std::string& type);
    int32_t partitionIDStart() const { return partitionIDStart_; }
    // The scheme the type names (Apple for an unknown name).
    const PartitionMapClass& scheme() const;

protected:
    PartMakeMapOperation(const PartMakeMapOperation& other) = default;

private:
    std::string partitionTableType_;
    int32_t partitionIDStart_ = -1;
};
