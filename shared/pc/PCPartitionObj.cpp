#include "shared/pc/PCPartitionObj.h"

#include <set>

#include "base/Localize.h"
#include "shared/model/PartitionSupportClass.h"

const char kPCMaximumSizeKey[] = "Maximum Size";
const char kPCMinimumSizeKey[] = "Minimum Size";

namespace {
const std::set<std::string>& systemTypes() {
    static const std::set<std::string> s = {"EFI_Indicator",    "PC_master_boot_record", "Windows_Extended",
                                            "DOS_Extended",     "THEOS_4_Extended",      "Linux_Extended",
                                            "DOS_Extended_FreeDOS", "Windows_Extended_FreeDOS", "DRDOS_Extended"};
    return s;
}
}  // namespace

PCPartitionObj::PCPartitionObj(uint64_t base, uint64_t size, std::string type, std::optional<std::string> name,
                               int32_t partitionID)
    : PartitionObj(base, size, std::move(type), std::move(name), partitionID) {}

PCPartitionObj::PCPartitionObj(const PartitionObj& other) : PartitionObj(other) {
    if (auto* pc = dynamic_cast<const PCPartitionObj*>(&other)) {
        isSystem_ = pc->isSystem_;
        isActive_ = pc->isActive_;
        isBootRecord_ = pc->isBootRecord_;
        bootRecordIDs_ = pc->bootRecordIDs_;
    }
}

DiskRegionRef PCPartitionObj::copy() const { return std::shared_ptr<PCPartitionObj>(new PCPartitionObj(*this)); }

void PCPartitionObj::assignFrom(const DiskRegion& saved) {
    PartitionObj::assignFrom(saved);
    if (auto* pc = dynamic_cast<const PCPartitionObj*>(&saved)) {
        isSystem_ = pc->isSystem_;
        isActive_ = pc->isActive_;
        isBootRecord_ = pc->isBootRecord_;
        bootRecordIDs_ = pc->bootRecordIDs_;
    }
}

bool PCPartitionObj::isSystem() const { return systemTypes().count(type()) != 0; }
bool PCPartitionObj::ignoreForMoving() const { return isBootRecord_ && base() != 0; }
bool PCPartitionObj::couldMove() const { return !isBootRecord_; }
bool PCPartitionObj::couldUserMove() const { return !isBootRecord_; }
bool PCPartitionObj::couldDestroy() const { return !isBootRecord_; }
bool PCPartitionObj::couldResize() const { return !isBootRecord_; }

bool PCPartitionObj::couldRename() const {
    if (filesystemValidity() != 1) return false;
    auto support = PartitionSupportClass::supportObjectWithPartition(const_cast<PCPartitionObj&>(*this));
    return support && support->respondsToSetVolumeName();
}

QVPropertyArray PCPartitionObj::properties() const {
    return {QVProperty::propertyWithKey(kPCMaximumSizeKey, HVLocalized("Maximum Size"), QVPropertyTypeSizeBlocks,
                                        Value(maximumSize())),
            QVProperty::propertyWithKey(kPCMinimumSizeKey, HVLocalized("Minimum Size"), QVPropertyTypeSizeBlocks,
                                        Value(minimumSize()))};
}
