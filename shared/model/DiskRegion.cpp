#include "shared/model/DiskRegion.h"

#include "base/Format.h"
#include "base/HVException.h"
#include "shared/model/PartitionMap.h"

DiskRegion::DiskRegion(uint64_t base, uint64_t size, PartitionMap* map) : size_(size), map_(map) { setBase(base); }

DiskRegion::DiskRegion(const DiskRegion& other) : base_(other.base_), size_(other.size_), map_(nullptr) {}

DiskRegionRef DiskRegion::regionWithBase(uint64_t base, uint64_t size, PartitionMap* map) {
    return std::make_shared<DiskRegion>(base, size, map);
}

DiskRegionRef DiskRegion::copy() const { return DiskRegionRef(new DiskRegion(*this)); }

void DiskRegion::assignFrom(const DiskRegion& saved) {
    base_ = saved.base_;
    size_ = saved.size_;
}

bool DiskRegion::isEqual(const DiskRegion& other) const { return base_ == other.base_ && size_ == other.size_; }

uint32_t DiskRegion::hash() const {
    return static_cast<uint32_t>(base_ ^ size_ ^ (size_ >> 7) ^ (base_ >> 3));
}

std::string DiskRegion::description() const { return hv::format("DiskRegion (%llu, %llu)", base_, size_); }

void DiskRegion::addRegionAt(uint64_t b, uint64_t l) {
    if (b + l == base_) base_ = b;
    size_ += l;
}

uint32_t DiskRegion::blockSize() const {
    QV_MODEL_ASSERT(map_, "No map for partition");
    return map_->blockSize();
}

uint32_t DiskRegion::realBlockSize() const {
    QV_MODEL_ASSERT(map_, "No map for partition");
    return map_->realBlockSize();
}

uint64_t DiskRegion::roundBaseInBytes(uint64_t bytes) const {
    QV_MODEL_ASSERT(map_, "Need partition map to get the block size");
    return map_->roundBaseInBytes(bytes);
}

uint64_t DiskRegion::roundSizeInBytes(uint64_t bytes) const {
    QV_MODEL_ASSERT(map_, "Need partition map to get the block size");
    return map_->roundSizeInBytes(bytes);
}
