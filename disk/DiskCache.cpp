#include "disk/DiskCache.h"

#include "disk/StandardDiskCache.h"

std::atomic<bool> gVerifyWrites{false};

DiskCacheDelegate::~DiskCacheDelegate() = default;
DiskCache::~DiskCache() = default;

std::shared_ptr<DiskCache> DiskCache::diskCacheWithFileDescriptor(hv_fd* fd,
                                                                  const Value* parameters) {
    auto made = std::make_shared<StandardDiskCache>(fd, parameters);
    if (!made->isOpen()) return nullptr;
    return made;
}
