// A disk image as the partition model's device, with its disk cache.
#pragma once

#include <memory>
#include <string>

#include "disk/DiskCache.h"
#include "shared/model/PartitionMapDevice.h"

struct hv_fd;

namespace gpttest {

using ImageDevice = FixedMapDevice;

// An open image: its device and a disk cache over it.
class OpenImage {
public:
    OpenImage(const std::string& path, uint32_t blockSize = 512, bool writable = true);
    ~OpenImage();
    OpenImage(const OpenImage&) = delete;
    OpenImage& operator=(const OpenImage&) = delete;
    PartitionMapDeviceRef device;
    std::shared_ptr<DiskCache> cache;
    // Flushes and closes the cache (the image is then up to date).
    bool close();

private:
    hv_fd* fd_ = nullptr;
};

// A disk cache over another that fails chosen writes.
class FailingDiskCache : public DiskCache {
public:
    explicit FailingDiskCache(DiskCache& inner) : inner_(inner) {}
    uint64_t failWritesAt = UINT64_MAX;  // a write covering this byte fails
    uint64_t failReadsAt = UINT64_MAX;
    bool readFrom(uint64_t o, void* b, uint32_t n) override {
        if (failReadsAt >= o && failReadsAt < o + n) return false;
        return inner_.readFrom(o, b, n);
    }
    bool writeTo(uint64_t o, const void* b, uint32_t n) override {
        if (failWritesAt >= o && failWritesAt < o + n) {
            errno = EIO;
            return false;
        }
        return inner_.writeTo(o, b, n);
    }
    bool readFromBlockCount(uint64_t o, void* b, uint32_t c) override { return inner_.readFromBlockCount(o, b, c); }
    bool writeToBlockCount(uint64_t o, const void* b, uint32_t c) override {
        return inner_.writeToBlockCount(o, b, c);
    }
    bool moveFrom(uint64_t s, uint64_t d, uint64_t c) override { return inner_.moveFrom(s, d, c); }
    bool flush() override { return inner_.flush(); }
    void invalidate() override { inner_.invalidate(); }
    uint64_t windowStart() const override { return inner_.windowStart(); }
    uint64_t windowEnd() const override { return inner_.windowEnd(); }
    uint32_t sectorSize() const override { return inner_.sectorSize(); }
    ::cache* cache() const override { return inner_.cache(); }
    hv_fd* fileDescriptor() const override { return inner_.fileDescriptor(); }
    bool close() override { return true; }

private:
    DiskCache& inner_;
};

}  // namespace gpttest
