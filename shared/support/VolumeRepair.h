// Finding a volume a cut left half written, for the map detector: the FAT
// and HFS support objects each know how to tell one and how to finish it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "shared/model/PendingRepair.h"

class DiskCache;
class PartitionMap;
class PartitionSupportClass;
struct cache;

// The repair `make(offset, bytes, command)` answers for the first partition
// of `map` handled by one of `classes` whose volume `pending(cache, offset,
// bytes)` finds unfinished (offsets and sizes in bytes; the command reads
// "resize DEVICE INDEX"), logged as `logFormat` with the partition's base
// block; null when none. Reads only.
PendingRepairRef hv_first_pending_volume_repair(
    DiskCache& cache, const PartitionMap& map, std::initializer_list<const PartitionSupportClass*> classes,
    const std::function<bool(struct cache*, uint64_t, uint64_t)>& pending,
    const std::function<PendingRepairRef(uint64_t, uint64_t, std::string)>& make, const char* logFormat);
