// The support objects of the two Apple map entries that hold no filesystem:
// free space ("Apple_Free") and the map's own entry ("Apple_partition_map").
// They let sizing, resizing and the inspector treat those entries like any
// other partition; both only change the in-memory map.
#pragma once

#include <memory>

#include "shared/model/PartitionSupportClass.h"

class AppleFreeSupportClass : public PartitionSupportClass {
public:
    static const AppleFreeSupportClass& shared();
    std::string className() const override { return "AppleFreeSupportClass"; }
    std::shared_ptr<PartitionSupportObject> makeSupportObject(PartitionObj& partition) const override;
    std::optional<std::string> displayName() const override;
    std::optional<bool> needsCacheToReadSizing() const override { return false; }
};

class ApplePartitionMapSupportClass : public PartitionSupportClass {
public:
    static constexpr uint64_t kMaximumSize = 0x80000000;

    static const ApplePartitionMapSupportClass& shared();
    std::string className() const override { return "ApplePartitionMapSupportClass"; }
    std::shared_ptr<PartitionSupportObject> makeSupportObject(PartitionObj& partition) const override;
    std::optional<std::string> displayName() const override;
    std::optional<bool> needsCacheToReadSizing() const override { return false; }
};

// Registers both classes by name and binds them to their types (once).
void registerAppleSupportClasses();
