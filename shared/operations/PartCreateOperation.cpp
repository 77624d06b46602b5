#include "shared/operations/PartCreateOperation.h"

#include <cstring>

#include "base/Format.h"
#include "base/Localize.h"
#include "base/QVSizeFormatter.h"
#include "shared/gpt/GPTPartitionObj.h"

PartCreateOperation::PartCreateOperation(PartitionMapDeviceRef device, std::string name, std::string type,
                                         uint64_t base, uint64_t size, int32_t partitionID)
    : PartDiskOperation(std::move(device), partitionID),
      opPartitionType_(std::move(type)),
      opPartitionName_(std::move(name)),
      opBase_(base),
      opSize_(size),
      origBase_(base) {}

PartCreateOperation::PartCreateOperation(const PartCreateOperation& other)
    : PartDiskOperation(other),
      opPartitionType_(other.opPartitionType_),
      opPartitionName_(other.opPartitionName_),
      opBase_(other.opBase_),
      opSize_(other.opSize_),
      origBase_(other.origBase_),
      scheme_(other.scheme_) {
    for (const auto& p : other.properties_) properties_.push_back(p->copy());
}

std::shared_ptr<PartCreateOperation> PartCreateOperation::createOperationForDevice(PartitionMapDeviceRef device,
                                                                                   std::string name,
                                                                                   std::string type, uint64_t base,
                                                                                   uint64_t size,
                                                                                   int32_t partitionID) {
    return std::make_shared<PartCreateOperation>(std::move(device), std::move(name), std::move(type), base, size,
                                                 partitionID);
}

PartOperationRef PartCreateOperation::copy() const {
    return std::shared_ptr<PartCreateOperation>(new PartCreateOperation(*this));
}

std::string PartCreateOperation::descriptiveName() const { return HVLocalized("Create"); }

std::string PartCreateOperation::statusString() const {
    return hv::format(HVLocalized("Create partition %@ on %@"), partitionNames(),
                      device() ? device()->rawDiskDeviceName() : std::string());
}

std::string PartCreateOperation::command() const {
    return hv::format("create %u %@ \"%@\" %llu blocks %llu \"%@\"", static_cast<uint32_t>(partition()),
                      device() ? device()->rawDiskDeviceName() : std::string(), opPartitionType_, opSize_, opBase_,
                      opPartitionName_);
}

std::vector<std::string> PartCreateOperation::warnings() const {
    if (opPartitionName_.empty())
        return {HVLocalized("Empty partition names are confusing and may not work on all systems.")};
    return {};
}

ValueDict PartCreateOperation::parameters() const {
    return {{"Type", Value(opPartitionType_)},
            {"Base", Value(static_cast<unsigned long long>(opBase_))},
            {"Size", Value(static_cast<unsigned long long>(opSize_))},
            {"Name", Value(opPartitionName_)},
            {"ID", Value(partition())}};
}

std::optional<std::string> PartCreateOperation::formattedParameters() const {
    const PartMapValue& before = partitionMapBefore();
    const uint64_t blockSize = before.isMap() ? before.map->blockSize() : 512;
    const std::string typeName =
        before.isMap() ? before.map->displayNameForPartitionType(opPartitionType_, true) : opPartitionType_;
    return hv::format(HVLocalized("Size %@ (%llu blocks), name \"%@\", type \"%@\", start block %llu"),
                      QVSizeFormatter().stringForObjectValue(blockSize * opSize_), opSize_, opPartitionName_,
                      typeName, opBase_);
}

void PartCreateOperation::cacheDescriptiveDetails(const PartMapValue& map) {
    // The partition is not in the map before: it is named by its own name.
    setPartitionNames(opPartitionName_);
}

std::optional<std::string> PartCreateOperation::typeToUse() const {
    const PartMapValue& before = partitionMapBefore();
    if (scheme_ && before.isMap() && &before.map->mapClass() != scheme_)
        return before.map->mapClass().mapPartitionTypeForPartition(nullptr, opPartitionType_, *scheme_);
    return opPartitionType_;
}

namespace {
bool isBootableKey(const QVPropertyRef& p) { return p && p->key() && std::strcmp(p->key(), kGPTBootableKey) == 0; }
}  // namespace

std::shared_ptr<PartitionMap> PartCreateOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return nullptr;
    // A base past the usable end is bad input, not something to plan around.
    if (opBase_ > before.map->usableEnd()) {
        setFailureReason(HVLocalized("The new partition would start past the end of the disk."));
        return nullptr;
    }
    std::shared_ptr<PartitionMap> map = before.map->copy();
    if (!scheme_) scheme_ = &map->mapClass();
    const std::optional<std::string> type = typeToUse();
    if (!type) return nullptr;
    ValueDict props;
    for (const auto& p : properties_)
        if (p && p->key()) props[p->key()] = p->value();
    // A type the scheme cannot write is refused here: the map would hold it
    // but never write it.
    PartitionObjRef created =
        map->isSupportedPartitionType(*type)
            ? map->createPartitionOfType(*type, opBase_, opSize_, opPartitionName_, partition(), props)
            : nullptr;
    if (!created) {
        setFailureReason(HVLocalized("Unable to create new partition with specified details."));
        return nullptr;
    }
    if (partition() == -1) setPartition(created->partitionID());

    auto listed = std::find_if(properties_.begin(), properties_.end(), isBootableKey);
    auto* gpt = dynamic_cast<GPTPartitionObj*>(created.get());
    QVPropertyRef bootable = gpt ? gpt->bootableProperty() : nullptr;
    if (bootable) {
        if (gpt->bootState() == 1 && listed == properties_.end()) properties_.push_back(bootable);
    } else if (listed != properties_.end()) {
        properties_.erase(listed);
    }
    return map;
}

bool PartCreateOperation::addProperty(const QVPropertyRef& property) {
    if (!property || !property->key()) return false;
    for (auto& p : properties_)
        if (p->key() && std::strcmp(p->key(), property->key()) == 0) {
            p = property;
            return true;
        }
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap() || !before.map->mapClass().canCreatePartitionWithProperty(property->key())) return false;
    properties_.push_back(property);
    return true;
}
