// The rows of the MountedDevices window: what a Windows installation's
// MountedDevices key says of each volume it knows (its GUID, its drive
// letter) and the disk and partition of this computer its value points to.
// A value of exactly 12 bytes names a partition on an MBR disk (the disk's
// signature, then the partition's offset in bytes, both little-endian); the
// values with the same 12 bytes make one row.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class HVSystemHive;

struct MountedDevicesValue {
    std::string name;
    std::vector<uint8_t> data;
};

// A disk as the rows name it: its name, the signature of its map (none for
// a map without one), and its partitions' offsets in bytes with their names.
struct MountedDevicesDisk {
    std::string name;
    std::optional<uint32_t> signature;
    std::vector<std::pair<uint64_t, std::string>> partitions;
};

// A row lacks the keys no value supplied.
struct MountedDevicesRow {
    std::array<uint8_t, 12> key{};
    std::optional<std::string> uuid;       // "uuid": the 36 characters of the volume GUID
    std::optional<std::string> drive;      // "drive": "C:"
    std::optional<std::string> disk;       // "disk": the disk's name
    std::optional<std::string> partition;  // "partition": its name, or "partition at N blocks"
    // The value of a column identifier ("uuid", "drive", "disk", "partition").
    const std::optional<std::string>* column(const std::string& identifier) const;
};

class MountedDevicesList {
public:
    // The next disk of this computer not yet looked at, or none when every
    // disk has been; asked only while a signature is still unknown.
    using NextDisk = std::function<std::optional<MountedDevicesDisk>()>;

    // The rows in the order their values first appear. `chosen` is the disk
    // of the installation's volume, known from the start.
    static std::vector<MountedDevicesRow> rows(const std::vector<MountedDevicesValue>& values,
                                               const MountedDevicesDisk& chosen, const NextDisk& nextDisk);
    // The values of the hive's MountedDevices key, by index; a value whose
    // data or name cannot be read is left out.
    static std::vector<MountedDevicesValue> values(const HVSystemHive& hive);
};
