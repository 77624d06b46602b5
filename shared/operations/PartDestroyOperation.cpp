#include "shared/operations/PartDestroyOperation.h"

#include "base/Format.h"
#include "base/Localize.h"

uint32_t hv_partition_index_in_map_before(const PartDiskOperation& op) {
    const PartMapValue& before = op.partitionMapBefore();
    return before.isMap() ? before.map->indexFromID(op.partition()) : UINT32_MAX;
}

std::string PartDestroyOperation::descriptiveName() const { return HVLocalized("Destroy"); }

std::string PartDestroyOperation::command() const {
    return hv::format("destroy %@ %u", device() ? device()->rawDiskDeviceName() : std::string(),
                      hv_partition_index_in_map_before(*this));
}

std::vector<std::string> PartDestroyOperation::warnings() const { return {HVLocalized("Partition will be deleted.")}; }

std::shared_ptr<PartitionMap> PartDestroyOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    std::shared_ptr<PartitionMap> map = before.isMap() ? before.map->copy() : nullptr;
    const uint32_t index = map ? map->indexFromID(partition()) : 0;
    // A partition the scheme keeps for itself (a boot record, a reserved
    // entry) is never deleted.
    if (!map || index >= map->partitions().size() || !map->partitionByIndex(index)->couldDestroy() ||
        !map->destroyPartition(index)) {
        setFailureReason(HVLocalized("Unable to delete the specified partition."));
        return nullptr;
    }
    return map;
}
