// What the partition model uses of the filesystem support objects. A support
// class speaks for the partitions of some types in some schemes; its objects
// stand for the filesystem inside one partition. Optional operations answer
// an empty optional (or false from a responds...() query) when a class does
// not support them. The filesystem support folder fills these in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/QVProperty.h"
#include "base/Value.h"

class DiskCache;
class HVUsedBitmap;
class PartFormatOperation;
class PartOperation;
class PartitionObj;
class PartitionSupportObject;

// Keys of the format parameters every support class reads: the name of the
// support class to format with (a text), and the volume name.
inline constexpr const char* kFormatFilesystemSupportClass = "kFormatFilesystemSupportClass";
inline constexpr const char* kFormatVolumeName = "kFormatVolumeName";

// Flag keys of the HFS format parameters.
inline constexpr const char* kHFSFormatWrapped = "Wrapped";
inline constexpr const char* kHFSFormatJournaled = "Journaled";
inline constexpr const char* kHFSFormatCaseSensitive = "Case Sensitive";
inline constexpr const char* kHFSFormatLegacyHFS = "Legacy HFS";

// A flag of the format parameters is on when present with the Null value or
// a true boolean (a number counts as true when it is not 0).
bool hv_format_flag_is_on(const ValueDict& parameters, const std::string& key);
// The journal size a "Journaled" flag asks for: none when off; 0 (the
// engine's default) for Null or true; a number, or a text holding a decimal
// integer, is the size in bytes.
std::optional<uint64_t> hv_format_journal_size(const ValueDict& parameters);

// Keys of the filesystem properties the support classes share. Property keys
// compare as the same object, so every class uses these arrays themselves.
inline constexpr char kPropSectorSize[] = "kPropSectorSize";
inline constexpr char kPropNumClusters[] = "kPropNumClusters";
inline constexpr char kPropClusterSize[] = "kPropClusterSize";
inline constexpr char kPropFreeCount[] = "kPropFreeCount";
inline constexpr char kPropFSType[] = "kPropFSType";
inline constexpr char kPropVolumeName[] = "kPropVolumeName";
// NTFS keys. A volume whose tree holds kNTFSPropInconsistent set (dirty,
// hibernated or inconsistent) keeps its place and size: the partition is
// neither resized nor moved, not even in the map alone.
inline constexpr char kNTFSPropVolumeFlags[] = "kNTFSPropVolumeFlags";
inline constexpr char kNTFSPropVersion[] = "kNTFSPropVersion";
inline constexpr char kNTFSPropInconsistent[] = "kNTFSPropInconsistent";

class PartitionSupportClass {
public:
    virtual ~PartitionSupportClass() = default;

    // The class name, such as "HFSPartitionSupportClass".
    virtual std::string className() const = 0;
    // The class this one derives from, or nullptr.
    virtual const PartitionSupportClass* superclass() const { return nullptr; }
    bool isSubclassOfClass(const PartitionSupportClass& other) const;

    // A new support object for the partition (the class's own
    // supportObjectWithPartition:).
    virtual std::shared_ptr<PartitionSupportObject> makeSupportObject(PartitionObj& partition) const = 0;

    // Optional class-side answers.
    virtual std::optional<std::string> displayName() const { return std::nullopt; }
    virtual std::optional<std::vector<std::string>> supportedDisplayTypes() const { return std::nullopt; }
    // The MBR partition-type code of the filesystem, when it has one.
    virtual std::optional<uint8_t> mbrType() const { return std::nullopt; }
    // Absent: a disk cache is needed to read the sizing.
    virtual std::optional<bool> needsCacheToReadSizing() const { return std::nullopt; }
    // The size rounded to what the filesystem can use.
    virtual std::optional<uint64_t> roundSizeInBytes(uint64_t bytes, const PartitionObj& partition) const {
        return std::nullopt;
    }
    // The used-block bitmap of the volume in the partition, for a move that
    // copies only used blocks; null when the class cannot give one.
    virtual std::shared_ptr<HVUsedBitmap> usedBitmapForPartition(PartitionObj& partition, DiskCache* cache) const {
        return nullptr;
    }

    // The format parameters as text for the operations list: the volume
    // name as "Volume Name: \"...\"", the support class left out, any other
    // key as "<Unknown Parameter: key = value>", joined with ", ".
    virtual std::string formattedParametersFromFormatParameters(const ValueDict& parameters) const;
    // Appends the filesystem's own warnings about a format (optional).
    virtual void addWarningsForFormatOperation(std::vector<std::string>& warnings,
                                               const PartFormatOperation& operation) const {}
    // What the generic format sheet's name field allows (optional).
    virtual std::optional<uint32_t> maximumNameLength() const { return std::nullopt; }
    virtual std::optional<bool> nameIsUppercaseOnly() const { return std::nullopt; }

    // The support class the type registry names for the partition's type in
    // the scheme of the partition's map; nullptr when there is none.
    static const PartitionSupportClass* supportClassForPartition(const PartitionObj& partition);
    // A new support object for the partition, or nullptr without a class.
    static std::shared_ptr<PartitionSupportObject> supportObjectWithPartition(PartitionObj& partition);

    // Support classes announce themselves by name so that the start-up
    // bindings of the map detector can find them.
    static void registerClass(const PartitionSupportClass* supportClass);
    static const PartitionSupportClass* classNamed(const std::string& name);
};

class PartitionSupportObject {
public:
    virtual ~PartitionSupportObject() = default;
    // The class that handles the filesystem found inside.
    virtual const PartitionSupportClass& filesystemSupportClass() const = 0;

    // Optional operations.
    virtual std::optional<std::string> volumeName() { return std::nullopt; }
    virtual std::optional<QVPropertyArray> filesystemSpecificProperties(DiskCache* cache) { return std::nullopt; }
    virtual std::optional<bool> filesystemIsValid(DiskCache* cache) { return std::nullopt; }
    virtual std::optional<uint64_t> minimumVolumeSize() { return std::nullopt; }
    virtual std::optional<uint64_t> maximumVolumeSize() { return std::nullopt; }
    virtual bool respondsToSetVolumeName() const { return false; }
    virtual bool setVolumeName(const std::string& name, DiskCache* cache) { return false; }
    // Format: without a disk cache only checks that the parameters suit the
    // partition (they name this object's class) and writes nothing; with one
    // it creates the filesystem, reporting progress to the operation's
    // delegate, and on failure leaves failureReason. Empty when the class
    // cannot format.
    virtual std::optional<bool> formatVolumeWithParameters(const ValueDict& parameters, DiskCache* cache,
                                                           PartOperation* operation) {
        return std::nullopt;
    }
    // What the new filesystem will have after a format with the parameters.
    virtual std::optional<QVPropertyArray> filesystemPropertiesAfterFormat(const ValueDict& parameters) {
        return std::nullopt;
    }
    virtual std::optional<uint64_t> maximumSizeAfterFormat(const ValueDict& parameters) { return std::nullopt; }
    virtual std::optional<uint64_t> minimumSizeAfterFormat(const ValueDict& parameters) { return std::nullopt; }
    // Resizes the volume to `blocks` (512-byte blocks) and the partition
    // with it; with no disk cache only checks and resizes the partition in
    // its map. Empty when the class cannot resize.
    virtual std::optional<bool> resizeVolumeToSize(uint64_t blocks, DiskCache* cache, PartOperation* operation,
                                                   uint32_t options) {
        return std::nullopt;
    }
    // Why the volume cannot be resized at all (its type, its layout), asked
    // before its limits; none when it can.
    virtual std::optional<std::string> resizeRefusal() { return std::nullopt; }
    // Moves a volume embedded in the partition (byte offsets and size).
    virtual std::optional<bool> moveVolumeAt(uint64_t offset, uint64_t size, uint64_t to, DiskCache* cache,
                                             PartOperation* operation) {
        return std::nullopt;
    }
    // Sent by the map writers for each partition before the table is written.
    virtual bool respondsToWillWritePartitionTable() const { return false; }
    virtual void willWritePartitionTable(DiskCache* cache) {}
    // Why the last format, resize, rename or move failed.
    virtual std::string failureReason() const { return {}; }
};
