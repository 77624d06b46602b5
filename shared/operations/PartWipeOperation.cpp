#include "shared/operations/PartWipeOperation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/Format.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "libfsutils/hv_fd.h"
#include "shared/controller/PartMapController.h"
#include "shared/operations/PartDestroyOperation.h"

std::string PartWipeOperation::descriptiveName() const { return HVLocalized("Wipe"); }

std::string PartWipeOperation::command() const {
    return hv::format("wipe %@ %u", device() ? device()->rawDiskDeviceName() : std::string(),
                      hv_partition_index_in_map_before(*this));
}

std::vector<std::string> PartWipeOperation::warnings() const { return {HVLocalized("Partition will be wiped.")}; }

std::shared_ptr<PartitionMap> PartWipeOperation::apply() {
    if (!partitionMapBefore().isMap()) return nullptr;
    auto map = partitionMapBefore().map->copy();
    PartitionObjRef p = map->partitionByID(partition());
    if (!p || p->isFree()) return nullptr;
    p->setFilesystemValidity(2);
    p->setFilesystemProperties({});
    p->setMinimumSize(1);
    p->setMaximumSize(std::numeric_limits<uint64_t>::max());
    return map;
}

namespace {
// A page-aligned buffer, locked while it lives when the system lets it be.
struct LockedBuffer {
    void* data = nullptr;
    size_t length = 0;
    bool locked = false;
    explicit LockedBuffer(size_t bytes) {
        const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
        length = (bytes + page - 1) / page * page;
        if (::posix_memalign(&data, static_cast<size_t>(page), length) != 0) data = nullptr;
    }
    ~LockedBuffer() {
        if (locked) ::munlock(data, length);
        std::free(data);
    }
    LockedBuffer(const LockedBuffer&) = delete;
    LockedBuffer& operator=(const LockedBuffer&) = delete;
};
}  // namespace

bool PartWipeOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    PartMapValue current = controller.partitionMapForDevice(device());
    PartitionObjRef p = current.isMap() ? current.map->partitionByID(partition()) : nullptr;
    if (!p || p->isFree()) {
        setFailureReason(HVLocalized("The partition to wipe is not in the map."));
        return false;
    }
    const uint64_t base = p->base();
    const uint64_t size = p->size();
    const uint64_t b = current.map->blockSize();
    const uint64_t chunkBytes = b * kChunkBlocks;

    LockedBuffer buffer(chunkBytes);
    if (!cache.flush()) {
        setFailureReason(HVLocalized("Unable to flush cache for wipe operation."));
        return false;
    }
    if (!buffer.data) {
        setFailureReason(HVLocalized("Not enough memory for wipe operation."));
        return false;
    }
    buffer.locked = ::mlock(buffer.data, buffer.length) == 0;
    std::memset(buffer.data, 0, buffer.length);
    if (delegate()) delegate()->operationProgress(0.0f);
    cache.invalidate();

    // The writes go around the cache, so they need the writable descriptor
    // the cache holds, never a read-only one.
    hv_fd* fd = controller.fdForDevice(device(), true, false);
    if (!fd) {
        setFailureReason(HVLocalized("The disk could not be opened for writing for wipe operation."));
        return false;
    }
    uint64_t done = 0;
    int error = 0;
    bool failed = false;
    while (done + kChunkBlocks < size) {
        if (delegate()) delegate()->operationProgress(static_cast<float>(done) / static_cast<float>(size));
        const ssize_t n = hv_fd_pwrite(fd, buffer.data, static_cast<uint32_t>(chunkBytes), (base + done) * b);
        if (n != static_cast<ssize_t>(chunkBytes)) {
            error = n < 0 ? errno : EIO;
            failed = true;
            break;
        }
        done += kChunkBlocks;
    }
    // The tail (at most one chunk) only after every chunk was written.
    if (!failed) {
        if (delegate()) delegate()->operationProgress(1.0f);
        const uint64_t tail = (size - done) * b;
        const ssize_t n = hv_fd_pwrite(fd, buffer.data, static_cast<uint32_t>(tail), (base + done) * b);
        if (n != static_cast<ssize_t>(tail)) {
            error = n < 0 ? errno : EIO;
            failed = true;
        }
    }
    controller.releaseFD(fd);
    if (failed) {
        setFailureReason(hv::format(HVLocalized("pwrite() failed with errno %d (\"%s\") during wipe operation."), error,
                                    std::strerror(error)));
        return false;
    }
    p->updateCachedDataWithDiskCache(&cache);
    return true;
}
