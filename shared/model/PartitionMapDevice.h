// What the partition model needs of a disk: its size, its block size, its raw
// device path, and an identity that tells two objects for the same disk apart
// from objects for other disks. The disk objects (disk/) provide it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class PartitionMapDevice {
public:
    virtual ~PartitionMapDevice() = default;
    // Size of the medium in bytes.
    virtual uint64_t mediaSize() const = 0;
    // Logical block size of the medium in bytes.
    virtual uint32_t mediaBlockSize() const = 0;
    // Raw device path, such as "/dev/sda".
    virtual std::string rawDiskDeviceName() const = 0;
    // The device node of partition n: "p" between a name ending in a digit
    // and the number (sda1, nvme0n1p1, loop0p1).
    std::string partitionDeviceName(uint32_t n) const {
        const std::string disk = rawDiskDeviceName();
        const bool digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
        return disk + (digit ? "p" : "") + std::to_string(n);
    }
    // Equal for every object that stands for the same disk.
    virtual std::string identity() const = 0;
    virtual std::string description() const { return rawDiskDeviceName(); }
    // The disk the running system booted from.
    virtual bool isRootDevice() const { return false; }
};

// A device of a fixed size and block size, named by a path (a disk image,
// or a device known only by its numbers).
class FixedMapDevice : public PartitionMapDevice {
public:
    FixedMapDevice(std::string path, uint64_t size, uint32_t blockSize, std::string identity = {})
        : path_(std::move(path)), size_(size), blockSize_(blockSize),
          identity_(identity.empty() ? path_ : std::move(identity)) {}
    uint64_t mediaSize() const override { return size_; }
    uint32_t mediaBlockSize() const override { return blockSize_; }
    std::string rawDiskDeviceName() const override { return path_; }
    std::string identity() const override { return identity_; }

private:
    std::string path_;
    uint64_t size_;
    uint32_t blockSize_;
    std::string identity_;
};

using PartitionMapDeviceRef = std::shared_ptr<const PartitionMapDevice>;
