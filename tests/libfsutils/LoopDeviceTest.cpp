// The block layer on a real block device: a loop device over an image, with
// its geometry judged by blockdev. Needs root; skips otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "libfsutils/FaultBackend.h"
#include "libfsutils/block_move.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "testkit/LoopDevice.h"

namespace {

std::string output(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    if (::pclose(p) != 0) return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Detached by the kernel however the test ends.
struct Loop {
    explicit Loop(const std::string& image, int sectorSize)
        : device(image, testkit::LoopDevice::Options{static_cast<unsigned>(sectorSize), false, {}}),
          dev(device.path()) {}
    testkit::LoopDevice device;
    std::string dev;
};

}  // namespace

TEST(LoopDevice, GeometryMatchesBlockdevAndDataReachTheImage) {
    if (::geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
    if (std::system("command -v blockdev >/dev/null") != 0)
        GTEST_SKIP() << "blockdev is not installed (scripts/packages/libfsutils.txt lists util-linux)";
    for (int ss : {512, 4096}) {
        SCOPED_TRACE(ss);
        TempImage img(8 << 20, 4);
        Loop loop(img.path(), ss);
        ASSERT_FALSE(loop.dev.empty()) << loop.device.error();
        int fd = ::open(loop.dev.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        hv_fd* h = hv_fd_create(fd);
        EXPECT_EQ(h->kind, HV_FD_BLOCK_DEVICE);
        EXPECT_EQ(h->chunked_io, 0);
        uint32_t sector = 0;
        uint64_t bytes = 0;
        ASSERT_EQ(hv_fd_geometry(h, &sector, &bytes), 0);
        EXPECT_EQ(std::to_string(sector), output("blockdev --getss " + loop.dev));
        EXPECT_EQ(std::to_string(bytes), output("blockdev --getsize64 " + loop.dev));

        cache* c = simple_cache_create(h, 64, 16);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(cache_sector_size(c), static_cast<uint32_t>(ss));
        EXPECT_EQ(cache_window_end(c), bytes);
        std::vector<uint8_t> data(300, 0xA5);
        ASSERT_EQ(cache_write(c, 12345, data.data(), data.size()), 0);
        ASSERT_EQ(cache_move(c, 512, 0, 4 << 20, 2048, 0, nullptr, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(cache_close(c), 0);
        hv_fd_close(h);
        // Through the loop device into the image: the written bytes and the
        // moved copy of them.
        EXPECT_EQ(img.read(12345, 300), data);
        EXPECT_EQ(img.read((4 << 20) + 12345, 300), data);
    }
}
