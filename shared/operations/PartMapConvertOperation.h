// Converts a disk's map into another scheme keeping its partitions: the new
// map holds every partition of the old one that is not a system partition,
// with its type translated. While the queue is edited the new map reserves
// the space the old scheme's structures still occupy. The commit writes the
// new map before it erases what is left of the old one, and puts the old one
// back when the new one cannot be written.
#pragma once

#include <vector>

#include "shared/operations/PartMapConvertOperationBase.h"

inline constexpr const char* kPartMapConvertErrorDomain = "com.halvorn.Quorvane.PartMapConvertOperation";

class PartMapConvertOperation : public PartMapConvertOperationBase {
public:
    enum FailureCode { kOldSchemeNotInvalidated = 1, kNewSchemeNotWritten = 2, kTypeNotMapped = 3 };

    PartMapConvertOperation(PartitionMapDeviceRef device, const PartitionMapClass& scheme)
        : PartMapConvertOperationBase(std::move(device)), scheme_(&scheme) {}
    static std::shared_ptr<PartMapConvertOperation> partMapConvertOperationForDevice(PartitionMapDeviceRef device,
                                                                                     const PartitionMapClass& scheme) {
        return std::make_shared<PartMapConvertOperation>(std::move(device), scheme);
    }

    PartOperationRef copy() const override {
        return std::shared_ptr<PartMapConvertOperation>(new PartMapConvertOperation(*this));
    }
    const PartitionMapClass& targetScheme() const override { return *scheme_; }
    bool addProperty(const QVPropertyRef& property, int32_t partition) override;

    std::string descriptiveName() const override;
    std::string command() const override;
    ValueDict parameters() const override;
    std::optional<std::string> formattedParameters() const override;
    std::vector<std::string> warnings() const override;

    std::shared_ptr<PartitionMap> apply() override { return applyToMap(partitionMapBefore()); }
    std::shared_ptr<PartitionMap> applyToMap(const PartMapValue& map);
    bool commitWithDiskCache(DiskCache& cache, PartMapController& controller) override;

    bool hasSystemPartitions() const { return hasSystemPartitions_; }
    bool haveReserved() const { return haveReserved_; }
    int32_t startingPartitionIDs() const { return startingPartitionIDs_; }

protected:
    PartMapConvertOperation(const PartMapConvertOperation& other) = default;

private:
    struct Request {
        int32_t partition;
        QVPropertyRef property;
    };
    // One build of the new map with room for `requiredSize` entries.
    std::shared_ptr<PartitionMap> build(const PartitionMap& old, uint32_t requiredSize, bool* failed);
    uint64_t spaceToReserve(const PartitionMap& old, const PartitionMap& converted) const;
    void setConvertFailure(int code, const std::string& text);

    const PartitionMapClass* scheme_;
    bool hasSystemPartitions_ = false;
    bool haveReserved_ = false;
    bool committing_ = false;
    uint32_t newMapRequiredSize_ = 0;
    std::vector<Request> properties_;
    // System partitions the new map drops that hold a filesystem, by label.
    std::vector<std::string> systemVolumes_;
    int32_t startingPartitionIDs_ = -1;
};
