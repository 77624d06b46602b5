// The system's mounts (/proc/self/mountinfo) and active swap (/proc/swaps),
// read with libmount. Paths are settable for tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/HVError.h"

struct HVMountEntry {
    dev_t devno = 0;  // from mountinfo; for anonymous devices (btrfs) the source's st_rdev
    std::string source, target, fstype;
};

struct HVSwapEntry {
    std::string path;
    dev_t devno = 0;  // st_rdev when the path is a block device, else 0
};

class HVMountTable {
public:
    static std::optional<HVMountTable> read(const std::string& mountinfo = "/proc/self/mountinfo",
                                            const std::string& swaps = "/proc/swaps", HVError* error = nullptr);

    std::vector<HVMountEntry> mounts;
    std::vector<HVSwapEntry> swaps;

    // The mount label lsblk and findmnt give swap areas.
    static constexpr const char* kSwapMountPoint = "[SWAP]";
};
