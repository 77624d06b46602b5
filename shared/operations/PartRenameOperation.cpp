#include "shared/operations/PartRenameOperation.h"

#include <cstring>

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/operations/PartDestroyOperation.h"

namespace {

constexpr const char* kVolumeNameKeyText = "kPropVolumeName";

// The tree with the volume-name node's value replaced; nodes are shared with
// other maps' partitions, so every node on the way is copied.
bool withVolumeName(const QVPropertyArray& in, const std::string& name, QVPropertyArray* out) {
    bool found = false;
    *out = in;
    for (auto& node : *out) {
        if (!node) continue;
        if (node->key() && std::strcmp(node->key(), kVolumeNameKeyText) == 0) {
            node = node->copy();
            node->setValue(Value(name));
            found = true;
        } else if (node->children()) {
            QVPropertyArray kids;
            if (withVolumeName(*node->children(), name, &kids)) {
                auto valueObject = node->valueObject();
                node = std::make_shared<QVProperty>(node->key(), node->name(), node->type(), valueObject,
                                                    std::make_shared<const QVPropertyArray>(std::move(kids)));
                found = true;
            }
        }
    }
    return found;
}

}  // namespace

std::string PartRenameOperation::descriptiveName() const { return HVLocalized("Rename"); }

std::string PartRenameOperation::statusString() const {
    const std::string disk = device() ? device()->rawDiskDeviceName() : std::string();
    if (!partitionMapBefore().isMap()) return hv::format(HVLocalized("Rename partition on %@"), disk);
    return hv::format(HVLocalized("Rename partition %@ on %@"), partitionNames(), disk);
}

std::string PartRenameOperation::command() const {
    return hv::format("rename %@ %u \"%@\"", device() ? device()->rawDiskDeviceName() : std::string(),
                      hv_partition_index_in_map_before(*this), opName_);
}

std::optional<std::string> PartRenameOperation::formattedParameters() const {
    return hv::format(HVLocalized("New name: %@"), opName_);
}

std::shared_ptr<PartitionMap> PartRenameOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return nullptr;
    if (opName_.empty()) {
        setFailureReason(HVLocalized("A partition cannot be renamed to an empty name."));
        return nullptr;
    }
    std::shared_ptr<PartitionMap> map = before.map->copy();
    if (auto why = map->renameRefusal(partition(), opName_)) {
        setFailureReason(*why);
        return nullptr;
    }
    PartitionObjRef p = map->partitionByID(partition());
    if (!p || !map->renamePartition(partition(), opName_)) return nullptr;
    QVPropertyArray props;
    if (withVolumeName(p->filesystemProperties(), opName_, &props)) p->setFilesystemProperties(std::move(props));
    return map;
}

bool PartRenameOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    PartMapValue current = controller.partitionMapForDevice(device());
    PartitionObjRef p = current.isMap() ? current.map->partitionByID(partition()) : nullptr;
    if (!p) {
        setFailureReason(hv::format(HVLocalized("No partition has ID %d."), partition()));
        return false;
    }
    p->updateCachedDataWithDiskCache(&cache);
    if (p->filesystemValidity() != 2) {
        auto support = PartitionSupportClass::supportObjectWithPartition(*p);
        if (support && support->respondsToSetVolumeName() &&
            support->filesystemIsValid(&cache) == std::optional<bool>(true)) {
            if (!support->setVolumeName(opName_, &cache)) {
                const std::string why = support->failureReason();
                setFailureReason(why.empty() ? std::nullopt : std::optional<std::string>(why));
                p->updateCachedDataWithDiskCache(&cache);
                return false;
            }
        }
        p->updateCachedDataWithDiskCache(&cache);
    }
    return PartDiskOperation::commitWithDiskCache(cache, controller);
}
