// The support class of Windows basic-data partitions ("MS_Data_Partition"),
// whose type does not say which filesystem they hold. It finds out by
// opening the volume (a queued format's class first, then the answer of an
// earlier probe kept in the controller), and passes every operation on to a
// support object of that class; without one every operation is missing and
// callers take their generic paths. FAT is tried first, then NTFS.
#pragma once

#include <memory>

#include "shared/model/PartitionSupportClass.h"

class MSDataPartitionSupportClass : public PartitionSupportClass {
public:
    static const MSDataPartitionSupportClass& shared();
    std::string className() const override { return "MSDataPartitionSupportClass"; }
    std::shared_ptr<PartitionSupportObject> makeSupportObject(PartitionObj& partition) const override;
    std::optional<uint64_t> roundSizeInBytes(uint64_t bytes, const PartitionObj& partition) const override;
    std::shared_ptr<HVUsedBitmap> usedBitmapForPartition(PartitionObj& partition, DiskCache* cache) const override;
    std::string formattedParametersFromFormatParameters(const ValueDict& parameters) const override;

    // The class of the volume in the partition, or nullptr.
    static const PartitionSupportClass* filesystemSupportClassForPartition(const PartitionObj& partition);
};

// The per-partition value holding a probe's answer: a class name, or the
// empty text when no filesystem opened.
inline constexpr const char* kProbedSupportClassKey = "filesystemSupportClass";
