#include "shared/support/VolumeRepair.h"

#include <algorithm>

#include "base/Format.h"
#include "disk/DiskCache.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/QVLog.h"

PendingRepairRef hv_first_pending_volume_repair(
    DiskCache& cache, const PartitionMap& map, std::initializer_list<const PartitionSupportClass*> classes,
    const std::function<bool(struct cache*, uint64_t, uint64_t)>& pending,
    const std::function<PendingRepairRef(uint64_t, uint64_t, std::string)>& make, const char* logFormat) {
    if (!cache.cache()) return nullptr;
    const uint64_t bs = map.blockSize() ? map.blockSize() : 512;
    for (const auto& p : map.partitions()) {
        if (p->isFree() || p->isTemporary()) continue;
        const PartitionSupportClass* c = PartitionSupportClass::supportClassForPartition(*p);
        if (std::find(classes.begin(), classes.end(), c) == classes.end()) continue;
        if (!pending(cache.cache(), p->base() * bs, p->size() * bs)) continue;
        qv_log(hv::format(logFormat, p->base()));
        return make(p->base() * bs, p->size() * bs,
                    hv::format("resize %@ %u", map.device() ? map.device()->rawDiskDeviceName() : std::string(),
                               map.indexFromID(p->partitionID())));
    }
    return nullptr;
}
