// The only files diskgrant hands out: block devices under the kernel's own
// names in /dev, resolved once and never through anything the caller made.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>

struct dg_device {
    char canonical[PATH_MAX];  // "/dev/" and the kernel's name of the device
    dev_t rdev;
    uint64_t diskseq;          // the whole disk's medium (diskseq); 0 when the kernel has none
    int node;                  // O_PATH descriptor of the node; -1 when none
};

// Resolves a requested path: it must be "/dev/" and the kernel's name of a
// block device. The name is opened once, beneath /dev, without following
// any link or crossing into another mount, as O_PATH (which opens no
// device), and checked by fstat. Answers 0, or ENOTBLK whatever failed, so
// that a reply tells nothing about the path. dg_device_release closes it.
int dg_device_resolve(const char* path, dg_device* out);
void dg_device_release(dg_device* device);
// Opens the resolved node with flags (O_RDONLY or O_RDWR, O_EXCL for a
// claim) through /proc/self/fd, and checks it is the same device. Answers
// the descriptor, or -1 with the open's errno.
int dg_device_open(const dg_device* device, int flags);
// The kernel's name of a block device ("/dev/loop0"), from sysfs (sys, or
// "/sys"); 0 or an error number.
int dg_device_name_at(const char* sys, dev_t rdev, char* out, size_t size);
int dg_device_name(dev_t rdev, char* out, size_t size);

// What sysfs says of the whole disk a block device belongs to (the device
// itself when it is one): its diskseq (0 when unknown) and its number.
// sys is the sysfs root ("/sys").
uint64_t dg_disk_seq(const char* sys, dev_t rdev);
dev_t dg_whole_disk(const char* sys, dev_t rdev);

// Details of the drive that polkit rules can decide on.
struct dg_drive {
    char serial[128];  // empty when the drive reports none
    int removable;     // removable media, or a drive on USB or FireWire
};
// From sysfs (sys) and udev's database (udev, "/run/udev/data").
void dg_drive_details(const char* sys, const char* udev, dev_t rdev, dg_drive* out);
