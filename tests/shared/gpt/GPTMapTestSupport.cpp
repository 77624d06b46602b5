#include "shared/gpt/GPTMapTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "libfsutils/hv_fd.h"
#include "shared/gpt/GPTTestSupport.h"

namespace gpttest {

OpenImage::OpenImage(const std::string& path, uint32_t blockSize, bool writable) {
    const int fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
    if (fd < 0) throw std::runtime_error("open " + path);
    fd_ = hv_fd_create(fd);
    hv_fd_set_image_sector_size(fd_, blockSize);
    device = std::make_shared<ImageDevice>(path, fileSize(path), blockSize);
    cache = DiskCache::diskCacheWithFileDescriptor(fd_);
    if (!cache) throw std::runtime_error("disk cache " + path);
}

bool OpenImage::close() {
    if (!cache) return true;
    const bool ok = cache->flush() && cache->close();
    cache.reset();
    return ok;
}

OpenImage::~OpenImage() {
    close();
    if (fd_) hv_fd_close(fd_);
}

}  // namespace gpttest
