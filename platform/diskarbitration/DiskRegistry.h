// The block devices of the system, each described as a dictionary under the
// keys of DiskDescriptionKeys.h, built from sysfs and udev (or, where no udev
// database exists, libblkid probing) properties. Also answers which mounts
// and swap areas use a disk, following partitions and holders (dm, LVM, md).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/diskarbitration/MountTable.h"
#include "platform/iokit/SysfsTree.h"

using HVDeviceProperties = std::map<std::string, std::string>;

struct HVRegistryPaths {
    std::string sysfs = "/sys";
    std::string mountinfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
};

// How a description may reach the device when no udev database knows it
// and libblkid has to read the device itself.
enum class HVProbe {
    // Read the device again.
    Fresh,
    // Reuse the last probe while the device's number, diskseq, size and
    // write counters are those it was made with; else read the device.
    Cached,
    // As Cached, but never open a device to do it when it is an optical
    // drive or asleep (runtime-suspended): a periodic rescan's mode.
    Idle,
};

class HVDiskRegistry {
public:
    // Answers udev-style properties (ID_FS_TYPE, ID_PART_ENTRY_NAME, ...)
    // for a device; `fresh` asks it not to answer from a cache.
    using PropertySource = std::function<HVDeviceProperties(const HVBlockNode&, bool fresh)>;
    // Reads the udev-style properties from a device node (libblkid).
    using Prober = std::function<HVDeviceProperties(const std::string& devNode)>;

    // Without a property source, libudev and libblkid answer (the udev
    // database only for the real sysfs tree).
    explicit HVDiskRegistry(HVRegistryPaths paths = {}, PropertySource source = {});
    // Replaces libblkid as the prober (tests count what is opened).
    void setProber(Prober prober) { prober_ = std::move(prober); }
    ~HVDiskRegistry();

    const HVSysfsTree& tree() const { return tree_; }
    const HVRegistryPaths& paths() const { return paths_; }

    // Disks and partitions worth listing: ram, zram, empty loop devices and
    // the virtual dm and md devices are left out.
    std::vector<HVBlockNode> devices() const;
    std::optional<HVBlockNode> device(const std::string& kernelName) const;

    std::optional<HVMountTable> mountTable(HVError* error = nullptr) const;

    Value describe(const HVBlockNode& node, const HVMountTable* mounts, HVProbe probe = HVProbe::Cached) const;

    // The device itself, its partitions, and recursively every holder.
    std::set<dev_t> devicesUnder(const HVBlockNode& node) const;

    struct MountUse {
        std::string source, target;
    };
    // Mounts and swap areas on any device under the node.
    std::vector<MountUse> mountsUsing(const HVBlockNode& node, const HVMountTable& table) const;

    // Whether the name should be listed at all.
    static bool isListedName(const std::string& name);

private:
    HVDeviceProperties properties(const HVBlockNode& node, HVProbe probe) const;
    // Whether opening the device could wake it or spin up media.
    bool mustNotWake(const HVBlockNode& node) const;
    dev_t resolveSwap(const HVSwapEntry& s) const;

    HVRegistryPaths paths_;
    HVSysfsTree tree_;
    PropertySource source_;
    Prober prober_;
    struct Udev;
    std::unique_ptr<Udev> udev_;
};

// Decodes udev's \xNN escapes (ID_FS_LABEL_ENC, ID_MODEL_ENC).
std::string hv_udev_decode(const std::string& s);
// The text with every byte that does not belong to a well-formed UTF-8
// character (stray, truncated, overlong, surrogate, beyond U+10FFFF)
// replaced by U+FFFD. Names read from disks go through it once, where a
// disk's description is built.
std::string hv_valid_utf8(const std::string& s);
// 16 bytes for a UUID-shaped string (8-4-4-4-12 hex), else nothing.
std::optional<ValueData> hv_parse_uuid(const std::string& s);
