// A stretch of a disk in the partition model: a base and a size in 512-byte
// blocks, and the map it lies in (not owned). Every piece of free space is a
// plain DiskRegion; partitions derive from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/HVException.h"
#include "base/Value.h"

class PartitionMap;
class DiskRegion;
using DiskRegionRef = std::shared_ptr<DiskRegion>;

// Broken invariants of the model: the assertion handler reports the
// description with file and line, then raises.
#define QV_MODEL_ASSERT(cond, description)                                         \
    do {                                                                           \
        if (!(cond)) hv_assertion_failed(description, __func__, __FILE__, __LINE__); \
    } while (0)

class DiskRegion {
public:
    DiskRegion(uint64_t base, uint64_t size, PartitionMap* map);
    static DiskRegionRef regionWithBase(uint64_t base, uint64_t size, PartitionMap* map);
    virtual ~DiskRegion() = default;

    // A copy with base and size only; it has no map.
    virtual DiskRegionRef copy() const;
    // Puts back the state of a copy made by copy() (used to undo a refused
    // edit); the map pointer is left as it is.
    virtual void assignFrom(const DiskRegion& saved);

    virtual bool isEqual(const DiskRegion& other) const;
    virtual uint32_t hash() const;
    virtual std::string description() const;

    uint64_t base() const { return base_; }
    uint64_t size() const { return size_; }
    uint64_t end() const { return base_ + size_; }
    PartitionMap* partitionMap() const { return map_; }
    void setBase(uint64_t base) { base_ = base; }
    void setSize(uint64_t size) { size_ = size; }
    void setEnd(uint64_t end) { size_ = end - base_; }
    // Moves the base and keeps the end.
    void setBaseFixingEnd(uint64_t base) {
        uint64_t e = end();
        base_ = base;
        size_ = e - base;
    }
    virtual void setPartitionMap(PartitionMap* map) { map_ = map; }

    // Grows by l blocks; downwards when [b, b + l) ends at the current base.
    void addRegionAt(uint64_t b, uint64_t l);
    void removeRegionAtStartOfLength(uint64_t l) {
        base_ += l;
        size_ -= l;
    }
    void removeRegionAtEndOfLength(uint64_t l) { size_ -= l; }
    uint64_t sizeInBytes() const { return size_ * blockSize(); }
    uint64_t baseInBytes() const { return base_ * blockSize(); }
    Value baseAsNSNumber() const { return Value(base_); }
    Value sizeAsNSNumber() const { return Value(size_); }
    Value endAsNSNumber() const { return Value(end()); }

    virtual bool isFree() const { return true; }
    virtual bool couldMove() const { return true; }
    virtual bool couldUserMove() const { return couldMove(); }
    virtual uint32_t blockSize() const;
    virtual uint32_t realBlockSize() const;
    virtual uint64_t roundBaseInBytes(uint64_t bytes) const;
    virtual uint64_t roundSizeInBytes(uint64_t bytes) const;

protected:
    DiskRegion(const DiskRegion& other);  // base and size, no map
    DiskRegion& operator=(const DiskRegion&) = default;

private:
    uint64_t base_ = 0;
    uint64_t size_ = 0;
    PartitionMap* map_ = nullptr;
};
