// The processes that hold a disk (its device, a partition, a filesystem
// mounted from it), to tell the user who keeps it busy: asked of diskgrant
// when the program has it, else found by the program's own walk of /proc,
// which sees every process only when the program runs as root. The program
// itself is left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "disk/QVAuthorisationController.h"

namespace QVDiskUsers {

// None when the device is not a block device or the walk failed.
std::optional<std::vector<QVDiskProcess>> processesUsingDisk(const std::string& device,
                                                             QVAuthorisationController* diskgrant);

// The walk alone, over the given roots (tests).
std::optional<std::vector<QVDiskProcess>> walk(const std::string& device, const std::string& sys = "/sys",
                                               const std::string& proc = "/proc");

// "sleep (process 42, user ann), vi (process 7, user bob)".
std::string describe(const std::vector<QVDiskProcess>& processes);

}  // namespace QVDiskUsers
