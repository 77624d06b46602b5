// A disk in memory behind the DiskCache interface. It has no block cache,
// so the FAT probe finds no volume on it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "disk/DiskCache.h"

class MemoryDiskCache : public DiskCache {
public:
    explicit MemoryDiskCache(std::vector<uint8_t>& disk, uint32_t sector = 512) : disk_(disk), sector_(sector) {}
    bool readFrom(uint64_t o, void* b, uint32_t n) override {
        if (o > disk_.size() || n > disk_.size() - o) return false;
        std::memcpy(b, disk_.data() + o, n);
        return true;
    }
    bool writeTo(uint64_t o, const void* b, uint32_t n) override {
        if (o > disk_.size() || n > disk_.size() - o) {
            errno = ENOSPC;
            return false;
        }
        std::memcpy(disk_.data() + o, b, n);
        return true;
    }
    bool readFromBlockCount(uint64_t o, void* b, uint32_t c) override { return readFrom(o, b, c * 512); }
    bool writeToBlockCount(uint64_t o, const void* b, uint32_t c) override { return writeTo(o, b, c * 512); }
    bool moveFrom(uint64_t, uint64_t, uint64_t) override { return false; }
    bool flush() override { return true; }
    void invalidate() override {}
    uint64_t windowStart() const override { return 0; }
    uint64_t windowEnd() const override { return disk_.size(); }
    uint32_t sectorSize() const override { return sector_; }
    ::cache* cache() const override { return nullptr; }
    hv_fd* fileDescriptor() const override { return nullptr; }
    bool close() override { return true; }

private:
    std::vector<uint8_t>& disk_;
    uint32_t sector_;
};
