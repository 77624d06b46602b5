// Puts a new filesystem into a partition through the partition's support
// object. Applying is a dry run that gives the partition the new
// filesystem's properties and limits; the commit formats.
#pragma once

#include <cstdint>

#include "shared/operations/PartOperation.h"

class PartitionSupportClass;

class PartFormatOperation : public PartDiskOperation {
public:
    PartFormatOperation(PartitionMapDeviceRef device, int32_t partition, ValueDict parameters)
        : PartDiskOperation(std::move(device), partition), parameters_(std::move(parameters)) {}
    static std::shared_ptr<PartFormatOperation> formatOperationForDevice(PartitionMapDeviceRef device,
                                                                         int32_t partition, ValueDict parameters) {
        return std::make_shared<PartFormatOperation>(std::move(device), partition, std::move(parameters));
    }

    PartOperationRef copy() const override {
        return std::shared_ptr<PartFormatOperation>(new PartFormatOperation(*this));
    }
    std::string className() const override { return "PartFormatOperation"; }
    PartOperationKind mergeKind() const override { return PartOperationKind::Format; }
    std::string descriptiveName() const override;
    std::string command() const override;
    std::vector<std::string> warnings() const override;
    ValueDict parameters() const override { return parameters_; }
    std::optional<std::string> formattedParameters() const override;
    bool isDestructive() const override { return true; }
    std::shared_ptr<PartitionMap> apply() override;
    bool commitWithDiskCache(DiskCache& cache, PartMapController& controller) override;

    void setParameters(ValueDict parameters) { parameters_ = std::move(parameters); }
    // Replaces the volume name parameter.
    bool setName(const std::string& name) {
        parameters_[kVolumeNameKey()] = Value(name);
        return true;
    }
    // The support class the parameters name, or nullptr.
    const PartitionSupportClass* filesystemSupportClass() const;
    // The partition's size in bytes when the operation was last applied.
    uint64_t partitionSizeInBytes() const { return partitionSize_; }

protected:
    PartFormatOperation(const PartFormatOperation& other) = default;

private:
    static const char* kVolumeNameKey();
    ValueDict parameters_;
    uint64_t partitionSize_ = 0;
};
