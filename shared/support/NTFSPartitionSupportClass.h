// The support class of NTFS volumes over the NTFS engine. Opening is quick,
// so the name is read at once; the property tree and the size limits come
// from a background analysis (a full consistency check) and live in the
// operations controller's per-partition values. A volume that was not shut
// down cleanly (its log), a hibernated Windows's volume, an inconsistent one
// and one whose boot sector names NTFS but which does not open get a tree
// that says so, a device warning, and keep their place and size; what a
// resize cut at one of its writes leaves counts as consistent, the next
// resize mending it first. Resize checks the volume before and after;
// format, rename, the hidden-sectors field and the used-cluster bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/model/PartitionSupportClass.h"

// Per-partition value keys.
inline constexpr const char* kNTFSAnalyzedKey = "analyzed";
inline constexpr const char* kNTFSVolumeNameKey = "volumeName";
inline constexpr const char* kNTFSPropertiesKey = "filesystemProperties";
inline constexpr const char* kNTFSMinimumSizeKey = "minimumSize";
inline constexpr const char* kNTFSMaximumSizeKey = "maximumSize";

class NTFSPartitionSupportClass : public PartitionSupportClass {
public:
    static const NTFSPartitionSupportClass& shared();
    std::string className() const override { return "NTFSPartitionSupportClass"; }
    std::shared_ptr<PartitionSupportObject> makeSupportObject(PartitionObj& partition) const override;
    std::optional<uint8_t> mbrType() const override { return 0x07; }
    std::optional<uint32_t> maximumNameLength() const override { return 32; }
    std::optional<bool> nameIsUppercaseOnly() const override { return false; }
    // size - ((size - sector size) mod cluster size), with 4096 and 512 until
    // the analysis has given them.
    std::optional<uint64_t> roundSizeInBytes(uint64_t bytes, const PartitionObj& partition) const override;
    std::shared_ptr<HVUsedBitmap> usedBitmapForPartition(PartitionObj& partition, DiskCache* cache) const override;

    // Limits of a new volume, in bytes.
    static constexpr uint64_t kMinimumFormatBytes = 0x800000;
    static constexpr uint64_t kMaximumFormatBytes = 0xFFFFFFFF200ull;
};
