// A volume read through a descriptor and disk cache of the support object's
// own, borrowed from the operations controller. The lease releases what it
// holds exactly once, in the order volume, cache, descriptor: when asked, or
// when it is destroyed (a background job that never ran, or an exception).
// A lease moves into a background job with everything it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared/model/PartitionMapDevice.h"

class DiskCache;
class PartMapController;
struct hv_fd;

class VolumeLease {
public:
    VolumeLease() = default;
    ~VolumeLease() { release(); }
    VolumeLease(const VolumeLease&) = delete;
    VolumeLease& operator=(const VolumeLease&) = delete;

    // Borrows a read-only descriptor of the disk and wraps it in a new disk
    // cache. On failure the lease holds nothing and *why says why.
    bool borrow(PartMapController& controller, const PartitionMapDeviceRef& device, std::string* why);
    DiskCache* cache() const { return cache_.get(); }
    bool holdsCache() const { return cache_ != nullptr; }
    // The open engine volume and how to close it; the lease closes it first.
    void holdVolume(void* volume, std::function<void(void*)> close);
    void* volume() const { return volume_; }
    // Closes the volume without releasing the cache and descriptor.
    void closeVolume();
    // Closes volume and cache and gives the descriptor back; once.
    void release();

private:
    std::weak_ptr<PartMapController> controller_;
    hv_fd* fd_ = nullptr;
    std::shared_ptr<DiskCache> cache_;
    void* volume_ = nullptr;
    std::function<void(void*)> closeVolume_;
};
