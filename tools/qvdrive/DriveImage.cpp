#include "tools/qvdrive/DriveImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libfsutils/hv_fd.h"
#include "tools/qvdrive/DiskGrant.h"

std::unique_ptr<DriveImage> DriveImage::open(const std::string& path, bool writable, uint32_t blockSize,
                                             std::string* error) {
    const int fd = qvdrive_open_disk(path, writable, false);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<DriveImage> d(new DriveImage);
    d->fd_ = hv_fd_create(fd);
    if (!d->fd_) {
        ::close(fd);
        *error = path + ": out of memory";
        return nullptr;
    }
    if (hv_fd_set_image_sector_size(d->fd_, blockSize) != 0) {
        *error = "invalid block size";
        return nullptr;
    }
    uint32_t sector = 0;
    uint64_t size = 0;
    if (hv_fd_geometry(d->fd_, &sector, &size) != 0) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    d->device_ = std::make_shared<FixedMapDevice>(path, size, sector);
    d->cache_ = DiskCache::diskCacheWithFileDescriptor(d->fd_);
    if (!d->cache_) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    return d;
}

bool DriveImage::close() {
    if (!cache_) return true;
    const bool ok = cache_->flush() && cache_->close();
    cache_.reset();
    return ok;
}

DriveImage::~DriveImage() {
    close();
    if (fd_) hv_fd_close(fd_);
}
