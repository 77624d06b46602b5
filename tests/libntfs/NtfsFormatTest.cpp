// NTFS format: new volumes of several sizes on disks of 512- and 4096-byte
// sectors judged by our check, ntfsresize, ntfsinfo, ntfs-3g.probe, ntfscp
// and ntfscat; the layout numbers of a 1 GiB volume; the name cap; and the
// upper-case table against mkntfs's.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NtfsFixture.h"
#include "NtfsHandEdits.h"
#include "libntfs/check.h"
#include "libntfs/format.h"

using namespace ntfstest;

namespace {

// Formats the image (its whole size) through a disk of the given sector
// size; answers the result and, in *code, the last error.
int format_image(const std::string& image, uint32_t sector_size, const char* name, int* code = nullptr) {
    const int fd = ::open(image.c_str(), O_RDWR);
    if (fd < 0) return -1;
    hv_fd* h = hv_fd_create(fd);
    uint32_t sector = 0;
    uint64_t size = 0;
    hv_fd_set_image_sector_size(h, sector_size);
    hv_fd_geometry(h, &sector, &size);
    cache* c = simple_cache_create(h, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    ntfs_volume* v = ntfs_volume_alloc();
    const int rc = ntfs_volume_format(v, c, 0, size, name);
    if (code) *code = ntfs_volume_last_error(v);
    if (rc == 0) ntfs_volume_close(v);
    else ntfs_volume_free(v);
    cache_flush(c);
    cache_close(c);
    hv_fd_close(h);
    return rc;
}

std::string field(const std::string& text, const std::string& name) {
    const size_t at = text.find(name);
    if (at == std::string::npos) return "";
    const size_t from = at + name.size();
    return text.substr(from, text.find('\n', from) - from);
}

TEST(NtfsFormat, NewVolumesPassEveryJudge) {
    REQUIRE_TOOLS("ntfsresize", "ntfsinfo", "ntfs-3g.probe", "ntfscp", "ntfscat", "ntfsls", "ntfsfix");
    const struct {
        uint32_t mib, sector;
    } cases[] = {{8, 512}, {100, 512}, {300, 512}, {2100, 512}, {64, 4096}, {500, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mib) + " MiB, sectors of " + std::to_string(c.sector));
        TempDir dir;
        const std::string image = dir.file("f.img");
        ASSERT_EQ(run("truncate -s " + std::to_string(c.mib) + "M " + quote(image)).status, 0);
        ASSERT_EQ(format_image(image, c.sector, "Fresh \xC3\xA9t\xC3\xA9"), 0);
        {
            Volume v(image, "r");
            ASSERT_TRUE(v.ok()) << v.error();
            EXPECT_EQ(v.get()->log_state, kNTFSLogEmpty);
            char version[12], name[64];
            ASSERT_NE(ntfs_volume_get_version(v.get(), version), nullptr);
            EXPECT_STREQ(version, "3.1");
            ASSERT_EQ(ntfs_volume_get_name(v.get(), name, sizeof name), 0);
            EXPECT_STREQ(name, "Fresh \xC3\xA9t\xC3\xA9");
            EXPECT_EQ(ntfs_volume_check(v.get(), 0), 0);
        }
        const std::string info = run("ntfsinfo -m " + quote(image)).out;
        EXPECT_EQ(field(info, "Volume Name: "), "Fresh \xC3\xA9t\xC3\xA9") << info;
        EXPECT_EQ(field(info, "Volume Version: "), "3.1");
        EXPECT_EQ(field(info, "Sector Size: "), std::to_string(c.sector));
        EXPECT_EQ(field(info, "Cluster Size: "), "4096");
        RunResult r = run("ntfs-3g.probe --readwrite " + quote(image));
        EXPECT_EQ(r.status, 0) << r.out;
        r = run("ntfsresize --check --force " + quote(image));
        EXPECT_EQ(r.status, 0) << r.out;
        r = run("ntfsresize --info --force " + quote(image));
        EXPECT_EQ(r.status, 0) << r.out;
        r = run("ntfsfix -n " + quote(image));
        EXPECT_EQ(r.status, 0) << r.out;

        const std::string one = noise(200000, c.mib), two = text(3000, 2);
        write_file(dir.file("one.bin"), one);
        write_file(dir.file("two.txt"), two);
        for (const char* f : {"one.bin", "two.txt"}) {
            r = run("ntfscp -f " + quote(image) + " " + quote(dir.file(f)) + " /" + f);
            ASSERT_EQ(r.status, 0) << r.out;
        }
        EXPECT_EQ(ntfscat(image, "one.bin").out, one);
        EXPECT_EQ(ntfscat(image, "two.txt").out, two);
        const std::string listing = run("ntfsls " + quote(image)).out;
        EXPECT_NE(listing.find("one.bin"), std::string::npos) << listing;
        {
            Volume v(image, "r");
            ASSERT_TRUE(v.ok());
            EXPECT_EQ(ntfs_volume_check(v.get(), 0), 0);
            std::string data;
            const int64_t ref = lookup_path(v.get(), "one.bin");
            ASSERT_GE(ref, 0);
            ASSERT_TRUE(read_stream(v.get(), uint64_t(ref), "", &data));
            EXPECT_EQ(data, one);
        }
        r = run("ntfsresize --info --force " + quote(image));
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

TEST(NtfsFormat, LayoutOfAOneGibVolume) {
    REQUIRE_TOOLS("ntfsinfo", "istat");
    TempDir dir;
    const std::string image = dir.file("g.img");
    ASSERT_EQ(run("truncate -s 1G " + quote(image)).status, 0);
    ASSERT_EQ(format_image(image, 512, "G"), 0);
    const std::string info = run("ntfsinfo -m " + quote(image)).out;
    EXPECT_EQ(field(info, "Volume Size in Clusters: "), "262143");
    EXPECT_EQ(field(info, "LCN of Data Attribute for FILE_MFT: "), "87381");
    EXPECT_EQ(field(info, "LCN of Data Attribute for File_MFTMirr: "), "131071");
    EXPECT_EQ(field(info, "MFT Record Size: "), "1024");
    const std::string log = run("istat -f ntfs " + quote(image) + " 2").out;
    EXPECT_NE(log.find("size: 7471104"), std::string::npos) << log;
    EXPECT_EQ(ntfs_format_log_size(1ull << 30), 7471104u);
    const std::string boot = peek(image, 0, 512);
    EXPECT_EQ(boot.substr(3, 8), "NTFS    ");
    EXPECT_EQ(uint8_t(boot[64]), 0xF6);
    EXPECT_EQ(peek(image, (1ull << 30) - 512, 512), boot) << "backup boot sector";
}

TEST(NtfsFormat, NamesAndRefusals) {
    REQUIRE_TOOLS("ntfsinfo");
    TempDir dir;
    const std::string image = dir.file("n.img");
    ASSERT_EQ(run("truncate -s 16M " + quote(image)).status, 0);
    const std::string smile = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
    const struct {
        std::string name, stored;
    } cases[] = {
        {std::string(200, 'n'), std::string(128, 'n')},
        {std::string(127, 'a') + smile, std::string(127, 'a')},
        {std::string(126, 'a') + smile + "b", std::string(126, 'a') + smile},
        {"", ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(format_image(image, 512, c.name.c_str()), 0);
        const std::string info = run("ntfsinfo -m " + quote(image)).out;
        EXPECT_EQ(field(info, "Volume Name: "), c.stored);
        Volume v(image, "r");
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(ntfs_volume_check(v.get(), 0), 0);
    }
    ASSERT_EQ(run("truncate -s 7M " + quote(image)).status, 0);
    const std::string bytes = read_file(image);
    int code = 0;
    EXPECT_EQ(format_image(image, 512, "small", &code), -1);
    EXPECT_EQ(code, kNTFSErrorNotNTFS);
    EXPECT_EQ(read_file(image), bytes);
}

uint32_t sid_text_round_trip(const char* text, std::string* bytes) {
    uint8_t buf[68];
    const uint32_t n = ntfs_sid_parse(buf, text);
    bytes->assign(reinterpret_cast<char*>(buf), n);
    return n;
}

TEST(NtfsFormat, SidParse) {
    std::string b;
    EXPECT_EQ(sid_text_round_trip("S-1-5-32-544", &b), 16u);
    EXPECT_EQ(b, std::string("\x01\x02\x00\x00\x00\x00\x00\x05\x20\x00\x00\x00\x20\x02\x00\x00", 16));
    EXPECT_EQ(sid_text_round_trip("S-1-1-0", &b), 12u);
    EXPECT_EQ(sid_text_round_trip("S-1-5-18", &b), 12u);
    for (const char* bad : {"", "S-1", "X-1-5", "S-1-5-", "S-1-5-18x"}) EXPECT_EQ(sid_text_round_trip(bad, &b), 0u) << bad;
}

// Differences of our upper-case table from mkntfs's, {first, last, our
// upper case of first} (the rest of a range follows it one to one): mkntfs
// keeps every one of these code units as it is, ours maps them as the
// Unicode data of Python 3.11 (Unicode 14) does. They are letters that
// gained upper cases after mkntfs's table was made, or that map into
// letters added later: Latin letters of the IPA block and Latin
// Extended-D (U+023F-029E, U+A78x-A7Fx, U+1D8E), the Greek iota subscript
// U+0345 and the symbol forms of Greek letters and final sigma (U+03C2,
// U+03D0-03F5, U+1FBE), Cyrillic supplement letters (U+0525-052F),
// Georgian Mkhedruli to Mtavruli (U+10D0-10FF, Unicode 11), Cherokee small
// letters (U+13F8-13FD, U+AB70-ABBF), Cyrillic Extended-C (U+1C80-1C88),
// Latin long s with dot (U+1E9B), and Glagolitic, Coptic, Georgian
// Nuskhuri and Cyrillic Extended-B letters (U+2C5F, U+2CEC-2CF3,
// U+2D27-2D2D, U+A661-A69B) and U+AB53. Every other entry agrees, the
// self-maps (U+00B5, U+0131, U+017F, U+01C5 and the other title-case
// letters, U+00DF) included.
const struct {
    uint16_t first, last, upper;
} kDifferences[] = {
    {0x023F, 0x0240, 0x2C7E}, {0x0252, 0x0252, 0x2C70}, {0x025C, 0x025C, 0xA7AB}, {0x0261, 0x0261, 0xA7AC},
    {0x0265, 0x0265, 0xA78D}, {0x0266, 0x0266, 0xA7AA}, {0x026A, 0x026A, 0xA7AE}, {0x026C, 0x026C, 0xA7AD},
    {0x0282, 0x0282, 0xA7C5}, {0x0287, 0x0287, 0xA7B1}, {0x029D, 0x029D, 0xA7B2}, {0x029E, 0x029E, 0xA7B0},
    {0x0345, 0x0345, 0x0399}, {0x03C2, 0x03C2, 0x03A3}, {0x03D0, 0x03D0, 0x0392}, {0x03D1, 0x03D1, 0x0398},
    {0x03D5, 0x03D5, 0x03A6}, {0x03D6, 0x03D6, 0x03A0}, {0x03F0, 0x03F0, 0x039A}, {0x03F1, 0x03F1, 0x03A1},
    {0x03F3, 0x03F3, 0x037F}, {0x03F5, 0x03F5, 0x0395}, {0x0525, 0x0525, 0x0524}, {0x0527, 0x0527, 0x0526},
    {0x0529, 0x0529, 0x0528}, {0x052B, 0x052B, 0x052A}, {0x052D, 0x052D, 0x052C}, {0x052F, 0x052F, 0x052E},
    {0x10D0, 0x10FA, 0x1C90}, {0x10FD, 0x10FF, 0x1CBD}, {0x13F8, 0x13FD, 0x13F0}, {0x1C80, 0x1C80, 0x0412},
    {0x1C81, 0x1C81, 0x0414}, {0x1C82, 0x1C82, 0x041E}, {0x1C83, 0x1C84, 0x0421}, {0x1C85, 0x1C85, 0x0422},
    {0x1C86, 0x1C86, 0x042A}, {0x1C87, 0x1C87, 0x0462}, {0x1C88, 0x1C88, 0xA64A}, {0x1D8E, 0x1D8E, 0xA7C6},
    {0x1E9B, 0x1E9B, 0x1E60}, {0x1FBE, 0x1FBE, 0x0399}, {0x2C5F, 0x2C5F, 0x2C2F}, {0x2CEC, 0x2CEC, 0x2CEB},
    {0x2CEE, 0x2CEE, 0x2CED}, {0x2CF3, 0x2CF3, 0x2CF2}, {0x2D27, 0x2D27, 0x10C7}, {0x2D2D, 0x2D2D, 0x10CD},
    {0xA661, 0xA661, 0xA660}, {0xA699, 0xA699, 0xA698}, {0xA69B, 0xA69B, 0xA69A}, {0xA791, 0xA791, 0xA790},
    {0xA793, 0xA793, 0xA792}, {0xA794, 0xA794, 0xA7C4}, {0xA797, 0xA797, 0xA796}, {0xA799, 0xA799, 0xA798},
    {0xA79B, 0xA79B, 0xA79A}, {0xA79D, 0xA79D, 0xA79C}, {0xA79F, 0xA79F, 0xA79E}, {0xA7A1, 0xA7A1, 0xA7A0},
    {0xA7A3, 0xA7A3, 0xA7A2}, {0xA7A5, 0xA7A5, 0xA7A4}, {0xA7A7, 0xA7A7, 0xA7A6}, {0xA7A9, 0xA7A9, 0xA7A8},
    {0xA7B5, 0xA7B5, 0xA7B4}, {0xA7B7, 0xA7B7, 0xA7B6}, {0xA7B9, 0xA7B9, 0xA7B8}, {0xA7BB, 0xA7BB, 0xA7BA},
    {0xA7BD, 0xA7BD, 0xA7BC}, {0xA7BF, 0xA7BF, 0xA7BE}, {0xA7C1, 0xA7C1, 0xA7C0}, {0xA7C3, 0xA7C3, 0xA7C2},
    {0xA7C8, 0xA7C8, 0xA7C7}, {0xA7CA, 0xA7CA, 0xA7C9}, {0xA7D1, 0xA7D1, 0xA7D0}, {0xA7D7, 0xA7D7, 0xA7D6},
    {0xA7D9, 0xA7D9, 0xA7D8}, {0xA7F6, 0xA7F6, 0xA7F5}, {0xAB53, 0xAB53, 0xA7B3}, {0xAB70, 0xABBF, 0x13A0},
};

TEST(NtfsFormat, UpperCaseTableAgainstMkntfs) {
    REQUIRE_TOOLS("mkntfs", "icat");
    TempDir dir;
    const std::string peer = dir.file("peer.img"), ours = dir.file("ours.img");
    ASSERT_TRUE(make_volume(peer, 16, "-c 4096"));
    ASSERT_EQ(run("truncate -s 16M " + quote(ours)).status, 0);
    ASSERT_EQ(format_image(ours, 512, "U"), 0);
    const std::string theirs = run("icat -f ntfs " + quote(peer) + " 10", false).out;
    const std::string written = run("icat -f ntfs " + quote(ours) + " 10", false).out;
    ASSERT_EQ(theirs.size(), 131072u);
    ASSERT_EQ(written.size(), 131072u);
    std::vector<uint16_t> table(65536);
    ntfs_upcase_generate(table.data());
    std::vector<uint16_t> expected(65536);
    for (uint32_t c = 0; c < 65536; ++c) {
        expected[c] = get16(theirs, 2 * c);
        EXPECT_EQ(get16(written, 2 * c), table[c]) << "the table written is the table generated, at " << c;
    }
    for (const auto& d : kDifferences)
        for (uint32_t c = d.first; c <= d.last; ++c) {
            EXPECT_EQ(expected[c], c) << "mkntfs maps " << c;
            expected[c] = uint16_t(d.upper + (c - d.first));
        }
    uint32_t differing = 0;
    for (uint32_t c = 0; c < 65536; ++c) {
        if (table[c] != expected[c]) ++differing;
        EXPECT_EQ(table[c], expected[c]) << "at U+" << std::hex << c;
        if (differing > 20) break;
    }
    const struct {
        uint16_t c, upper;
    } named[] = {{'a', 'A'}, {'z', 'Z'}, {0xE0, 0xC0}, {0xFF, 0x178}, {0x3B1, 0x391}, {0x430, 0x410},
                 {0xFF41, 0xFF21}, {0xB5, 0xB5}, {0x131, 0x131}, {0x17F, 0x17F}, {0x1C5, 0x1C5}, {0xDF, 0xDF}};
    for (const auto& n : named) EXPECT_EQ(table[n.c], n.upper) << n.c;
}

}  // namespace
