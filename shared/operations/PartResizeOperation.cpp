#include "shared/operations/PartResizeOperation.h"

#include "base/Format.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "base/QVSizeFormatter.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionSupportClass.h"

namespace {
constexpr uint32_t kResizeOptions = 1;
[[noreturn]] void oops() { throw HVException("NSInternalInconsistencyException", "Oops!"); }
}  // namespace

std::shared_ptr<PartResizeOperation> PartResizeOperation::resizeOperationForDevice(PartitionMapDeviceRef device,
                                                                                   const PartitionObj& partition,
                                                                                   uint64_t size) {
    const uint64_t bs = partition.blockSize() ? partition.blockSize() : 512;
    const uint64_t bytes = size > UINT64_MAX / bs ? UINT64_MAX : size * bs;
    return std::make_shared<PartResizeOperation>(std::move(device), partition.partitionID(),
                                                 partition.roundSizeInBytes(bytes) / bs, false);
}

std::string PartResizeOperation::operationName() const {
    const PartMapValue& before = partitionMapBefore();
    uint64_t current = origSize_;
    if (before.isMap()) {
        PartitionObjRef p = before.map->partitionByID(partition());
        if (!p) return "PartGrowOperation";
        current = p->size();
    }
    if (current == 0) oops();
    return opSize_ < current ? "PartShrinkOperation" : "PartGrowOperation";
}

std::optional<std::set<std::string>> PartResizeOperation::order() const {
    // A shrink is judged as its kind is: against the partition in the map
    // before once the queue has given it one, so that a shrink goes before
    // the moves on the very request that queues it.
    const PartMapValue& before = partitionMapBefore();
    PartitionObjRef p = before.isMap() ? before.map->partitionByID(partition()) : nullptr;
    const uint64_t current = p ? p->size() : origSize_;
    if (opSize_ < current) return std::set<std::string>{"GroupPartMoveOperation", "PartFormatOperation"};
    return std::set<std::string>{"PartFormatOperation"};
}

std::string PartResizeOperation::descriptiveName() const {
    return HVLocalized(opSize_ < origSize_ ? "Shrink" : "Grow");
}

std::string PartResizeOperation::command() const {
    return hv::format("resize %@ %u %llu blocks", device() ? device()->rawDiskDeviceName() : std::string(),
                      hv_partition_index_in_map_before(*this), opSize_);
}

std::vector<std::string> PartResizeOperation::warnings() const {
    if (cachedKind_ == 2) return {};
    return {HVLocalized("Partition will be destructively resized.")};
}

ValueDict PartResizeOperation::parameters() const {
    return {{"Size", Value(static_cast<unsigned long long>(opSize_))}};
}

std::optional<std::string> PartResizeOperation::formattedParameters() const {
    const PartMapValue& before = partitionMapBefore();
    const uint64_t bs = before.isMap() ? before.map->blockSize() : 512;
    return hv::format(HVLocalized("New size %@ (%llu blocks)"), QVSizeFormatter().stringForObjectValue(bs * opSize_),
                      opSize_);
}

bool PartResizeOperation::isDestructive() const {
    if (cachedKind_ == 0) {
        if (forceUnsafe_) {
            cachedKind_ = 1;
        } else if (auto c = controller_.lock()) {
            cachedKind_ = c->operationIsFollowedByDestructiveOperation(*this) ? 1 : 2;
        } else {
            // Never applied: nothing in a queue decides yet.
            return false;
        }
    }
    return cachedKind_ == 1;
}

int PartResizeOperation::applyWithController(PartMapController& controller) {
    controller_ = controller.weak_from_this();
    return PartDiskOperation::applyWithController(controller);
}

std::shared_ptr<PartitionMap> PartResizeOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return nullptr;
    std::shared_ptr<PartitionMap> map = before.map->copy();
    PartitionObjRef p = map->partitionByID(partition());
    if (!p || p->isFree() || !p->couldResize()) return nullptr;
    origSize_ = p->size();
    cachedKind_ = 0;
    // A volume that must keep its size is never cut in the map alone.
    if (auto held = p->filesystemHoldReason(); held && !isDestructive()) {
        setFailureReason(hv::format(HVLocalized("The partition cannot be resized: its volume must stay as it is (%@)."),
                                    *held));
        return nullptr;
    }
    if (!isDestructive()) {
        auto support = PartitionSupportClass::supportObjectWithPartition(*p);
        const bool volume = support && p->filesystemValidity() == 1;
        if (auto why = volume ? support->resizeRefusal() : std::nullopt) {
            setFailureReason(*why);
            return nullptr;
        }
        if (auto why = limitsRefusal(*p)) {
            setFailureReason(*why);
            return nullptr;
        }
        if (volume)
            if (auto resized = support->resizeVolumeToSize(opSize_, nullptr, this, kResizeOptions)) {
                if (!*resized && !support->failureReason().empty()) setFailureReason(support->failureReason());
                return *resized ? map : nullptr;
            }
    }
    cachedKind_ = 1;
    return map->resizePartitionWithID(partition(), opSize_) ? map : nullptr;
}

std::optional<std::string> PartResizeOperation::limitsRefusal(const PartitionObj& p) const {
    const uint64_t bs = p.blockSize() ? p.blockSize() : 512;
    const QVSizeFormatter f;
    auto text = [&](uint64_t blocks) { return f.stringForObjectValue(blocks > UINT64_MAX / bs ? UINT64_MAX : blocks * bs); };
    if (opSize_ < p.realMinimumSize())
        return hv::format(HVLocalized("The partition cannot be made smaller than %@ (%llu blocks): its volume needs "
                                      "that much."),
                          text(p.realMinimumSize()), p.realMinimumSize());
    if (opSize_ > p.realMaximumSize())
        return hv::format(HVLocalized("The partition cannot be made larger than %@ (%llu blocks): its volume cannot "
                                      "grow further."),
                          text(p.realMaximumSize()), p.realMaximumSize());
    return std::nullopt;
}

bool PartResizeOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    PartMapValue current = controller.partitionMapForDevice(device());
    PartitionObjRef p = current.isMap() ? current.map->partitionByID(partition()) : nullptr;
    if (!p) {
        setFailureReason(HVLocalized("The partition to resize is not on the disk."));
        return false;
    }
    if (p->size() == opSize_) return true;
    p->updateCachedDataWithDiskCache(&cache);
    if (auto held = p->filesystemHoldReason(); held && !isDestructive()) {
        setFailureReason(hv::format(HVLocalized("The partition cannot be resized: its volume must stay as it is (%@)."),
                                    *held));
        return false;
    }
    auto applyHere = [&] {
        if (controller.applyOperation(*this) == 0) return true;
        throw HVException("NSInternalInconsistencyException",
                          hv::format("Failed to apply operation %@", description()));
    };
    if (p->filesystemValidity() != 2) {
        auto support = PartitionSupportClass::supportObjectWithPartition(*p);
        const std::optional<bool> valid = support ? support->filesystemIsValid(&cache) : std::nullopt;
        // A support object that cannot resize answers nothing and leaves the
        // disk alone: the extent alone changes then.
        std::optional<bool> resized;
        if (!isDestructive() && valid == std::optional<bool>(true))
            resized = support->resizeVolumeToSize(opSize_, &cache, this, kResizeOptions);
        if (!resized) {
            applyHere();
        } else if (!*resized) {
            const std::string why = support->failureReason();
            setFailureReason(why.empty() ? std::nullopt : std::optional<std::string>(why));
            return false;
        }
        const PartMapValue& after = partitionMapAfter();
        if (PartitionObjRef q = after.isMap() ? after.map->partitionByID(partition()) : nullptr)
            q->updateCachedDataWithDiskCache(&cache);
    } else {
        applyHere();
    }
    return PartDiskOperation::commitWithDiskCache(cache, controller);
}
