#include "shared/controller/FDHolder.h"

#include "libfsutils/hv_fd.h"

std::shared_ptr<FDHolder> FDHolder::holderForFD(hv_fd* fd, PartitionMapDeviceRef device, bool writable) {
    return std::make_shared<FDHolder>(fd, std::move(device), writable);
}

FDHolder::FDHolder(hv_fd* fd, PartitionMapDeviceRef device, bool writable)
    : device_(std::move(device)), fd_(fd), writable_(writable) {}

FDHolder::~FDHolder() { close(); }

void FDHolder::close() {
    if (!fd_) return;
    hv_fd_close(fd_);
    fd_ = nullptr;
}
