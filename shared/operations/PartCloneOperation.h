// Copies one partition onto another partition or onto a whole disk, block
// for block at the same relative offsets. With the source's used-block
// bitmap only the used ranges travel. A reader thread fills a ring of eight
// 8 MiB buffers from the source while the committing thread writes them to
// the destination. The operation concerns two disks, so it is no disk
// operation: the controller applies it in the replay of every disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/HVUsedBitmap.h"
#include "shared/operations/PartOperation.h"

class HVDisk;
struct hv_fd;

// Consecutive byte ranges from a start to an end in steps; the last one
// shorter when the step does not divide the length.
class HVSimpleChunkEnumerator {
public:
    HVSimpleChunkEnumerator(uint64_t start, uint32_t step, uint64_t end) : offset_(start), step_(step), end_(end) {}
    std::optional<HVLargeRange> nextObject();

private:
    uint64_t offset_;
    uint32_t step_;
    uint64_t end_;
};

class PartCloneOperation : public PartOperation {
public:
    // The destination ID of a whole disk.
    static constexpr int32_t kWholeDisk = -2;
    static constexpr uint32_t kBufferCount = 8;
    static constexpr uint32_t kBufferSize = 8u << 20;
    // Used ranges closer than this are read and written as one.
    static constexpr uint32_t kCoalesceGap = 8192;

    PartCloneOperation(PartitionMapDeviceRef srcDisk, int32_t srcPartition, PartitionMapDeviceRef destDisk,
                       int32_t destPartition)
        : srcDisk_(std::move(srcDisk)), destDisk_(std::move(destDisk)), srcPartitionID_(srcPartition),
          destPartitionID_(destPartition) {}
    static std::shared_ptr<PartCloneOperation> cloneOperation(PartitionMapDeviceRef srcDisk, int32_t srcPartition,
                                                              PartitionMapDeviceRef destDisk, int32_t destPartition) {
        return std::make_shared<PartCloneOperation>(std::move(srcDisk), srcPartition, std::move(destDisk),
                                                    destPartition);
    }

    PartOperationRef copy() const override {
        return std::shared_ptr<PartCloneOperation>(new PartCloneOperation(*this));
    }
    std::string className() const override { return "PartCloneOperation"; }
    std::string descriptiveName() const override;
    std::string command() const override;
    // 0 applied; 1 refused (a partition missing, a destination too small,
    // overlapping the source, or the source's own disk as a whole).
    int applyWithController(PartMapController& controller) override;
    bool commitWithController(PartMapController& controller) override;
    void getVolumesToUnmount(std::vector<std::shared_ptr<HVDisk>>* volumes,
                             std::vector<std::shared_ptr<HVDisk>>* disksToClaim,
                             HVDiskArbitration* session) const override;
    bool affectsDevice(const PartitionMapDevice& disk) const override;

    const PartitionMapDeviceRef& srcDisk() const { return srcDisk_; }
    const PartitionMapDeviceRef& destDisk() const { return destDisk_; }
    int32_t srcPartitionID() const { return srcPartitionID_; }
    int32_t destPartitionID() const { return destPartitionID_; }
    const std::optional<std::string>& srcBSDName() const { return srcBSDName_; }
    const std::optional<std::string>& destBSDName() const { return destBSDName_; }

    // The copy itself: ranges (offsets within the source partition) from
    // `next` read from `src` at srcBase + offset and written to `dest` at
    // destBase + offset, through the ring and a reader thread. Every range
    // must end within `limit` bytes; `total` is the sum of their lengths.
    // The first `holdBack` bytes of the destination are not written (the
    // caller writes them last). Progress goes to the delegate. False on a
    // read or write failure.
    bool copyRanges(hv_fd* src, uint64_t srcBase, hv_fd* dest, uint64_t destBase,
                    const std::function<std::optional<HVLargeRange>()>& next, uint64_t total,
                    uint64_t holdBack = 0);

protected:
    PartCloneOperation(const PartCloneOperation& other) = default;

private:
    static constexpr uint64_t kFirstBlockBytes = 4096;
    // After the copy: the destination volume's hidden sectors, or the old
    // map's structures beyond the clone on a whole-disk destination.
    void finishDestination(PartMapController& controller, PartitionObj& source, hv_fd* out, uint64_t copied);

    PartitionMapDeviceRef srcDisk_;
    PartitionMapDeviceRef destDisk_;
    mutable std::shared_ptr<HVDisk> srcDevice_;
    mutable std::shared_ptr<HVDisk> destDevice_;
    int32_t srcPartitionID_;
    int32_t destPartitionID_;
    std::optional<std::string> srcBSDName_;
    std::optional<std::string> destBSDName_;
};
