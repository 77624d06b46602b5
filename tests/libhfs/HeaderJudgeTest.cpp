// Volume headers of images made by independent producers (hformat, xorriso):
// parse then write gives the same bytes, and the parsed fields are those
// hvol, fsstat, file -s and blkid report.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HfsTestSupport.h"
#include "libhfs/hfs.h"

using namespace hfstest;

namespace {

struct VolumeDeleter {
    void operator()(hfs_volume* v) const { hfs_volume_free(v); }
};
using Volume = std::unique_ptr<hfs_volume, VolumeDeleter>;

Volume parse_at(const std::vector<uint8_t>& image, uint64_t offset, uint64_t size) {
    Volume v(hfs_volume_alloc());
    if (image.size() < offset + 1536) return nullptr;
    std::memcpy(v->header, image.data() + offset + 1024, 512);
    if (hfs_parse_volume_header(v.get(), offset, size) != 1) {
        ADD_FAILURE() << "parse failed with error " << hfs_last_error();
        return nullptr;
    }
    return v;
}

// A 1904-based date as ctime and as sleuthkit print it (UTC).
std::string ctime_text(uint32_t date) {
    const time_t t = time_t(int64_t(date) - 2082844800);
    struct tm u {};
    gmtime_r(&t, &u);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &u);
    return buf;
}
std::string tsk_text(uint32_t date) {
    const time_t t = time_t(int64_t(date) - 2082844800);
    struct tm u {};
    gmtime_r(&t, &u);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S (UTC)", &u);
    return buf;
}

void expect_round_trip(hfs_volume* v, const uint8_t* original) {
    hfs_encode_volume_header(v);
    EXPECT_EQ(std::memcmp(v->header, original, 512), 0) << "parse then encode changed the header";
    // The write of a flush counts itself and may reset the allocation hint;
    // nothing else changes.
    const uint32_t count = v->writeCount, hint = v->nextAllocation;
    hfs_build_volume_header(v);
    const bool hfs = v->signature == HFS_SIG_HFS;
    std::vector<uint8_t> expected(original, original + 512);
    const uint32_t at = hfs ? 70 : 68;
    for (int i = 0; i < 4; ++i) expected[at + i] = uint8_t((count + 1) >> (24 - 8 * i));
    if (v->nextAllocation != hint) {
        EXPECT_EQ(v->nextAllocation, 0u);
        if (hfs)
            expected[16] = expected[17] = 0;
        else
            std::memset(&expected[52], 0, 4);
    }
    for (uint32_t i = 0; i < 512; ++i) EXPECT_EQ(v->header[i], expected[i]) << "byte " << i;
}

struct HformatCase {
    const char* label;
    uint64_t bytes;
    uint32_t blockSize;  // what hformat chooses for that size
};

TEST(HfsHeaderJudges, HformatVolumesRoundTripAndMatchHvolFileAndBlkid) {
    if (!have_tool("hvol") || !have_tool("hmount") || !have_tool("file") || !have_tool("blkid")) return;
    const HformatCase cases[] = {
        {"Small Vol", 1ull << 20, 512},
        {"Forty", 40ull << 20, 1024},
        {"Odd Blocks", 300ull << 20, 5120},  // HFS block sizes need not be powers of two
    };
    for (const HformatCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string img = dir.file("h.img");
        ASSERT_TRUE(make_hformat_image(dir, img, c.bytes, c.label, {"one", "Two", "sub:", "sub:three"}));
        const std::vector<uint8_t> image = read_file(img, 4096);
        Volume v = parse_at(image, 0, c.bytes);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->signature, HFS_SIG_HFS);
        EXPECT_EQ(v->blockSize, c.blockSize);
        EXPECT_EQ(hfs_is_wrapped(v.get()), 0);
        EXPECT_EQ(v->fileCount, 3u);
        EXPECT_EQ(v->folderCount, 1u);
        EXPECT_EQ(v->rootFileCount, 2u);
        EXPECT_EQ(v->rootFolderCount, 1u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->header + 37), v->header[36]), c.label);

        const RunResult mounted = run(dir.env() + "hmount " + quote(img));
        ASSERT_EQ(mounted.status, 0) << mounted.out;
        const RunResult hvol = run(dir.env() + "hvol");
        run(dir.env() + "humount");
        EXPECT_EQ(field(hvol.out, "Volume name is"), "\"" + std::string(c.label) + "\"");
        EXPECT_EQ(field(hvol.out, "Volume was created on"), ctime_text(v->createDate));
        EXPECT_EQ(field(hvol.out, "Volume was last modified on"), ctime_text(v->modifyDate));
        EXPECT_EQ(field(hvol.out, "Volume has"), std::to_string(uint64_t(v->freeBlocks) * v->blockSize) + " bytes free");

        const RunResult file = run("file -s " + quote(img));
        EXPECT_EQ(field(file.out, "block size:"), std::to_string(v->blockSize)) << file.out;
        EXPECT_EQ(field(file.out, "number of blocks:"), std::to_string(int16_t(v->totalBlocks))) << file.out;
        EXPECT_EQ(field(file.out, "volume name:"), c.label);

        EXPECT_EQ(run("blkid -p -s TYPE -o value " + quote(img)).out, "hfs\n");
        EXPECT_EQ(run("blkid -p -s LABEL -o value " + quote(img)).out, std::string(c.label) + "\n");

        expect_round_trip(v.get(), image.data() + 1024);
    }
}

TEST(HfsHeaderJudges, XorrisoVolumeRoundTripsAndMatchesFsstatFileAndBlkid) {
    if (!have_tool("fsstat") || !have_tool("file") || !have_tool("blkid")) return;
    TempDir dir;
    const std::string img = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, img, "XJUDGE", {"alpha", "Beta", "dir/gamma", "dir/deeper/delta"});
    ASSERT_GE(part.start, 0);
    const std::vector<uint8_t> image = read_file(img);
    const uint64_t offset = uint64_t(part.start) * 512, size = uint64_t(part.length) * 512;
    Volume v = parse_at(image, offset, size);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->signature, HFS_SIG_HFSPLUS);
    EXPECT_EQ(v->version, 4u);
    EXPECT_EQ(v->extentsPerRecord, 8u);
    EXPECT_EQ(v->fileCount, 4u);
    EXPECT_EQ(v->folderCount, 2u);

    const RunResult fsstat = run("TZ=UTC fsstat -f hfs -o " + std::to_string(part.start) + " " + quote(img));
    ASSERT_EQ(fsstat.status, 0) << fsstat.out;
    EXPECT_EQ(field(fsstat.out, "File System Version:"), "HFS+");
    EXPECT_EQ(field(fsstat.out, "Allocation Block Size:"), std::to_string(v->blockSize));
    EXPECT_EQ(field(fsstat.out, "Block Range:"), "0 - " + std::to_string(v->totalBlocks - 1));
    EXPECT_EQ(field(fsstat.out, "Number of Free Blocks:"), std::to_string(v->freeBlocks));
    EXPECT_EQ(field(fsstat.out, "Number of files:"), std::to_string(v->fileCount));
    EXPECT_EQ(field(fsstat.out, "Number of folders:"), std::to_string(v->folderCount));
    EXPECT_EQ(field(fsstat.out, "Creation Date:"), tsk_text(v->createDate));
    EXPECT_EQ(field(fsstat.out, "Last Written Date:"), tsk_text(v->modifyDate));
    EXPECT_EQ(field(fsstat.out, "Last Checked Date:"), tsk_text(v->checkedDate));
    char mounter[16];
    std::snprintf(mounter, sizeof mounter, "(%08x", v->lastMountedVersion);
    EXPECT_NE(field(fsstat.out, "Last Mounted By:").find(mounter), std::string::npos) << fsstat.out;
    EXPECT_EQ(fsstat.out.find("Volume Unmounted Properly") != std::string::npos,
              (v->attributes & hfsVolumeUnmounted) != 0);
    EXPECT_EQ(fsstat.out.find("Software write protect enabled") != std::string::npos,
              (v->attributes & 0x8000) != 0);
    EXPECT_EQ(fsstat.out.find("Journal") != std::string::npos, (v->attributes & hfsVolumeJournaled) != 0);

    // file and blkid read the volume by itself.
    const std::string vol = dir.file("vol.img");
    write_file(vol, std::string(reinterpret_cast<const char*>(image.data() + offset), size));
    const RunResult file = run("TZ=UTC file -s " + quote(vol));
    EXPECT_NE(file.out.find("Apple HFS Plus version " + std::to_string(v->version)), std::string::npos) << file.out;
    const std::string code(reinterpret_cast<const char*>(v->header + 8), 4);
    EXPECT_EQ(field(file.out, "last mounted by:"), "'" + code + "'");
    EXPECT_EQ(field(file.out, "created:"), ctime_text(v->createDate));
    EXPECT_EQ(field(file.out, "last modified:"), ctime_text(v->modifyDate));
    EXPECT_EQ(field(file.out, "last checked:"), ctime_text(v->checkedDate));
    EXPECT_EQ(field(file.out, "block size:"), std::to_string(v->blockSize));
    EXPECT_EQ(field(file.out, "number of blocks:"), std::to_string(v->totalBlocks));
    EXPECT_EQ(field(file.out, "free blocks:"), std::to_string(v->freeBlocks));

    const RunResult blkid = run("blkid -p -o export " + quote(vol));
    EXPECT_NE(blkid.out.find("TYPE=hfsplus\n"), std::string::npos) << blkid.out;
    EXPECT_NE(blkid.out.find("BLOCK_SIZE=" + std::to_string(v->blockSize) + "\n"), std::string::npos) << blkid.out;

    // A volume one block smaller than its header claims is refused.
    EXPECT_FALSE(hfs_parse_volume_header(v.get(), offset, size - 1));
    EXPECT_EQ(hfs_last_error(), 7u);

    std::memcpy(v->header, image.data() + offset + 1024, 512);
    ASSERT_EQ(hfs_parse_volume_header(v.get(), offset, size), 1);
    expect_round_trip(v.get(), image.data() + offset + 1024);
}

}  // namespace
