#include "shared/support/VolumeLease.h"

#include "base/Format.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "shared/controller/PartMapController.h"

bool VolumeLease::borrow(PartMapController& controller, const PartitionMapDeviceRef& device, std::string* why) {
    release();
    hv_fd* fd = device ? controller.fdForDevice(device, false, false) : nullptr;
    if (!fd) {
        if (why)
            *why = hv::format(HVLocalized("Unable to obtain file descriptor for reading device \"%@\".  This may mean "
                                          "that you do not have permission to access the device."),
                              device ? device->rawDiskDeviceName() : std::string());
        return false;
    }
    std::shared_ptr<DiskCache> cache = DiskCache::diskCacheWithFileDescriptor(fd, nullptr);
    if (!cache) {
        controller.releaseFD(fd);
        if (why) *why = HVLocalized("Unable to create cache");
        return false;
    }
    controller_ = controller.weak_from_this();
    fd_ = fd;
    cache_ = std::move(cache);
    return true;
}

void VolumeLease::holdVolume(void* volume, std::function<void(void*)> close) {
    closeVolume();
    volume_ = volume;
    closeVolume_ = std::move(close);
}

void VolumeLease::closeVolume() {
    void* v = volume_;
    volume_ = nullptr;
    if (v && closeVolume_) closeVolume_(v);
    closeVolume_ = nullptr;
}

void VolumeLease::release() {
    closeVolume();
    if (cache_) {
        cache_->close();
        cache_.reset();
    }
    hv_fd* fd = fd_;
    fd_ = nullptr;
    if (!fd) return;
    if (auto c = controller_.lock()) c->releaseFD(fd);
    controller_.reset();
}
