// The support class of FAT12, FAT16 and FAT32 volumes over the FAT engine:
// label, geometry and property tree, size limits (a FAT32 volume without a
// recorded free count gets its minimum from a background job), resize with
// progress, format with the matching partition type, rename through the
// chosen codepage, the hidden-sectors field before a map is written, and
// the used-cluster bitmap for moves and copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libfat/fat_format.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/PendingRepair.h"

class PartitionMap;
struct fat_codepage;
struct fat_volume;
class VolumeLease;

// Private property keys of the FAT tree.
inline constexpr char kFATPropNumFATs[] = "Num FATs";
inline constexpr char kFATPropOEMName[] = "OEM Name";
inline constexpr char kFATPropDataOffset[] = "Data Offset";

// Per-partition value and attribute keys.
inline constexpr const char* kFATMinimumSizeKey = "minimumSize";
inline constexpr const char* kFATFormatParametersKey = "fatFormatParameters";
// Partition attribute: why the volume is not resized at all (FAT12, FAT copies
// not mirrored), stored when the volume is read; absent when it may be.
inline constexpr const char* kFATResizeRefusalKey = "fatResizeRefusal";

class FATPartitionSupportClass : public PartitionSupportClass {
public:
    static const FATPartitionSupportClass& shared();
    std::string className() const override { return "FATPartitionSupportClass"; }
    std::shared_ptr<PartitionSupportObject> makeSupportObject(PartitionObj& partition) const override;
    std::optional<uint8_t> mbrType() const override { return 0x0C; }
    std::optional<uint32_t> maximumNameLength() const override { return 11; }
    std::optional<bool> nameIsUppercaseOnly() const override { return true; }
    // size - ((size - data offset) mod cluster size) once both are known.
    std::optional<uint64_t> roundSizeInBytes(uint64_t bytes, const PartitionObj& partition) const override;
    std::shared_ptr<HVUsedBitmap> usedBitmapForPartition(PartitionObj& partition, DiskCache* cache) const override;

    // The 12-byte label form of a name in the codepage (11 bytes, blank
    // padded, NUL at byte 11): trimmed, upper case, unconvertible characters
    // as "_", the characters a label may not hold replaced, a first byte
    // 0xE5 stored as 0x05. A null codepage converts ASCII only.
    static void convertVolumeName(const std::string& name, const fat_codepage* codepage, char output[12]);
    // Codepage bytes (at most `length`) as UTF-8, trailing blanks removed.
    static std::string labelToUTF8(const char* bytes, size_t length, const fat_codepage* codepage);
    // The hidden-sectors value for a base in 512-byte blocks on a volume of
    // `bytesPerSector`; none when it does not fit the 32-bit field.
    static std::optional<uint32_t> hiddenSectorsForBase(uint64_t base, uint32_t bytesPerSector);
};

// Keeps the geometry record as a partition attribute and reads it back.
void hv_store_fat_format_parameters(PartitionObj& partition, const fat_format_parameters& record);
std::optional<fat_format_parameters> hv_fat_format_parameters(const PartitionObj& partition);

// Registers the filesystem support classes of this folder by name (once).
void registerFilesystemSupportClasses();

// The resize of a FAT volume of the map that a cut left unfinished (its
// record in the last sectors of the partition), as the repair that finishes
// it; none when there is none.
PendingRepairRef hv_fat_pending_resize(DiskCache& cache, const PartitionMap& map);
