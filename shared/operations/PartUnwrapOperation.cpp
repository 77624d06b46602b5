#include "shared/operations/PartUnwrapOperation.h"

#include "base/Format.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_open.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/operations/HFSWrapGeometry.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/support/HFSPartitionSupportClass.h"

namespace {

// The embedded volume of a wrapped partition as its tree describes it, in
// map blocks, checked against the partition: the values come from the disk.
struct Embedded {
    uint64_t offset, size;
};

std::optional<Embedded> embeddedOf(const PartitionObj& p) {
    const auto wrapped = hfswrap::number(p, kHFSPropWrapped);
    const auto offset = hfswrap::number(p, kHFSPropWrappedOffset);
    const auto size = hfswrap::number(p, kHFSPropWrappedSize);
    if (!wrapped || *wrapped == 0 || !offset || !size || *size == 0) return std::nullopt;
    if (*offset >= p.size() || *size > p.size() - *offset) return std::nullopt;
    return Embedded{*offset, *size};
}

}  // namespace

std::string PartUnwrapOperation::descriptiveName() const { return HVLocalized("Unwrap"); }

std::string PartUnwrapOperation::command() const {
    return hv::format("unwrap %@ %u", device() ? device()->rawDiskDeviceName() : std::string(),
                      hv_partition_index_in_map_before(*this));
}

std::vector<std::string> PartUnwrapOperation::warnings() const {
    return {HVLocalized("Partition will not support booting into OS 9 or booting on older systems")};
}

std::shared_ptr<PartitionMap> PartUnwrapOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return nullptr;
    PartitionObjRef p = before.map->partitionByID(partition());
    if (!p) return nullptr;
    const auto e = embeddedOf(*p);
    if (!e) {
        setFailureReason(HVLocalized("The partition holds no wrapped HFS+ volume that fits inside it."));
        return nullptr;
    }
    const uint64_t bs = before.map->blockSize();
    const uint64_t newSize = p->roundSizeInBytes(e->size * bs) / bs;
    const uint64_t newBase = p->roundBaseInBytes((p->base() + e->offset) * bs) / bs;
    if (newBase < p->base() || newSize == 0 || newBase + newSize > p->end()) {
        setFailureReason(HVLocalized("The partition holds no wrapped HFS+ volume that fits inside it."));
        return nullptr;
    }
    // The embedded volume is never moved over itself, which nothing could
    // finish after an interruption.
    if (newBase != p->base() + e->offset) {
        setFailureReason(HVLocalized("The wrapped volume does not begin on a block the partition map can start a "
                                     "partition at; unwrapping it would move it over itself."));
        return nullptr;
    }
    const auto maximum = hfswrap::number(*p, kHFSPropWrappedMaximumSize);
    const auto minimum = hfswrap::number(*p, kHFSPropWrappedMinimumSize);
    std::shared_ptr<PartitionMap> map = before.map->copy();
    if (!map->resizePartitionWithID(partition(), newSize) || !map->movePartitionWithID(partition(), newBase))
        return nullptr;
    PartitionObjRef q = map->partitionByID(partition());
    if (!q) return nullptr;
    if (maximum) q->setMaximumSize(*maximum);
    if (minimum) q->setMinimumSize(*minimum);
    q->setFilesystemProperties(hfswrap::withWrapped(q->filesystemProperties(), false, nullptr));
    return map;
}

bool PartUnwrapOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    PartMapValue current = controller.partitionMapForDevice(device());
    PartitionObjRef p = current.isMap() ? current.map->partitionByID(partition()) : nullptr;
    if (!p) return false;
    const auto e = embeddedOf(*p);
    if (!e) {
        setFailureReason(HVLocalized("The partition holds no wrapped HFS+ volume that fits inside it."));
        return false;
    }
    const uint64_t bs = current.map->blockSize();
    const uint64_t src = (p->base() + e->offset) * bs;
    const uint64_t dst = p->roundBaseInBytes(src);
    const uint64_t bytes = e->size * bs;
    const uint64_t rounded = p->roundSizeInBytes(bytes);
    if (dst != src) {
        setFailureReason(HVLocalized("The wrapped volume does not begin on a block the partition map can start a "
                                     "partition at; unwrapping it would move it over itself."));
        return false;
    }
    if (rounded != bytes) {
        hfs_clear_errors();
        hfs_volume* v = cache.cache() ? hfs_open(cache.cache(), dst, dst, rounded, "w") : nullptr;
        const bool ok = v && hfs_flush_volume_header(v) == 0;
        const bool closed = v && hfs_close(v) == 0;
        if (!ok || !closed) {
            setFailureReason(hv::format(
                HVLocalized("Unabled to modify HFS+ volume for unwrap operation; HFS errors:\n\n%@"), hfsErrorsString()));
            return false;
        }
    }
    return PartDiskOperation::commitWithDiskCache(cache, controller);
}
