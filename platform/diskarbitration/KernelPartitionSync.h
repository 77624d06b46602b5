// Telling the kernel a disk's new partition layout after its map was
// written, and checking that sysfs agrees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/HVError.h"
#include "platform/iokit/SysfsTree.h"

struct HVKernelPartition {
    unsigned number = 0;    // the kernel's partition number (1 = first)
    uint64_t start = 0;     // in 512-byte sectors, as sysfs counts
    uint64_t size = 0;      // in 512-byte sectors
    bool operator==(const HVKernelPartition&) const = default;
};

// The partitions the kernel knows on a whole disk, by number.
std::vector<HVKernelPartition> hv_kernel_partitions(const HVSysfsTree& tree, const std::string& disk);

// Asks the kernel to re-read the partition table of the whole disk (node
// "/dev/NAME"): BLKRRPART, and when that is refused (a partition is in use),
// one BLKPG request per partition that differs from `expected`. Then waits up
// to `timeoutMs` for sysfs to show exactly `expected`. Answers false with an
// error when the kernel refuses a change or sysfs still disagrees.
bool hv_sync_kernel_partition_table(const std::string& diskNode, const std::vector<HVKernelPartition>& expected,
                                    const HVSysfsTree& tree, HVError* error = nullptr, int timeoutMs = 3000);
