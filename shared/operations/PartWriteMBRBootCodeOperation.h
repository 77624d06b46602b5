// Writes PC boot code into the first 440 bytes of a disk, and tells whether
// a disk already carries one of the two built-in loaders.
#pragma once

#include <array>

#include "shared/operations/PartOperation.h"

class PartWriteMBRBootCodeOperation : public PartDiskOperation {
public:
    static constexpr size_t kBootCodeSize = 440;
    using BootCode = std::array<uint8_t, kBootCodeSize>;

    PartWriteMBRBootCodeOperation(PartitionMapDeviceRef device, int32_t partition = -1)
        : PartDiskOperation(std::move(device), partition) {}

    // The image the operation writes (with the trusted-platform measurement)
    // and the plain one that is only recognised; none when the assembled
    // image is missing or not 440 bytes.
    static const std::optional<BootCode>& bootCodeImage();
    static const std::optional<BootCode>& plainBootCodeImage();
    // Whether the disk's first 440 bytes are either image; a failed read
    // is logged and answers no.
    static bool doesDiskHaveMBRBootCode(DiskCache& cache);

    PartOperationRef copy() const override {
        return std::shared_ptr<PartWriteMBRBootCodeOperation>(new PartWriteMBRBootCodeOperation(*this));
    }
    std::string className() const override { return "PartWriteMBRBootCodeOperation"; }
    std::string descriptiveName() const override;
    std::string command() const override { return "write-mbr-boot-code"; }
    std::shared_ptr<PartitionMap> apply() override;
    bool commitWithDiskCache(DiskCache& cache, PartMapController& controller) override;

protected:
    PartWriteMBRBootCodeOperation(const PartWriteMBRBootCodeOperation& other) = default;
};
