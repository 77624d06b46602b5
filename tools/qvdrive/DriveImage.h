// An image file or disk opened for the driver: the partition model's device
// and a disk cache over it.
#pragma once

#include <memory>
#include <string>

#include "disk/DiskCache.h"
#include "shared/model/PartitionMapDevice.h"

struct hv_fd;

class DriveImage {
public:
    ~DriveImage();
    // Opens the path (read-only unless `writable`; a disk the user may not
    // open through diskgrant), treating a regular file as a disk of
    // `blockSize`-byte blocks. Null with `error` set on failure.
    static std::unique_ptr<DriveImage> open(const std::string& path, bool writable, uint32_t blockSize,
                                            std::string* error);

    const PartitionMapDeviceRef& device() const { return device_; }
    DiskCache* cache() const { return cache_.get(); }
    // Writes everything back and closes; false when a write did not reach
    // the disk.
    bool close();

private:
    DriveImage() = default;
    hv_fd* fd_ = nullptr;
    PartitionMapDeviceRef device_;
    std::shared_ptr<DiskCache> cache_;
};
