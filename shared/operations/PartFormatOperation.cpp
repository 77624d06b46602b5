#include "shared/operations/PartFormatOperation.h"

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionSupportClass.h"

const char* PartFormatOperation::kVolumeNameKey() { return kFormatVolumeName; }

std::string PartFormatOperation::descriptiveName() const { return HVLocalized("Format"); }

std::string PartFormatOperation::command() const {
    std::string out = hv::format("format %@ %u", device() ? device()->rawDiskDeviceName() : std::string(),
                                 hv_partition_index_in_map_before(*this));
    for (const auto& [key, value] : parameters_)
        out += value.isNull() ? hv::format(" %@", key) : hv::format(" %@=%@", key, value);
    return out;
}

std::vector<std::string> PartFormatOperation::warnings() const {
    std::vector<std::string> w{HVLocalized("Partition will be formatted.")};
    auto name = parameters_.find(kFormatVolumeName);
    if (name != parameters_.end() && name->second.isString() && name->second.string().empty())
        w.push_back(HVLocalized("Empty volume names are confusing and may not work on all systems."));
    if (const PartitionSupportClass* c = filesystemSupportClass()) c->addWarningsForFormatOperation(w, *this);
    return w;
}

const PartitionSupportClass* PartFormatOperation::filesystemSupportClass() const {
    auto it = parameters_.find(kFormatFilesystemSupportClass);
    if (it == parameters_.end() || !it->second.isString()) return nullptr;
    return PartitionSupportClass::classNamed(it->second.string());
}

std::optional<std::string> PartFormatOperation::formattedParameters() const {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return std::nullopt;
    PartitionObjRef p = before.map->partitionByID(partition());
    const PartitionSupportClass* c = p ? PartitionSupportClass::supportClassForPartition(*p) : nullptr;
    if (!c) return std::nullopt;
    return c->formattedParametersFromFormatParameters(parameters_);
}

std::shared_ptr<PartitionMap> PartFormatOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return nullptr;
    std::shared_ptr<PartitionMap> map = before.map->copy();
    PartitionObjRef p = map->partitionByID(partition());
    if (!p || p->isFree()) return nullptr;
    partitionSize_ = p->size() * map->blockSize();
    auto support = PartitionSupportClass::supportObjectWithPartition(*p);
    if (!support) return nullptr;
    if (support->formatVolumeWithParameters(parameters_, nullptr, this) != std::optional<bool>(true)) return nullptr;
    p->setFilesystemProperties(support->filesystemPropertiesAfterFormat(parameters_).value_or(QVPropertyArray{}));
    if (auto mx = support->maximumSizeAfterFormat(parameters_)) {
        p->setMaximumSize(*mx);
        if (p->realMaximumSize() < p->size()) return nullptr;
    }
    if (auto mn = support->minimumSizeAfterFormat(parameters_)) {
        p->setMinimumSize(*mn);
        if (p->realMinimumSize() > p->size()) return nullptr;
    }
    const PartitionSupportClass* cls = filesystemSupportClass();
    if (!cls) cls = &support->filesystemSupportClass();
    p->setAttributeValue(Value(cls->className()), "filesystemSupportClass");
    if (auto name = parameters_.find(kFormatVolumeName); name != parameters_.end() && name->second.isString())
        p->setName(name->second.string());
    p->setFilesystemValidity(1);
    return map;
}

bool PartFormatOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    PartMapValue current = controller.partitionMapForDevice(device());
    PartitionObjRef p = current.isMap() ? current.map->partitionByID(partition()) : nullptr;
    auto support = p ? PartitionSupportClass::supportObjectWithPartition(*p) : nullptr;
    std::optional<bool> formatted = support ? support->formatVolumeWithParameters(parameters_, &cache, this)
                                            : std::nullopt;
    if (!formatted) {
        setFailureReason(HVLocalized("The partition has no filesystem support for formatting."));
        return false;
    }
    const bool ok = *formatted;
    if (!ok) {
        const std::string why = support->failureReason();
        setFailureReason(why.empty() ? std::nullopt : std::optional<std::string>(why));
    }
    p->updateCachedDataWithDiskCache(&cache);
    if (!ok) return false;
    return PartDiskOperation::commitWithDiskCache(cache, controller);
}
