// Read-only walks of the kernel's sysfs tree for block devices. The root is
// settable ("/sys" by default) so tests can point it at a fake tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

struct HVBlockNode {
    std::string name;        // kernel name: "sda", "nvme0n1p2", "loop0p1"
    std::string syspath;     // <root>/devices/... with links resolved, or <root>/class/block/<name>
    std::string parentName;  // the whole disk of a partition, else empty
    bool isPartition = false;
    dev_t devno = 0;
};

class HVSysfsTree {
public:
    explicit HVSysfsTree(std::string root = "/sys");

    const std::string& root() const { return root_; }

    // Every block device, each whole disk followed by its partitions, disks
    // sorted by name, partitions by partition number.
    std::vector<HVBlockNode> blockDevices() const;
    std::optional<HVBlockNode> blockDevice(const std::string& name) const;
    std::optional<HVBlockNode> blockDeviceForDevno(dev_t devno) const;

    // An attribute of a block device ("size", "ro", "queue/logical_block_size",
    // "device/model"), trailing white space removed; empty when missing.
    std::optional<std::string> attribute(const std::string& name, const std::string& attr) const;
    std::optional<uint64_t> numericAttribute(const std::string& name, const std::string& attr) const;

    // The uevent file of a block device as KEY=VALUE pairs.
    std::vector<std::pair<std::string, std::string>> uevent(const std::string& name) const;

    // Names listed under holders/ of the device (dm, md, ...).
    std::vector<std::string> holders(const std::string& name) const;
    // The partitions of a whole disk, by partition number.
    std::vector<std::string> partitions(const std::string& disk) const;

    // The device's directory, with symbolic links resolved when possible.
    std::string devicePath(const std::string& name) const;

    // The libata IDENTIFY DEVICE words of the disk's ATA device, when the
    // disk sits on a libata port that exposes them.
    std::optional<std::vector<uint16_t>> ataIdentifyWords(const std::string& disk) const;

    static std::optional<dev_t> parseDevno(const std::string& majMin);

private:
    std::string classDir(const std::string& name) const;
    std::string root_;
};
