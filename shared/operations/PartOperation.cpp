#include "shared/operations/PartOperation.h"

#include "base/Format.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskArbitration.h"
#include "platform/diskarbitration/DeviceNames.h"
#include "shared/controller/PartMapController.h"

namespace {

[[noreturn]] void unimplemented(const PartOperation& op, const char* what) {
    throw HVException("UnimplementedMethod", hv::format("%@ is missing an implementation of %s", op.className(), what));
}

}  // namespace

bool hv_same_disk(const PartitionMapDevice* a, const PartitionMapDevice* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return a->identity() == b->identity();
}

// ---- PartOperation ----

PartOperation::~PartOperation() = default;

std::string PartOperation::descriptiveName() const { unimplemented(*this, "-descriptiveName"); }

std::string PartOperation::description() const {
    return hv::format("PartOperation { Operation Type: %@, Partitions: %@, Parameters: %@ }", className(),
                      partitionNames(), Value(parameters()));
}

std::string PartOperation::statusString() const {
    return hv::format(HVLocalized("%@ partition(s) %@"), descriptiveName(), partitionNames());
}

PartOperationInfo PartOperation::info() {
    PartOperationInfo i;
    i.values["Operation"] = descriptiveName();
    i.values["Partitions"] = partitionNames();
    ValueArray w;
    for (auto& t : warnings()) w.emplace_back(t);
    i.values["Warnings"] = std::move(w);
    i.values["Parameters"] = parameters();
    if (auto f = formattedParameters()) i.values["Formatted Parameters"] = *f;
    i.operationObject = weak_from_this().lock();
    return i;
}

int PartOperation::applyWithController(PartMapController&) { unimplemented(*this, "-applyWithController"); }

std::string PartOperation::command() const { unimplemented(*this, "-command"); }

bool PartOperation::commitWithController(PartMapController&) { unimplemented(*this, "-commit"); }

std::string PartOperation::failureReason() const {
    return failureError_ ? failureError_->localizedDescription : std::string();
}

void PartOperation::setFailureReason(const std::optional<std::string>& text) {
    setFailureError(HVError(kPartOperationErrorDomain, 1, text ? *text : HVLocalized("Unspecified")));
}

std::string PartOperation::partitionNames() const {
    return partitionNames_ ? *partitionNames_ : HVLocalized("n/a");
}

void PartOperation::getVolumesToUnmount(std::vector<std::shared_ptr<HVDisk>>* volumes,
                                        std::vector<std::shared_ptr<HVDisk>>* disksToClaim,
                                        HVDiskArbitration*) const {
    if (volumes) volumes->clear();
    if (disksToClaim) disksToClaim->clear();
}

// ---- PartDiskOperation ----

PartDiskOperation::PartDiskOperation(PartitionMapDeviceRef device, int32_t partition)
    : opDevice_(std::move(device)), opPartition_(partition) {}

int PartDiskOperation::applyWithController(PartMapController& controller) {
    PartMapValue current = controller.cachePartitionMapForDevice(opDevice_);
    if (current.isNull() && opPartition_ != -1) return 1;
    if (current.isMap() && current.map->repairState() == 1 && !worksOnDiskThatNeedsRepairing()) {
        setFailureReason(HVLocalized("The disk needs repair first: an earlier operation on it was interrupted. "
                                     "Repair the disk, then try again."));
        return 1;
    }
    if (current.isNone()) return 2;
    mapBefore_ = current;
    cacheDescriptiveDetails(mapBefore_);
    std::shared_ptr<PartitionMap> after = apply();
    mapAfter_ = PartMapValue::of(after);
    controller.setPartitionMapNoCopy(mapAfter_, opDevice_);
    return after ? 0 : 1;
}

void PartDiskOperation::cacheDescriptiveDetails(const PartMapValue& map) {
    if (opPartition_ == -1 || !map.isMap()) return;
    if (PartitionObjRef p = map.map->partitionByID(opPartition_)) setPartitionNames(p->name());
}

std::string PartDiskOperation::description() const {
    return hv::format("PartOperation { Operation Type: %@, Device: %@, Partitions: %@, Parameters: %@ }",
                      className(), opDevice_ ? opDevice_->rawDiskDeviceName() : std::string(), partitionNames(),
                      Value(parameters()));
}

std::string PartDiskOperation::statusString() const {
    return hv::format(HVLocalized("%@ partition(s) %@ on %@"), descriptiveName(), partitionNames(),
                      opDevice_ ? opDevice_->rawDiskDeviceName() : std::string());
}

PartOperationInfo PartDiskOperation::info() {
    PartOperationInfo i = PartOperation::info();
    i.values["Disk"] = opDevice_ ? opDevice_->rawDiskDeviceName() : std::string();
    return i;
}

bool PartDiskOperation::commitWithController(PartMapController& controller) {
    DiskCache* cache = controller.diskCacheForDevice(opDevice_);
    if (!cache) {
        setFailureError(controller.failureError());
        return false;
    }
    return commitWithDiskCache(*cache, controller);
}

bool PartDiskOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    if (delegate()) delegate()->operationProgressIsIndeterminate();
    if (shouldAutoApply() && controller.applyOperation(*this) != 0) {
        throw HVException("NSInternalInconsistencyException",
                          hv::format("Failed to apply operation %@, partition map: %@", description(),
                                     mapBefore_.isMap() ? mapBefore_.map->description() : std::string("<null>")));
    }
    PartMapValue map = controller.partitionMapForDevice(opDevice_);
    const bool ok = map.isMap() && map.map->writePartitionMapWithDiskCache(&cache);
    if (!ok) setFailureReason(HVLocalized("Partition map failed to write back to cache."));
    if (delegate()) delegate()->operationComplete(*this);
    return ok;
}

std::string PartDiskOperation::partitionNames() const {
    if (storedPartitionNames()) return *storedPartitionNames();
    if (opPartition_ != -1) return hv::format("%u", static_cast<uint32_t>(opPartition_));
    return HVLocalized("n/a");
}

void PartDiskOperation::getVolumesToUnmount(std::vector<std::shared_ptr<HVDisk>>* volumes,
                                            std::vector<std::shared_ptr<HVDisk>>* disksToClaim,
                                            HVDiskArbitration* session) const {
    if (volumes) volumes->clear();
    if (!disksToClaim) return;
    disksToClaim->clear();
    if (!session || !opDevice_) return;
    const std::string bsd = hv_kernel_name_for_node(opDevice_->rawDiskDeviceName());
    if (bsd.empty()) return;  // a disk image: nothing to claim
    if (auto disk = session->diskFromBSDName(bsd)) disksToClaim->push_back(disk);
}

std::shared_ptr<PartitionMap> PartDiskOperation::apply() { unimplemented(*this, "-apply"); }

bool PartDiskOperation::affectsDevice(const PartitionMapDevice& disk) const {
    return hv_same_disk(opDevice_.get(), &disk);
}
