// The only files diskgrant hands out: block devices named under /dev.
#pragma once

#include <sys/types.h>

#include <climits>

struct dg_device {
    char canonical[PATH_MAX];  // "/dev/" and the kernel's name of the device
    dev_t rdev;
};

// Checks a requested path without opening anything: absolute, under /dev/,
// no "." or ".." parts or empty parts, not a symbolic link, a block device.
// Answers 0 with the device's canonical name, else an error number.
int dg_device_check(const char* path, dg_device* out);
// Opens a checked path (no link followed) read-only or read-write and makes
// sure it still is the same block device. Answers the descriptor, or -1 with
// errno.
int dg_device_open(const char* path, const dg_device* device, int writable);
// The kernel's name of a block device ("/dev/loop0"), from sysfs; 0 or an
// error number.
int dg_device_name(dev_t rdev, char* out, size_t size);
