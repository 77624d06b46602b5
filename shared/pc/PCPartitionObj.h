// A partition of a PC map. Besides ordinary partitions it stands for the boot
// records themselves: the MBR at block 0 and every EBR of the chain are
// one-device-block partitions that list the partition IDs of their four
// records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/model/PartitionObj.h"

// Inspector property keys of PC partitions.
extern const char kPCMaximumSizeKey[];  // "Maximum Size"
extern const char kPCMinimumSizeKey[];  // "Minimum Size"

class PCPartitionObj : public PartitionObj {
public:
    PCPartitionObj(uint64_t base, uint64_t size, std::string type, std::optional<std::string> name,
                   int32_t partitionID);
    // A partition of another scheme: its model fields; the PC fields too
    // when it is a PC partition.
    explicit PCPartitionObj(const PartitionObj& other);

    DiskRegionRef copy() const override;
    void assignFrom(const DiskRegion& saved) override;

    bool isActive() const { return isActive_; }
    void setActive(bool v) { isActive_ = v; }
    bool isBootRecord() const { return isBootRecord_; }
    void setIsBootRecord(bool v) { isBootRecord_ = v; }
    // For a boot record: the partition ID in each of its four records, -1
    // for an empty record.
    std::array<int32_t, 4>& bootRecordPartitionIDs() { return bootRecordIDs_; }
    const std::array<int32_t, 4>& bootRecordPartitionIDs() const { return bootRecordIDs_; }

    // Model answers.
    bool isSystem() const override;
    bool ignoreForMoving() const override;
    bool couldMove() const override;
    bool couldUserMove() const override;
    bool couldDestroy() const override;
    bool couldResize() const override;
    bool couldRename() const override;
    QVPropertyArray properties() const override;

    // Filesystem facts through the support object, read after placing.

protected:
    PCPartitionObj(const PCPartitionObj& other) = default;

private:
    bool isSystem_ = false;  // carried by copies; isSystem() answers from the type
    bool isActive_ = false;
    bool isBootRecord_ = false;
    std::array<int32_t, 4> bootRecordIDs_{-1, -1, -1, -1};
};

using PCPartitionObjRef = std::shared_ptr<PCPartitionObj>;
