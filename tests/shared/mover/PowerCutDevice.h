// A test disk in memory whose writes stay volatile until a sync, as in a
// drive's write cache. At a chosen write the power fails: a random subset of
// the volatile sectors reaches the medium, the rest is lost, and every later
// transfer fails. A guard watches the tags of tagged data blocks (see
// MoverTestSupport.h) and reports any write that could destroy the last
// copy on the medium of some data.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "disk/DiskCache.h"
#include "shared/controller/PartMapController.h"
#include "libfsutils/HVIOBackend.h"
#include "libfsutils/hv_fd.h"
#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/mover/MoverTestSupport.h"

namespace movertest {

class PowerCutBackend : public HVIOBackend {
public:
    PowerCutBackend(std::vector<uint8_t> image, uint64_t seed, bool guard)
        : durable(std::move(image)), rng_(seed), guard_(guard) {
        if (guard_) {
            tags_.assign(durable.size() / 512, 0);
            for (uint64_t b = 0; b < tags_.size(); b++) setTag(b, tagOf(durable.data() + b * 512));
        }
    }

    std::vector<uint8_t> durable;
    uint64_t cutAtWrite = UINT64_MAX;  // the power fails instead of this write (0-based)
    // The chance of each volatile sector to reach the medium at the cut; 1
    // keeps every write handed to the device, as a process killed at that
    // write leaves the disk.
    double keepChance = 0.5;
    uint64_t cutAtByte = UINT64_MAX;   // or instead of the first write that covers this byte
    uint64_t writes = 0;
    uint64_t syncs = 0;
    bool dead = false;
    std::vector<std::string> guardViolations;
    // Every write ('w') and sync ('s') in order, with offset and length.
    struct Event {
        char kind;
        uint64_t offset, length;
    };
    std::vector<Event> events;

    ssize_t pread(int, void* buf, size_t len, uint64_t off) override {
        std::lock_guard<std::mutex> g(mu_);
        if (dead) return fail(EIO);
        if (off >= durable.size()) return 0;
        len = std::min<size_t>(len, durable.size() - off);
        std::memcpy(buf, durable.data() + off, len);
        for (const auto& p : pending_) overlay(p, static_cast<uint8_t*>(buf), off, len);
        return static_cast<ssize_t>(len);
    }
    ssize_t pwrite(int, const void* buf, size_t len, uint64_t off) override {
        std::lock_guard<std::mutex> g(mu_);
        if (dead) return fail(EIO);
        if (writes == cutAtWrite || (off <= cutAtByte && cutAtByte - off < len)) {
            cut();
            return fail(EIO);
        }
        ++writes;
        if (off >= durable.size()) return fail(ENOSPC);
        len = std::min<size_t>(len, durable.size() - off);
        const auto* b = static_cast<const uint8_t*>(buf);
        if (guard_) check(off, b, len);
        events.push_back({'w', off, len});
        pending_.push_back({off, std::vector<uint8_t>(b, b + len)});
        return static_cast<ssize_t>(len);
    }
    int sync(int) override {
        std::lock_guard<std::mutex> g(mu_);
        if (dead) return fail(EIO);
        ++syncs;
        events.push_back({'s', 0, 0});
        for (const auto& p : pending_) land(p.off, p.bytes.data(), p.bytes.size());
        pending_.clear();
        targets_.clear();
        return 0;
    }
    int drop_cache(int, uint64_t, uint64_t) override {
        std::lock_guard<std::mutex> g(mu_);
        return dead ? fail(EIO) : 0;
    }
    int info(int, hv_io_info* out) override {
        *out = hv_io_info{};
        out->mode = S_IFREG | 0600;
        out->size_bytes = durable.size();
        return 0;
    }

private:
    struct Pending {
        uint64_t off;
        std::vector<uint8_t> bytes;
    };
    static ssize_t fail(int e) {
        errno = e;
        return -1;
    }
    static void overlay(const Pending& p, uint8_t* buf, uint64_t off, size_t len) {
        const uint64_t s = std::max(off, p.off), e = std::min(off + len, p.off + p.bytes.size());
        if (s < e) std::memcpy(buf + (s - off), p.bytes.data() + (s - p.off), e - s);
    }
    // Each volatile sector reaches the medium or not, in write order.
    void cut() {
        dead = true;
        std::bernoulli_distribution keep(keepChance);
        for (const auto& p : pending_)
            for (size_t i = 0; i < p.bytes.size(); i += 512)
                if (keep(rng_)) land(p.off + i, p.bytes.data() + i, std::min<size_t>(512, p.bytes.size() - i));
        pending_.clear();
    }
    void land(uint64_t off, const uint8_t* b, size_t len) {
        std::memcpy(durable.data() + off, b, len);
        if (!guard_) return;
        for (uint64_t blk = off / 512; blk * 512 < off + len; blk++) setTag(blk, tagOf(durable.data() + blk * 512));
    }
    void setTag(uint64_t blk, uint64_t tag) {
        if (tags_[blk] == tag) return;
        if (tags_[blk]) {
            auto& v = copies_[tags_[blk]];
            v.erase(std::find(v.begin(), v.end(), blk));
        }
        tags_[blk] = tag;
        if (tag) copies_[tag].push_back(blk);
    }
    // A write may land while every other volatile write is lost: the data it
    // covers must keep a copy on the medium that no volatile write targets.
    void check(uint64_t off, const uint8_t* b, size_t len) {
        std::vector<uint64_t> changed;
        for (uint64_t blk = off / 512; blk * 512 < off + len; blk++) {
            const uint64_t s = std::max(off, blk * 512), e = std::min(off + len, blk * 512 + 512);
            if (std::memcmp(durable.data() + s, b + (s - off), e - s) == 0) continue;  // rewrites what is there
            targets_.insert(blk);
            changed.push_back(blk);
        }
        for (uint64_t blk : changed) {
            const uint64_t t = tags_[blk];
            if (!t) continue;
            bool safe = false;
            for (uint64_t c : copies_[t])
                if (!targets_.count(c)) {
                    safe = true;
                    break;
                }
            if (!safe && guardViolations.size() < 10)
                guardViolations.push_back("write " + std::to_string(writes - 1) + " at block " + std::to_string(blk) +
                                          " over the last copy of tag " + std::to_string(t >> 40) + ":" +
                                          std::to_string(t & 0xFFFFFFFFFFull));
        }
    }

    std::mutex mu_;  // the block cache writes back on a thread of its own
    std::vector<Pending> pending_;
    std::mt19937_64 rng_;
    bool guard_;
    std::vector<uint64_t> tags_;
    std::unordered_map<uint64_t, std::vector<uint64_t>> copies_;
    std::set<uint64_t> targets_;
};

// The delegate of an operations controller whose disks are descriptors of
// /dev/null: the default back-end (a PowerCutBackend set with
// hv_set_default_io_backend) then lies under every one.
class NullDiskDelegate : public PartMapControllerDelegate {
public:
    std::optional<int> authOpenDisk(const PartitionMapDevice&, bool writable, bool) override {
        const int fd = ::open("/dev/null", (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
};

// A disk on a PowerCutBackend: its device (named `name`), handle and cache.
class PowerCutDisk {
public:
    PowerCutDisk(std::vector<uint8_t> image, uint64_t seed, bool guard, const std::string& name = "/dev/qvcut0")
        : backend(std::move(image), seed, guard) {
        devNull_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        fd_ = hv_fd_create_with_backend(devNull_, &backend);
        device = std::make_shared<gpttest::ImageDevice>(name, backend.durable.size(), 512);
        cache = DiskCache::diskCacheWithFileDescriptor(fd_);
    }
    ~PowerCutDisk() {
        if (cache) cache->close();
        cache.reset();
        hv_fd_release(fd_);
        ::close(devNull_);
    }
    PowerCutDisk(const PowerCutDisk&) = delete;
    PowerCutDisk& operator=(const PowerCutDisk&) = delete;

    PowerCutBackend backend;
    PartitionMapDeviceRef device;
    std::shared_ptr<DiskCache> cache;

private:
    int devNull_ = -1;
    hv_fd* fd_ = nullptr;
};

}  // namespace movertest
