#include "shared/operations/PartChangeTypeOperation.h"

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/operations/PartDestroyOperation.h"

std::string PartChangeTypeOperation::descriptiveName() const { return HVLocalized("Change Type"); }

std::string PartChangeTypeOperation::statusString() const {
    const std::string disk = device() ? device()->rawDiskDeviceName() : std::string();
    if (!partitionMapBefore().isMap()) return hv::format(HVLocalized("Change type of partition on %@"), disk);
    return hv::format(HVLocalized("Change type of partition %@ on %@"), partitionNames(), disk);
}

std::string PartChangeTypeOperation::command() const {
    return hv::format("change-type %@ %u \"%@\"", device() ? device()->rawDiskDeviceName() : std::string(),
                      hv_partition_index_in_map_before(*this), opType_);
}

std::vector<std::string> PartChangeTypeOperation::warnings() const {
    return {HVLocalized("Changing partition types can lead to data loss.")};
}

std::optional<std::string> PartChangeTypeOperation::formattedParameters() const {
    const PartMapValue& before = partitionMapBefore();
    const std::string shown = before.isMap() ? before.map->displayNameForPartitionType(opType_, false) : opType_;
    return hv::format(HVLocalized("New type: %@"), shown);
}

std::shared_ptr<PartitionMap> PartChangeTypeOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return nullptr;
    std::shared_ptr<PartitionMap> map = before.map->copy();
    if (auto why = map->changeTypeRefusal(partition(), opType_)) {
        setFailureReason(*why);
        return nullptr;
    }
    return map->changeTypeOfPartition(partition(), opType_) ? map : nullptr;
}
