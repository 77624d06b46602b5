// A whole disk of the disk-arbitration session as the partition model and
// the operations controller see it: a PartitionMapDevice. Its values are
// read once, when it is made, so the commit and job threads may ask it
// while the main thread refreshes the HVDisk it came from.
//
// The identity is the kernel name and the kernel's diskseq of the medium
// ("loop3:42"): equal for every HVDisk object of one medium, different for
// another medium that later takes the same name. A kernel without diskseq
// gives the name and device number instead ("sdb@8:16").
//
// The display name is the disk's best name; a loop device, which has none,
// is named after its backing file ("disk.img").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

#include "shared/model/PartitionMapDevice.h"

class HVDisk;

class HVDiskDevice : public PartitionMapDevice {
public:
    struct Facts {
        std::string kernelName;  // "sdb", "loop3"
        std::string diskSeq;     // empty when the kernel has none
        dev_t devno = 0;
        uint64_t size = 0;
        uint32_t blockSize = 512;
        bool rootDevice = false;
        std::string displayName;
    };

    // The adapter of a disk as it is now; the disk's own whole disk stands
    // in for a partition. Null when the disk is gone (no description).
    static std::shared_ptr<HVDiskDevice> deviceForDisk(HVDisk& disk);
    explicit HVDiskDevice(Facts facts);

    uint64_t mediaSize() const override { return facts_.size; }
    uint32_t mediaBlockSize() const override { return facts_.blockSize; }
    std::string rawDiskDeviceName() const override;
    std::string identity() const override;
    // "disk.img (/dev/loop3)", or the device path alone without a name.
    std::string description() const override;
    bool isRootDevice() const override { return facts_.rootDevice; }

    const Facts& facts() const { return facts_; }
    const std::string& kernelName() const { return facts_.kernelName; }
    const std::string& displayName() const { return facts_.displayName; }

    // The name shown for a disk: its best name, else (a loop device) the
    // file name of its backing file, else "".
    static std::string displayNameForDisk(HVDisk& disk);
    static std::string identityFor(const std::string& kernelName, const std::string& diskSeq, dev_t devno);
    // The last component of a loop device's backing-file path as the
    // kernel reports it; "" for an empty path.
    static std::string loopDisplayName(const std::string& backingFile);

private:
    Facts facts_;
};
