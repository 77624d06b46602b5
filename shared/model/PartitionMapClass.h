// The class side of a partitioning scheme: one object per scheme class, with
// the answers the map detector, the type registry and the editing operations
// ask of the scheme itself rather than of one map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/QVProperty.h"
#include "shared/model/PartitionMapDevice.h"

class DiskCache;
class PartitionMap;
class PartitionObj;

// The answer of a scheme's factory: a map, "not this scheme" (the null
// object), or an error (nil).
struct PartitionMapReadResult {
    enum class Kind { Map, NotThisScheme, Error };
    Kind kind = Kind::Error;
    std::shared_ptr<PartitionMap> map;

    static PartitionMapReadResult withMap(std::shared_ptr<PartitionMap> m) { return {Kind::Map, std::move(m)}; }
    static PartitionMapReadResult notThisScheme() { return {Kind::NotThisScheme, nullptr}; }
    static PartitionMapReadResult error() { return {Kind::Error, nullptr}; }
    bool isMap() const { return kind == Kind::Map; }
    bool isNull() const { return kind == Kind::NotThisScheme; }
    bool isError() const { return kind == Kind::Error; }
};

// Which of the type registry's scheme sets holds a scheme's types.
enum class PartitionTypeScheme { None, Apple, GUID, PC };

class PartitionMapClass {
public:
    virtual ~PartitionMapClass() = default;

    // The class name used in log lines, such as "GPTPartitionMap".
    virtual std::string className() const = 0;
    virtual const PartitionMapClass* superclass() const { return nullptr; }
    bool isSubclassOfClass(const PartitionMapClass& other) const;
    // The registry set of this scheme's types.
    virtual PartitionTypeScheme typeScheme() const { return PartitionTypeScheme::None; }

    // +partitionMapWithDiskCache:device: — reads the disk. Base: logs, error.
    virtual PartitionMapReadResult partitionMapWithDiskCache(DiskCache* cache, PartitionMapDeviceRef device) const;
    // Base raises "UnimplementedMethod".
    virtual std::string userVisibleName() const;
    // Detection order, larger first. Base: logs, 4294967295.
    virtual uint32_t order() const;
    // +partitionClass partitionWithBase:size:type:name:partitionID:. Base raises.
    virtual std::shared_ptr<PartitionObj> partitionWithBase(uint64_t base, uint64_t size, const std::string& type,
                                                            const std::optional<std::string>& name,
                                                            int32_t partitionID) const;
    virtual bool isSupportedPartitionType(const std::string& type) const = 0;
    virtual bool canCreatePartitionWithProperty(const std::string& key) const { return false; }
    // The type to use in this scheme for a partition of `type` coming from
    // `scheme`, or none.
    virtual std::optional<std::string> mapPartitionTypeForPartition(const PartitionObj* partition,
                                                                    const std::string& type,
                                                                    const PartitionMapClass& scheme) const;
    // The registry's display name ("... (raw)" with the flag), else
    // "Unrecognized (raw)".
    std::string displayNameForPartitionType(const std::string& type, bool withRawName) const;

protected:
    // The factory's common part: reads into a freshly made empty map and
    // turns the reader's answer (0 read, 1 not this scheme, else error) into
    // the result.
    static PartitionMapReadResult readInto(std::shared_ptr<PartitionMap> emptyMap, DiskCache* cache);
    // The Windows type of a "MS_Data_Partition" moving to a scheme that
    // names Windows filesystems: NTFS by the partition's support object,
    // FAT12 and FAT16 by its filesystem type, FAT32 otherwise.
    static std::string windowsDataPartitionType(const PartitionObj* partition);
};
