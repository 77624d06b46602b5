// Linux block-device names, in one place. Linux has block devices only: a
// disk's node is "/dev/" + its kernel name, and there is no raw twin.
// Partition names follow the kernel: "sda1", but "nvme0n1p1", "loop0p1",
// "mmcblk0p1" when the disk's name ends in a digit.
#pragma once

#include <string>

// The device node for a kernel name; a name that is already a path ("/...")
// is kept; an empty name gives an empty string.
std::string hv_device_node_for_name(const std::string& name);

// The kernel name for a node "/dev/NAME" or a plain kernel name; empty for
// anything else (a path outside /dev, "..", nested names such as
// "/dev/mapper/x" which are not kernel names).
std::string hv_kernel_name_for_node(const std::string& nodeOrName);

// The kernel's name for partition number n of the disk.
std::string hv_partition_kernel_name(const std::string& disk, unsigned n);
