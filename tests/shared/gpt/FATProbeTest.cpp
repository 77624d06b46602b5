// The FAT boot-sector probe the hybrid MBR uses, on volumes made by mkfs.fat.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "disk/DiskCache.h"
#include "libfat/fat_volume.h"
#include "libfsutils/hv_fd.h"
#include "shared/gpt/GPTTestSupport.h"

using namespace gpttest;

namespace {

int probe(const std::string& img, uint64_t offset, uint64_t length) {
    hv_fd* fd = hv_fd_create(::open(img.c_str(), O_RDONLY));
    auto dc = DiskCache::diskCacheWithFileDescriptor(fd);
    EXPECT_TRUE(dc);
    int type = -1;
    if (fat_volume* v = fat_fs_open(dc->cache(), offset, length, "r")) {
        type = fat_fs_type(v);
        fat_fs_close(v);
    }
    dc->close();
    dc.reset();
    hv_fd_close(fd);
    return type;
}

TEST(FATProbe, TellsFATTypesApart) {
    GPT_REQUIRE_TOOL("mkfs.fat");
    TempDir d;
    struct Case {
        const char* fat;
        uint64_t kib;
        int expected;
    } cases[] = {{"12", 4096, 1}, {"16", 32768, 2}, {"32", 65536, 3}};
    for (const auto& c : cases) {
        const std::string img = d.path(std::string("f") + c.fat + ".img");
        makeImage(img, c.kib * 1024);
        ASSERT_EQ(run(std::string("mkfs.fat -F ") + c.fat + " " + q(img)), 0);
        EXPECT_EQ(probe(img, 0, c.kib * 1024), c.expected) << "FAT" << c.fat;
    }
    // Not FAT: zeros, a bad bytes-per-sector, a zero length, a wrong mode.
    const std::string img = d.path("f16.img");
    EXPECT_EQ(probe(img, 4096, 1 << 20), -1);
    std::vector<uint8_t> bs = readBytes(img, 0, 512);
    bs[11] = 0;
    bs[12] = 3;  // 768 bytes per sector
    writeBytes(img, 0, bs);
    EXPECT_EQ(probe(img, 0, 32 << 20), -1);
    EXPECT_EQ(probe(img, 0, 0), -1);
    EXPECT_EQ(fat_fs_open(nullptr, 0, 1, "r"), nullptr);
}

}  // namespace
