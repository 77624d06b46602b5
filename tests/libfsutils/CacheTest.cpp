// Block cache: creation and sharing, reads, writes, partial chunks and the
// window.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libfsutils/FaultBackend.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"

namespace {

struct Fixture {
    explicit Fixture(uint64_t size, uint32_t chunks = 64, uint32_t hash = 16) : img(size) {
        fd = hv_fd_create_with_backend(img.fd(), &io);
        c = simple_cache_create(fd, chunks, hash);
    }
    ~Fixture() {
        if (c) cache_close(c);
        hv_fd_release(fd);
    }
    TempImage img;
    FaultBackend io;
    hv_fd* fd = nullptr;
    cache* c = nullptr;
};

std::vector<uint8_t> expected(uint64_t off, size_t n) {
    std::vector<uint8_t> v(n);
    TempImage::fill(v.data(), off, n, 1);
    return v;
}

}  // namespace

TEST(Cache, ReadsWritesAndFlushesToTheImage) {
    Fixture f(1 << 20);
    ASSERT_NE(f.c, nullptr);
    EXPECT_EQ(cache_sector_size(f.c), 512u);
    EXPECT_EQ(cache_window_start(f.c), 0u);
    EXPECT_EQ(cache_window_end(f.c), 1u << 20);

    std::vector<uint8_t> got(20000);
    ASSERT_EQ(cache_read(f.c, 3000, got.data(), got.size()), 0);
    EXPECT_EQ(got, expected(3000, got.size()));

    std::vector<uint8_t> data(30000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(cache_write(f.c, 100001, data.data(), data.size()), 0);
    ASSERT_EQ(cache_read(f.c, 100001, got.data(), got.size()), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    ASSERT_EQ(cache_flush(f.c), 0);

    auto all = f.img.all();
    auto want = expected(0, 1 << 20);
    std::memcpy(want.data() + 100001, data.data(), data.size());
    EXPECT_EQ(all, want);
    EXPECT_EQ(f.img.size(), 1u << 20);
}
