// Grows or shrinks a partition, keeping its base, and the filesystem inside
// through the partition's support object when it can. A resize that cannot
// keep the data, or whose partition is destroyed or reformatted later in the
// queue anyway, is destructive: it changes only the partition's extent.
#pragma once

#include <cstdint>
#include <memory>

#include "shared/operations/PartOperation.h"

class PartResizeOperation : public PartDiskOperation {
public:
    PartResizeOperation(PartitionMapDeviceRef device, int32_t partitionID, uint64_t size, bool forceUnsafe = false)
        : PartDiskOperation(std::move(device), partitionID), opSize_(size), forceUnsafe_(forceUnsafe) {}
    // The size (in blocks of the partition's map) is rounded to what the
    // partition's filesystem can use.
    static std::shared_ptr<PartResizeOperation> resizeOperationForDevice(PartitionMapDeviceRef device,
                                                                         const PartitionObj& partition,
                                                                         uint64_t size);

    PartOperationRef copy() const override {
        return std::shared_ptr<PartResizeOperation>(new PartResizeOperation(*this));
    }
    std::string className() const override { return "PartResizeOperation"; }
    // "PartShrinkOperation" or "PartGrowOperation".
    std::string operationName() const override;
    PartOperationKind mergeKind() const override { return PartOperationKind::Resize; }
    std::string descriptiveName() const override;
    std::string command() const override;
    std::vector<std::string> warnings() const override;
    ValueDict parameters() const override;
    std::optional<std::string> formattedParameters() const override;
    std::optional<std::set<std::string>> order() const override;
    bool isDestructive() const override;
    bool shouldAutoApply() const override { return false; }
    int applyWithController(PartMapController& controller) override;
    std::shared_ptr<PartitionMap> apply() override;
    bool commitWithDiskCache(DiskCache& cache, PartMapController& controller) override;

    uint64_t size() const { return opSize_; }
    void setSize(uint64_t size) { opSize_ = size; }
    uint64_t origSize() const { return origSize_; }
    bool forceUnsafe() const { return forceUnsafe_; }
    void setForceUnsafe(bool f) { forceUnsafe_ = f; }
    // 0 not yet known, 1 destructive, 2 keeps the data.
    int cachedKind() const { return cachedKind_; }

protected:
    PartResizeOperation(const PartResizeOperation& other) = default;

private:
    // Why the size lies outside the partition's limits; none when inside.
    std::optional<std::string> limitsRefusal(const PartitionObj& p) const;

    uint64_t opSize_;
    uint64_t origSize_ = 0;
    mutable int cachedKind_ = 0;
    bool forceUnsafe_;
    // The controller whose queue decides whether a destructive operation
    // follows.
    std::weak_ptr<PartMapController> controller_;
};
