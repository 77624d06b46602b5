// PartMapController: shared device descriptors and the disk caches.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Format.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "libfsutils/hv_fd.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/QVLog.h"

hv_fd* PartMapController::fdForDevice(const PartitionMapDeviceRef& disk, bool writable, bool allowInteraction) {
    if (!disk) {
        errno = ENODEV;
        return nullptr;
    }
    const std::string id = disk->identity();
    {
        std::lock_guard<std::mutex> g(tablesLock_);
        std::shared_ptr<FDHolder> h;
        if (!writable)
            if (auto it = readOnlyHolders_.find(id); it != readOnlyHolders_.end()) h = it->second;
        if (!h)
            if (auto it = writableHolders_.find(id); it != writableHolders_.end()) h = it->second;
        if (h) {
            h->incRefCount();
            return h->fd();
        }
    }

    // Open without holding the tables' lock.
    int fd = -1;
    int err = 0;
    const char* purpose = writable ? "writing" : "reading";
    std::optional<int> viaDelegate;
    if (delegate_) viaDelegate = delegate_->authOpenDisk(*disk, writable, allowInteraction);
    if (viaDelegate) {
        fd = *viaDelegate;
        if (fd < 0) {
            err = -fd;
            if (allowInteraction)
                qv_log(hv::format("unable to open device %@ via authorisation for %@ (%d)", disk->rawDiskDeviceName(),
                                  purpose, err));
        }
    } else {
        fd = ::open(disk->rawDiskDeviceName().c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
            qv_log(hv::format("unable to open device %@ directly for %@ (%d)", disk->rawDiskDeviceName(), purpose,
                              err));
        }
    }
    if (fd < 0) {
        errno = err ? err : EIO;
        return nullptr;
    }
    hv_fd* handle = hv_fd_create(fd);
    if (!handle) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    if (disk->mediaBlockSize() >= 512 && (handle->kind == HV_FD_REGULAR_FILE))
        hv_fd_set_image_sector_size(handle, disk->mediaBlockSize());

    std::lock_guard<std::mutex> g(tablesLock_);
    auto& table = writable ? writableHolders_ : readOnlyHolders_;
    if (auto it = table.find(id); it != table.end()) {
        // Another thread opened the disk meanwhile: one descriptor per disk.
        hv_fd_close(handle);
        it->second->incRefCount();
        return it->second->fd();
    }
    auto holder = FDHolder::holderForFD(handle, disk, writable);
    holdersByHandle_[handle] = holder;
    table[id] = holder;
    return handle;
}

void PartMapController::releaseFD(hv_fd* fd) {
    if (!fd) return;
    std::shared_ptr<FDHolder> last;
    {
        std::lock_guard<std::mutex> g(tablesLock_);
        auto it = holdersByHandle_.find(fd);
        if (it == holdersByHandle_.end()) return;
        std::shared_ptr<FDHolder> h = it->second;
        if (h->decRefCount() > 0) return;
        holdersByHandle_.erase(it);
        // Only the entries that are this holder: another live holder of the
        // same disk keeps its own.
        const std::string id = h->device()->identity();
        for (auto* table : {&readOnlyHolders_, &writableHolders_})
            if (auto e = table->find(id); e != table->end() && e->second == h) table->erase(e);
        last = std::move(h);
    }
    last->close();
}

size_t PartMapController::openHolderCount() {
    std::lock_guard<std::mutex> g(tablesLock_);
    return holdersByHandle_.size();
}

DiskCache* PartMapController::diskCacheForDevice(const PartitionMapDeviceRef& disk) {
    const std::string id = disk->identity();
    if (auto it = cachesCache_.find(id); it != cachesCache_.end()) return it->second.cache.get();
    hv_fd* fd = fdForDevice(disk, true, false);
    if (!fd) {
        const int err = errno;
        std::string text =
            err == EBUSY
                ? hv::format(HVLocalized("Unable to get access to device \"%@\" because it is in use by something "
                                         "else. Please quit all other applications and try again."),
                             disk->rawDiskDeviceName())
                : hv::format(HVLocalized("Unable to get access to device \"%@\" (reason: %s)"),
                             disk->rawDiskDeviceName(), std::strerror(err));
        failureError_ = HVError(kPartMapControllerErrorDomain, 1, std::move(text));
        return nullptr;
    }
    ValueDict params;
    params[kDCHashSize] = 512;
    params[kDCMaxChunkCount] = 2000;
    const Value p(params);
    std::shared_ptr<DiskCache> cache = DiskCache::diskCacheWithFileDescriptor(fd, &p);
    if (!cache) {
        const int err = errno ? errno : ENOMEM;
        releaseFD(fd);
        failureError_ = HVError(kPartMapControllerErrorDomain, 1,
                                hv::format(HVLocalized("Unable to get access to device \"%@\" (reason: %s)"),
                                           disk->rawDiskDeviceName(), std::strerror(err)));
        return nullptr;
    }
    cachesCache_[id] = CacheEntry{disk, cache};
    return cache.get();
}

bool PartMapController::resetCachesCache() {
    bool ok = true;
    for (auto& [id, e] : cachesCache_) {
        hv_fd* fd = e.cache->fileDescriptor();
        if (!e.cache->flush()) ok = false;
        if (!e.cache->close()) ok = false;
        e.cache.reset();
        releaseFD(fd);
    }
    cachesCache_.clear();
    return ok;
}

bool PartMapController::flushAndInvalidateAllCaches() {
    bool ok = true;
    for (auto& [id, e] : cachesCache_) {
        if (!e.cache->flush()) ok = false;
        e.cache->invalidate();
    }
    return ok;
}
