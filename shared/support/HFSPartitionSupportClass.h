// The support class of HFS, HFS+ and HFSX volumes (also HFS+ inside an HFS
// wrapper) over the HFS engine: name, property tree and size limits, the
// last used block found by a background job, resize with progress, the fast
// move of the used blocks, format (plain, journaled, wrapped, case-sensitive),
// rename, size rounding to allocation blocks and the allocation bitmap for
// the copy engines. HFSXPartitionSupportClass only differs in its name; both
// make the same objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/model/PartitionSupportClass.h"
#include "shared/model/PendingRepair.h"

class DiskCache;
class PartitionMap;

// Property keys of the HFS tree (their text is also what other code matches).
inline constexpr char kHFSPropFSVersion[] = "FS Version";
inline constexpr char kHFSPropCaseSensitive[] = "Case Sensitive";
inline constexpr char kHFSPropWrapped[] = "Wrapped";
inline constexpr char kHFSPropWrappedFilesystemGroup[] = "Wrapped Filesystem Group";
inline constexpr char kHFSPropWrappedOffset[] = "Wrapped Offset";
inline constexpr char kHFSPropWrappedSize[] = "Wrapped Size";
inline constexpr char kHFSPropWrappedMinimumSize[] = "Wrapped Minimum Size";
inline constexpr char kHFSPropWrappedMaximumSize[] = "Wrapped Maximum Size";
inline constexpr char kHFSPropVolumeUUID[] = "Volume UUID";
inline constexpr char kHFSPropFlags[] = "Flags";
inline constexpr char kHFSPropFileCount[] = "File Count";
inline constexpr char kHFSPropFolderCount[] = "Folder count";
inline constexpr char kHFSPropLastUsedBlock[] = "Last Used Block";

// Per-partition value key of the last used block (Null while it is searched).
inline constexpr const char* kHFSLastBlockKey = "lastBlock";

class HFSPartitionSupportClass : public PartitionSupportClass {
public:
    static const HFSPartitionSupportClass& shared();
    std::string className() const override { return "HFSPartitionSupportClass"; }
    std::shared_ptr<PartitionSupportObject> makeSupportObject(PartitionObj& partition) const override;
    std::optional<std::string> displayName() const override;
    // The size less its remainder modulo the allocation block size (the
    // default one for the size while the volume has not been read).
    std::optional<uint64_t> roundSizeInBytes(uint64_t bytes, const PartitionObj& partition) const override;
    std::shared_ptr<HVUsedBitmap> usedBitmapForPartition(PartitionObj& partition, DiskCache* cache) const override;
    std::string formattedParametersFromFormatParameters(const ValueDict& parameters) const override;
    void addWarningsForFormatOperation(std::vector<std::string>& warnings,
                                       const PartFormatOperation& operation) const override;

    // Largest partition formatted without the 16 TB warning, in bytes.
    static constexpr uint64_t kLargeVolumeWarningBytes = 0xFFFFFC00000ull;
};

class HFSXPartitionSupportClass : public HFSPartitionSupportClass {
public:
    static const HFSXPartitionSupportClass& shared();
    std::string className() const override { return "HFSXPartitionSupportClass"; }
    const PartitionSupportClass* superclass() const override { return &HFSPartitionSupportClass::shared(); }
    std::optional<std::string> displayName() const override;
};

// This thread's newest HFS engine errors as text (at most four, newest
// first), or "None".
std::string hfsErrorsString();

// The repair of the first HFS partition whose wrapper a cut left torn
// around a sound embedded volume, or null. Reads only.
PendingRepairRef hv_hfs_pending_wrapper_repair(DiskCache& cache, const PartitionMap& map);

// The byte offset of the embedded volume inside a wrapper of that layout.
uint64_t hv_hfs_wrapper_embedded_offset(uint16_t wrapperBlocks, uint32_t wrapperBlockSize, uint16_t firstBlockSector);
