// Boot-sector checks, $LogFile states, update-sequence damage, attribute
// lists and directory indexes, on fixtures made by mkntfs and ntfs-3g and
// edited by hand from the published on-disk layout.
#include <cstring>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "NtfsFixtures.h"
#include "NtfsHandEdits.h"
#include "libntfs/attr.h"
#include "libntfs/runs.h"

using namespace ntfstest;

namespace {

// Each row copies an intact image over case.img, overwrites the bytes at one offset and opens the
// copy, so no damage carries over to the next row. Rows with empty bytes open the image as made
// and check the decoded record size; every other row must be refused with kNTFSErrorNotNTFS.
TEST(NtfsBoot, DamagedBootSectorsAreRefusedAndRecordSizesDecode) {
    REQUIRE_TOOLS("mkntfs");
    TempDir dir;
    const std::string base = dir.file("base.img"), big = dir.file("big.img");
    ASSERT_TRUE(make_volume(base, 8, "-c 4096"));
    // A 1024-byte record is smaller than the 4096-byte cluster, so base's boot sector has to give
    // its size as a negative power of two, while this image's 4096-byte record fits a count of one
    // cluster. The two cover both forms of the field.
    ASSERT_TRUE(make_volume(big, 8, "-s 4096 -c 4096"));
    const struct {
        const char* what;
        const std::string* image;
        size_t at;
        // Little-endian bytes as they lie on disk. Values holding NUL bytes are built with an
        // explicit length, as a plain literal would end at the first one; E8 03 for instance is
        // sector size 0x03E8, or 1000.
        std::string bytes;
        int error;            // 0: opens
        uint32_t record_size;
        // Set on rows where ntfs-3g.probe, if installed, must refuse the image as well;
        // REQUIRE_TOOLS does not ask for the probe, so its absence only drops this cross-check.
        bool ntfs3g_refuses = false;
    } cases[] = {
        {"as made", &base, 0, "", 0, 1024},
        {"4096-byte sectors, one cluster per record", &big, 0, "", 0, 4096},
        {"OEM identifier NTFS with a tail", &base, 3, "NTFS   X", kNTFSErrorNotNTFS, 0},
        {"OEM identifier of FAT", &base, 3, "MSDOS5.0", kNTFSErrorNotNTFS, 0},
        {"more sectors than the partition", &base, 40, std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8),
         kNTFSErrorNotNTFS, 0},
        {"no sectors per cluster", &base, 13, std::string(1, '\0'), kNTFSErrorNotNTFS, 0},
        {"sector size 0", &base, 11, std::string(2, '\0'), kNTFSErrorNotNTFS, 0},
        {"sector size 1000", &base, 11, std::string("\xE8\x03", 2), kNTFSErrorNotNTFS, 0},
        {"records of 2^-31 bytes", &base, 64, std::string("\x81", 1), kNTFSErrorNotNTFS, 0},
        {"$MFT beyond the volume", &base, 48, std::string("\xFF\xFF\xFF\x00\x00\x00\x00\x00", 8),
         kNTFSErrorNotNTFS, 0},
        // Fields NTFS keeps zero, and the index block size: ntfs-3g refuses
        // each of these too.
        {"reserved sectors", &base, 14, std::string("\x01", 1), kNTFSErrorNotNTFS, 0, true},
        {"a FAT count", &base, 16, std::string("\x02", 1), kNTFSErrorNotNTFS, 0, true},
        {"a large sector count", &base, 32, std::string("\x80", 1), kNTFSErrorNotNTFS, 0, true},
        {"no index block size", &base, 68, std::string(1, '\0'), kNTFSErrorNotNTFS, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir.file("case.img");
        std::filesystem::copy_file(*c.image, image, std::filesystem::copy_options::overwrite_existing);
        if (!c.bytes.empty()) patch(image, c.at, c.bytes.data(), c.bytes.size());
        Volume v(image);
        EXPECT_EQ(v.ok(), c.error == 0);
        if (c.error) EXPECT_EQ(v.error(), c.error);
        else EXPECT_EQ(v.get()->mft_record_size, c.record_size);
        if (c.ntfs3g_refuses && have_tool("ntfs-3g.probe")) {
            const RunResult r = run("ntfs-3g.probe --readonly " + quote(image));
            EXPECT_NE(r.status, 0) << "ntfs-3g opens it";
        }
    }
}

// The last two bytes of each 512-byte stride carry the record's update sequence number on disk.
// Breaking one copy must fail reads of that record with kNTFSErrorFixup, yet leave the volume open
// and record 5 readable.
TEST(NtfsRecords, BrokenUpdateSequenceIsRefused) {
    REQUIRE_TOOLS("mkntfs", "istat", "ntfsinfo");
    TempDir dir;
    const std::string image = dir.file("vol.img");
    ASSERT_TRUE(make_volume(image, 8, "-c 4096 -L Name"));
    const uint64_t mft = first_lcn(image, 0, "$DATA") * 4096;
    // Record 3 ($Volume): the last two bytes of its second stride.
    const char junk[2] = {'\x5A', '\x5A'};
    // Record 3 starts 3072 bytes into $MFT and its second stride ends at byte 1023, so bytes 4094
    // and 4095 of $MFT are overwritten.
    patch(image, mft + 3 * 1024 + 1022, junk, 2);
    EXPECT_NE(run("ntfsinfo -m " + quote(image)).status, 0) << "ntfsinfo accepts the damaged record";
    Volume v(image);
    ASSERT_TRUE(v.ok()) << v.error();
    char name[64];
    EXPECT_EQ(ntfs_volume_get_name(v.get(), name, sizeof name), -1);
    EXPECT_EQ(v.error(), kNTFSErrorFixup);
    EXPECT_EQ(ntfs_record_get(v.get(), 3, 0), nullptr);
    ntfs_record* r = ntfs_record_get(v.get(), 5, 0);
    EXPECT_NE(r, nullptr);
    ntfs_record_release(r);
}

// Each row lays its bytes over a fresh copy's log and opens it first with w, then with w!. The
// forced mode gets past a dirty log, but not past pages that disagree on the log page size or past
// version 2.0.
TEST(NtfsLogFile, LogStateDecidesTheOpenByMode) {
    REQUIRE_TOOLS("mkntfs", "istat", "ntfs-3g.probe");
    TempDir dir;
    const std::string base = dir.file("base.img");
    ASSERT_TRUE(make_volume(base, 16, "-c 4096"));
    const uint64_t log = first_lcn(base, 2, "$DATA") * 4096;
    const uint64_t log_size = 2u << 20;
    ASSERT_EQ(peek(base, log, 4), std::string(4, '\xFF'));
    // The first argument names the client in use, with 0xFFFF for none; the third and fourth are
    // the log version.
    const std::string clean = restart_page(0xFFFF, 0, 1, 1, log_size);
    const std::string dirty = restart_page(0, 0, 1, 1, log_size);
    const struct {
        const char* what;
        std::string first, second;
        uint64_t at;             // where `first` goes (second follows it)
        int plain, forced;       // open result: 0, or the error
        // Compared only after a successful open; rows where both modes fail carry -1.
        int state;
        int judge;               // ntfs-3g.probe --readwrite: 1 refuses, 0 accepts, -1 not asked
    } cases[] = {
        {"emptied by mkntfs", "", "", 0, 0, 0, kNTFSLogEmpty, 0},
        {"clean: no client in use", clean, clean, 0, 0, 0, kNTFSLogClean, 0},
        {"clean: flag bit 1", restart_page(0, 2, 1, 1, log_size), restart_page(0, 2, 1, 1, log_size), 0, 0, 0,
         kNTFSLogClean, 0},
        {"a client in use", dirty, dirty, 0, kNTFSErrorDirty, 0, kNTFSLogDirty, 1},
        // ntfs-3g judges by the first restart page alone.
        {"restart areas differ", clean, restart_page(0xFFFF, 0, 1, 1, log_size / 2), 0, kNTFSErrorDirty, 0,
         kNTFSLogDirty, -1},
        {"pages disagree on the log page size", clean, restart_page(0xFFFF, 0, 1, 1, log_size, 8192), 0,
         kNTFSErrorDirty, kNTFSErrorDirty, -1, -1},
        {"version 2.0 (fast start-up)", restart_page(0, 0, 2, 0, log_size), restart_page(0, 0, 2, 0, log_size), 0,
         kNTFSErrorLogVersion, kNTFSErrorLogVersion, -1, 1},
        {"emptied, but a page behind holds records", "RCRD", "", 8192, kNTFSErrorDirty, 0, kNTFSLogDirty, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir.file("case.img");
        std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
        const std::string pages = c.first + c.second;
        if (!pages.empty()) patch(image, log + c.at, pages.data(), pages.size());
        // Both modes and the probe see the same copy, so an open that altered the log would change
        // what the later ones judge.
        for (const char* mode : {"w", "w!"}) {
            Volume v(image, mode);
            const int want = std::strcmp(mode, "w") == 0 ? c.plain : c.forced;
            EXPECT_EQ(v.ok() ? 0 : v.error(), want) << "mode " << mode;
            if (v.ok()) {
                EXPECT_EQ(v.get()->log_state, c.state);
            }
        }
        const RunResult probe = run("ntfs-3g.probe --readwrite " + quote(image));
        if (c.judge >= 0) {
            EXPECT_EQ(probe.status != 0, c.judge == 1) << probe.out;
        }
    }
}

TEST(NtfsAttributeList, ExtentsInExtensionRecordsReadThroughTheList) {
    REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfscat", "istat");
    TempDir dir;
    const std::string image = dir.file("vol.img");
    ASSERT_TRUE(make_volume(image, 32, "-c 4096"));
    {
        FuseMount m(image, dir.file("mnt"));
        ASSERT_TRUE(m.ok());
        // Two files grown in turn, each cluster on the disk before the next.
        const RunResult r = run("python3 -c \"import os\na=os.open('" + m.path("a.bin") +
                                "',os.O_WRONLY|os.O_CREAT)\nb=os.open('" + m.path("b.bin") +
                                "',os.O_WRONLY|os.O_CREAT)\nfor i in range(700):\n"
                                " os.write(a,os.urandom(4096)); os.fsync(a)\n"
                                " os.write(b,os.urandom(4096)); os.fsync(b)\n\"");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    Volume vol(image);
    ASSERT_TRUE(vol.ok());
    ntfs_volume* v = vol.get();
    for (const char* name : {"a.bin", "b.bin"}) {
        SCOPED_TRACE(name);
        const int64_t ref = lookup_path(v, name);
        ASSERT_GE(ref, 0);
        ntfs_record* base = ntfs_record_get(v, ntfs_ref_lo(uint64_t(ref)), 0);
        ASSERT_NE(base, nullptr);
        ASSERT_NE(ntfs_attr_find(base, kNTFSAttrAttributeList, nullptr, 0, 0, nullptr), nullptr);
        // The last cluster's extent lives in an extension record.
        ntfs_record* holder = nullptr;
        // The 700 clusters are numbered 0 to 699, so this asks for the extent that ends the file.
        // A holder other than base shows that the search went through the attribute list into
        // another record.
        const uint8_t* last = ntfs_attr_find(base, kNTFSAttrData, nullptr, 0, 699, &holder);
        ASSERT_NE(last, nullptr);
        EXPECT_NE(holder, base);
        EXPECT_GT(ntfs_attr_first_vcn(last), 0u);
        EXPECT_EQ(ntfs_attr_last_vcn(last), 699u);
        ntfs_record_release(base);
        std::string ours;
        ASSERT_TRUE(read_stream(v, uint64_t(ref), "", &ours)) << v->last_error;
        EXPECT_TRUE(ours == ntfscat(image, name).out);
    }
}

// ntfsls's names and inodes of a folder.
std::map<std::string, uint64_t> ntfsls(const std::string& image, const std::string& path) {
    std::map<std::string, uint64_t> m;
    for (const std::string& line : lines(run("ntfsls -i -p " + quote(path) + " " + quote(image), false).out)) {
        const size_t at = line.find_first_not_of(' ');
        const size_t space = line.find(' ', at);
        // Blank lines and the folder's own entry are dropped. The inode ends at the first space
        // after it, so names with spaces stay whole.
        if (at == std::string::npos || space == std::string::npos || line.substr(space + 1) == ".") continue;
        m[line.substr(space + 1)] = std::stoull(line.substr(at, space - at));
    }
    return m;
}

// Callback for ntfs_index_walk that fills the map behind data; returning 0 lets the walk go on. In
// a $FILE_NAME key byte 64 is the name length in UTF-16 units, byte 65 the namespace, and the name
// starts at byte 66.
int collect(void* data, uint64_t ref, const uint8_t* key, uint32_t) {
    auto* names = static_cast<std::map<std::string, uint64_t>*>(data);
    if (key[65] == 2) return 0;  // DOS name
    uint16_t units[255];
    std::memcpy(units, key + 66, 2u * key[64]);
    char utf8[1024];
    utf16_to_utf8(units, key[64], utf8, sizeof utf8, 1);
    (*names)[utf8] = ref & 0xFFFFFFFFFFFFull;
    return 0;
}

TEST(NtfsIndex, LookupsAndWalksAgreeWithNtfslsAndSurviveACycle) {
    REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfsls", "istat");
    TempDir dir;
    const std::string image = dir.file("vol.img");
    ASSERT_TRUE(make_volume(image, 16, "-c 4096"));
    {
        FuseMount m(image, dir.file("mnt"));
        ASSERT_TRUE(m.ok());
        std::filesystem::create_directories(m.path("many"));
        // 7919 and 1000 share no factor, so the 300 numbers are distinct, and they come in
        // scattered order: 0, 919, 838.
        for (int i = 0; i < 300; ++i) write_file(m.path("many/Entry " + std::to_string(i * 7919 % 1000)), "x");
        write_file(m.path("many/\xC3\x84rger.txt"), "umlaut");
        write_file(m.path("many/LONG NAME WITH A DOS ALIAS.TEXT"), "alias");
    }
    Volume vol(image);
    ASSERT_TRUE(vol.ok());
    ntfs_volume* v = vol.get();
    const std::map<std::string, uint64_t> judged = ntfsls(image, "/many");
    // 300 entries, the umlaut file and the long name. Without this count, an empty ntfsls listing
    // would leave the lookup loop below with nothing to check.
    ASSERT_EQ(judged.size(), 302u);
    const int64_t many = lookup_path(v, "many");
    ASSERT_GE(many, 0);
    std::map<std::string, uint64_t> walked;
    ASSERT_EQ(ntfs_index_walk(v, uint64_t(many), collect, &walked), 0);
    EXPECT_EQ(walked, judged);
    for (const auto& [name, inode] : judged) {
        const int64_t ref = ntfs_dir_lookup(v, ntfs_ref_lo(uint64_t(many)), ntfs_ref_hi(uint64_t(many)), name.c_str());
        EXPECT_EQ(ref & 0xFFFFFFFFFFFF, int64_t(inode)) << name;
    }
    const struct {
        const char* path;
        const char* same_as;
    } folded[] = {
        {"MANY/ENTRY 7", "many/Entry 7"},
        {"many/\xC3\xA4RGER.TXT", "many/\xC3\x84rger.txt"},
        {"Many/long name with a dos alias.text", "many/LONG NAME WITH A DOS ALIAS.TEXT"},
    };
    for (const auto& f : folded) EXPECT_EQ(lookup_path(v, f.path), lookup_path(v, f.same_as)) << f.path;
    EXPECT_EQ(lookup_path(v, "many/Entry 1000"), -1);
    // A name that is not there gives -1 with no error set, which tells it from a failed read.
    EXPECT_EQ(v->last_error, 0);
    EXPECT_EQ(lookup_path(v, "many/Entry 7/x"), -1);

    // Damage: the last entry of the first index block points back at the block.
    const uint64_t block = first_lcn(image, uint64_t(many) & 0xFFFFFFFFFFFFull, "$INDEX_ALLOCATION") * 4096;
    std::string b = peek(image, block, 4096);
    ASSERT_EQ(b.substr(0, 4), "INDX");
    // The update sequence is taken out before the edit and put back by protect before the write;
    // otherwise the block would fail its fixup check and the cycle would never be reached.
    unprotect(b);
    // Offsets in the node header count from the header itself, at byte 24 of the block; the first
    // entry's offset is its first field and the used size its second.
    uint32_t at = 24 + get32(b, 24), used = get32(b, 28);
    while (!(uint8_t(b[at + 12]) & 2)) at += get16(b, at + 8);
    ASSERT_EQ(get16(b, at + 8), 16) << "the first block is not a leaf";
    // A leaf's end entry is a bare 16-byte header. Eight bytes more make room for a child block
    // number, flag value 1 announces it, and the number 0 is this very block. The node's used size
    // has to grow by the same 8.
    put16(b, at + 8, 24);
    b[at + 12] = char(uint8_t(b[at + 12]) | 1);
    put64(b, at + 16, 0);
    put32(b, 28, used + 8);
    protect(b);
    patch(image, block, b.data(), b.size());
    Volume damaged(image);
    ASSERT_TRUE(damaged.ok());
    const int64_t d = lookup_path(damaged.get(), "many");
    ASSERT_GE(d, 0);
    std::map<std::string, uint64_t> partial;
    EXPECT_EQ(ntfs_index_walk(damaged.get(), uint64_t(d), collect, &partial), -1);
    EXPECT_EQ(damaged.error(), kNTFSErrorCorrupt);
    int refused = 0;
    // A name with ~ appended is in no entry, so every lookup gives -1. Only those that descend
    // past the damaged block's last entry meet the cycle; the others are plain misses, so the
    // count need only exceed zero.
    for (const auto& [name, inode] : judged) {
        const int64_t ref = ntfs_dir_lookup(damaged.get(), ntfs_ref_lo(uint64_t(d)), ntfs_ref_hi(uint64_t(d)),
                                            (name + "~").c_str());
        EXPECT_EQ(ref, -1);
        refused += damaged.error() == kNTFSErrorCorrupt;
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
