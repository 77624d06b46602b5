#include "shared/operations/PartSetPropertyOperation.h"

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/operations/PartDestroyOperation.h"

namespace {
constexpr const char* kBootableKeyText = "GPT Bootable";
}

PartSetPropertyOperation::PartSetPropertyOperation(PartitionMapDeviceRef device, int32_t partition,
                                                   QVPropertyRef property, Value value)
    : PartDiskOperation(std::move(device), partition), opProperty_(std::move(property)), opValue_(std::move(value)) {}

std::shared_ptr<PartSetPropertyOperation> PartSetPropertyOperation::setPropertyOperationForDevice(
    PartitionMapDeviceRef device, int32_t partition, QVPropertyRef property, Value value) {
    return std::make_shared<PartSetPropertyOperation>(std::move(device), partition, std::move(property),
                                                      std::move(value));
}

PartOperationRef PartSetPropertyOperation::copy() const {
    auto c = std::shared_ptr<PartSetPropertyOperation>(new PartSetPropertyOperation(*this));
    if (opProperty_) c->opProperty_ = opProperty_->copy();
    return c;
}

std::string PartSetPropertyOperation::keyText() const {
    return opProperty_ && opProperty_->key() ? std::string(opProperty_->key()) : std::string();
}

bool PartSetPropertyOperation::isBootableKey() const { return keyText() == kBootableKeyText; }

std::string PartSetPropertyOperation::operationName() const {
    if (isBootableKey()) return opValue_.boolValue() ? "PartSetBootableOperation" : "PartUnsetBootableOperation";
    return className();
}

std::string PartSetPropertyOperation::descriptiveName() const { return HVLocalized("Set Property"); }

std::string PartSetPropertyOperation::statusString() const {
    const std::string name = opProperty_ ? opProperty_->name() : std::string();
    const std::string disk = device() ? device()->rawDiskDeviceName() : std::string();
    if (!partitionMapBefore().isMap())
        return hv::format(HVLocalized("Set \"%@\" for partition on %@"), name, disk);
    return hv::format(HVLocalized("Set \"%@\" for partition %@ on %@"), name, partitionNames(), disk);
}

std::string PartSetPropertyOperation::command() const {
    return hv::format("set %@ %u \"%@\" \"%@\"", device() ? device()->rawDiskDeviceName() : std::string(),
                      hv_partition_index_in_map_before(*this), keyText(), opValue_);
}

ValueDict PartSetPropertyOperation::parameters() const {
    return {{"Property", Value(keyText())}, {"Value", opValue_}};
}

std::optional<std::set<std::string>> PartSetPropertyOperation::order() const {
    if (isBootableKey() && !opValue_.boolValue()) return std::set<std::string>{"GroupPartMoveOperation"};
    return std::nullopt;
}

std::shared_ptr<PartitionMap> PartSetPropertyOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap() || !opProperty_) return nullptr;
    std::shared_ptr<PartitionMap> map = before.map->copy();
    const uint32_t index = map->indexFromID(partition());
    if (index >= map->partitions().size()) {
        setFailureReason(hv::format(HVLocalized("No partition has ID %d."), partition()));
        return nullptr;
    }
    bool requiresWrite = true;
    HVError error;
    if (!map->setProperty(opProperty_->key(), index, opValue_, &requiresWrite, &error)) {
        if (!error.domain.empty() || !error.localizedDescription.empty()) setFailureError(error);
        return nullptr;
    }
    shouldBeVisible_ = requiresWrite;
    return map;
}
