// One shared, reference-counted open raw device of one disk, handed out by
// the operations controller.
#pragma once

#include <cstdint>
#include <memory>

#include "shared/model/PartitionMapDevice.h"

struct hv_fd;

class FDHolder {
public:
    // A holder with one use; it owns the handle.
    static std::shared_ptr<FDHolder> holderForFD(hv_fd* fd, PartitionMapDeviceRef device, bool writable);
    FDHolder(hv_fd* fd, PartitionMapDeviceRef device, bool writable);
    ~FDHolder();
    FDHolder(const FDHolder&) = delete;
    FDHolder& operator=(const FDHolder&) = delete;

    hv_fd* fd() const { return fd_; }
    const PartitionMapDeviceRef& device() const { return device_; }
    bool isWritable() const { return writable_; }
    uint32_t incRefCount() { return ++references_; }
    uint32_t decRefCount() { return references_ ? --references_ : 0; }
    uint32_t refCount() const { return references_; }
    // Closes and frees the handle once; later calls do nothing.
    void close();

private:
    PartitionMapDeviceRef device_;
    hv_fd* fd_;
    uint32_t references_ = 1;
    bool writable_;
};
