#include "shared/apple/AppleSupportClasses.h"

#include <mutex>

#include "base/Localize.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/model/PartitionTypeMap.h"

namespace {

// Speaks for one partition; the partition outlives it (support objects are
// made for one question at a time).
class AppleSupportObject : public PartitionSupportObject {
public:
    AppleSupportObject(const PartitionSupportClass& cls, PartitionObj& partition, bool isMap)
        : cls_(cls), partition_(partition), isMap_(isMap) {}

    const PartitionSupportClass& filesystemSupportClass() const override { return cls_; }
    // No volume: empty, but a name the entry already has is kept.
    std::optional<std::string> volumeName() override { return partition_.storedName().value_or(std::string()); }
    std::optional<bool> filesystemIsValid(DiskCache*) override { return isMap_; }
    std::optional<uint64_t> minimumVolumeSize() override {
        if (!isMap_) return partition_.size();
        const PartitionMap* m = partition_.partitionMap();
        if (!m) return partition_.size();
        // One slot per entry, and one more for the free entry that shrinking
        // next to a partition creates.
        uint32_t slots = m->realPartitionCount() + (m->freeSpaceAfter(partition_.end()) == 0 ? 1 : 0);
        return uint32_t(slots * m->realBlockSize() / 512);
    }
    std::optional<uint64_t> maximumVolumeSize() override {
        return isMap_ ? ApplePartitionMapSupportClass::kMaximumSize : partition_.size();
    }
    std::optional<bool> resizeVolumeToSize(uint64_t blocks, DiskCache*, PartOperation*, uint32_t) override {
        PartitionMap* m = partition_.partitionMap();
        if (!m) return false;
        if (isMap_ && blocks < *minimumVolumeSize()) return false;
        return m->resizePartitionWithID(partition_.partitionID(), blocks);
    }

private:
    const PartitionSupportClass& cls_;
    PartitionObj& partition_;
    bool isMap_;
};

}  // namespace

const AppleFreeSupportClass& AppleFreeSupportClass::shared() {
    static const AppleFreeSupportClass c;
    return c;
}

std::shared_ptr<PartitionSupportObject> AppleFreeSupportClass::makeSupportObject(PartitionObj& partition) const {
    return std::make_shared<AppleSupportObject>(*this, partition, false);
}

std::optional<std::string> AppleFreeSupportClass::displayName() const { return HVLocalized("Unused"); }

const ApplePartitionMapSupportClass& ApplePartitionMapSupportClass::shared() {
    static const ApplePartitionMapSupportClass c;
    return c;
}

std::shared_ptr<PartitionSupportObject> ApplePartitionMapSupportClass::makeSupportObject(
    PartitionObj& partition) const {
    return std::make_shared<AppleSupportObject>(*this, partition, true);
}

std::optional<std::string> ApplePartitionMapSupportClass::displayName() const {
    return HVLocalized("Apple Partition Map");
}

void registerAppleSupportClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        PartitionSupportClass::registerClass(&AppleFreeSupportClass::shared());
        PartitionSupportClass::registerClass(&ApplePartitionMapSupportClass::shared());
        PartitionTypeMap& types = PartitionTypeMap::sharedPartitionTypeMap();
        types.registerPartitionType("Apple_Free", &AppleFreeSupportClass::shared());
        types.registerPartitionType("Apple_partition_map", &ApplePartitionMapSupportClass::shared());
    });
}
