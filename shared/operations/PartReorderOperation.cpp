#include "shared/operations/PartReorderOperation.h"

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/operations/PartDestroyOperation.h"

std::string PartReorderOperation::descriptiveName() const { return HVLocalized("Reorder"); }

std::string PartReorderOperation::command() const {
    return hv::format("reorder %@ %u %u", device() ? device()->rawDiskDeviceName() : std::string(),
                      hv_partition_index_in_map_before(*this), opIndex_);
}

std::shared_ptr<PartitionMap> PartReorderOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return nullptr;
    std::shared_ptr<PartitionMap> map = before.map->copy();
    const uint32_t count = static_cast<uint32_t>(map->partitions().size());
    const uint32_t index = map->indexFromID(partition());
    if (index >= count) {
        setFailureReason(hv::format(HVLocalized("No partition has ID %d."), partition()));
        return nullptr;
    }
    if (!map->canReorderPartition(index)) {
        setFailureReason(HVLocalized("This partition map cannot put this partition's entry in another place."));
        return nullptr;
    }
    // A place past the end of the list is bad input, not "the end".
    if (opIndex_ >= count) {
        setFailureReason(hv::format(HVLocalized("Index %u lies outside the partition map's %u entries."), opIndex_,
                                    count));
        return nullptr;
    }
    return map->reorderPartition(index, opIndex_) ? map : nullptr;
}
