// Many threads on one cache with a pool smaller than the working set:
// partial writes, reads of valid and unwritten bytes, whole-chunk writes,
// flushes and range flushes, against a shadow copy. Run under ThreadSanitizer
// with the QV_TSAN build.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "libfsutils/FaultBackend.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"

namespace {
constexpr uint32_t CL = 8192;
constexpr int kThreads = 8;
constexpr uint64_t kShared = 48;   // chunks every thread works in (own byte lane)
constexpr uint64_t kOwn = 4;       // chunks each thread owns wholly
constexpr uint32_t kLane = 512;    // a thread's bytes in each shared chunk: [t*1024, t*1024+512)
}  // namespace

TEST(CacheStress, ThreadsMixingPartialWholeChunkReadsAndFlushes) {
    const uint64_t size = (kShared + kThreads * kOwn + 8) * CL;
    TempImage img(size, 9);
    FaultBackend io;
    hv_fd* fd = hv_fd_create_with_backend(img.fd(), &io);
    cache* c = simple_cache_create(fd, 16, 7);
    ASSERT_NE(c, nullptr);

    // shadow[t] holds what thread t expects in its lanes and own chunks.
    std::vector<std::vector<uint8_t>> shadow(kThreads, std::vector<uint8_t>(size));
    for (auto& s : shadow) TempImage::fill(s.data(), 0, size, 9);
    std::atomic<int> failures{0};

    auto worker = [&](int t) {
        std::mt19937 rng(1234 + t);
        std::vector<uint8_t>& mine = shadow[t];
        std::vector<uint8_t> buf(CL), whole(kOwn * CL);
        const uint64_t ownBase = (kShared + t * kOwn) * CL;
        for (int i = 0; i < 1500; ++i) {
            int op = rng() % 10;
            if (op < 4) {  // partial write in my lane of a shared chunk
                uint64_t chunk = rng() % kShared;
                uint32_t off = rng() % kLane, len = 1 + rng() % (kLane - off);
                uint64_t pos = chunk * CL + t * 1024 + off;
                for (uint32_t k = 0; k < len; ++k) buf[k] = static_cast<uint8_t>(rng());
                if (cache_write(c, pos, buf.data(), len) != 0) ++failures;
                std::memcpy(&mine[pos], buf.data(), len);
            } else if (op < 7) {  // read my lane (valid or not yet cached bytes)
                uint64_t chunk = rng() % kShared;
                uint64_t pos = chunk * CL + t * 1024;
                if (cache_read(c, pos, buf.data(), kLane) != 0 ||
                    std::memcmp(buf.data(), &mine[pos], kLane) != 0)
                    ++failures;
            } else if (op < 8) {  // whole-chunk write, or a partial one, in my own chunks
                uint64_t pos = ownBase + (rng() % kOwn) * CL;
                uint32_t len = rng() % 2 ? CL : 1 + rng() % CL;
                for (uint32_t k = 0; k < len; ++k) buf[k] = static_cast<uint8_t>(rng());
                if (cache_write(c, pos, buf.data(), len) != 0) ++failures;
                std::memcpy(&mine[pos], buf.data(), len);
            } else if (op < 9) {  // read across my own chunks, or all of them at once
                bool all = rng() % 2;
                uint64_t pos = all ? ownBase : ownBase + rng() % ((kOwn - 1) * CL);
                uint32_t len = all ? kOwn * CL : CL;
                if (cache_read(c, pos, whole.data(), len) != 0 ||
                    std::memcmp(whole.data(), &mine[pos], len) != 0)
                    ++failures;
            } else if (rng() % 8 == 0) {
                if (cache_flush(c) != 0) ++failures;
            } else {
                if (cache_flush_range(c, ownBase, kOwn * CL) != 0) ++failures;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(cache_close(c), 0);

    // The disk holds every thread's bytes and nothing else changed.
    auto disk = img.all();
    std::vector<uint8_t> want(size);
    TempImage::fill(want.data(), 0, size, 9);
    for (int t = 0; t < kThreads; ++t) {
        for (uint64_t ch = 0; ch < kShared; ++ch) {
            uint64_t pos = ch * CL + t * 1024;
            std::memcpy(&want[pos], &shadow[t][pos], kLane);
        }
        uint64_t own = (kShared + t * kOwn) * CL;
        std::memcpy(&want[own], &shadow[t][own], kOwn * CL);
    }
    EXPECT_TRUE(disk == want);
    hv_fd_release(fd);
}
