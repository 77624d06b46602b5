// Files and directories: written, grown, shrunk and emptied through the
// engine, judged by mtype and fsck.fat.
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "FatFixture.h"
#include "libfat/fat_file.h"
#include "libfat/fatbuf.h"

using namespace fattest;

namespace {

// Runs the file and directory engine on real FAT images and lets independent tools judge the
// outcome. For every kind of volume SetUp makes an image with mkfs.fat, fills it with mtools and
// opens it through the block cache. A test changes files through the engine and closes them, then
// calls expect_clean, which closes the volume, runs fsck.fat and opens it again, and only then
// compares contents with mtype. Because that step replaces the volume, no fat_file or fat_dir
// pointer may be kept across it.
struct Kind {
    const char* name;
    const char* mkfs;
    uint32_t size_mib;
};

// Image size and cluster size together put each volume in the range of its FAT type. 16 MiB in 1
// KiB clusters gives at most 16384 clusters, within FAT16, while 300 MiB in 4 KiB clusters gives
// about 76800, enough for FAT32.
const Kind kKinds[] = {
    {"fat12", "-F 12 -s 1", 2},
    {"fat16", "-F 16 -s 2", 16},
    {"fat32", "-F 32 -s 1", 40},
    {"fat32_4k", "-F 32 -S 4096 -s 1", 300},
};

// Letters in steps of seven, repeating every 26 bytes; seed 1 starts with "bip". The period does
// not divide a cluster, so neighbouring clusters differ and a swapped pair shows up. The same seed
// gives the same start at any length, so a shortened file can be compared with a shorter pattern.
std::string pattern(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + seed) % 26);
    return s;
}

class FatFiles : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // The check comes before any image is made. TearDown still runs after a skip, when no
        // volume is open.
        if (!have_tool("mkfs.fat") || !have_tool("mcopy") || !have_tool("mtype") || !have_tool("fsck.fat"))
            GTEST_SKIP() << "dosfstools or mtools are not installed";
        image_ = dir_.file("vol.img");
        const Kind& k = GetParam();
        ASSERT_EQ(run("truncate -s " + std::to_string(uint64_t(k.size_mib) << 20) + " " + quote(image_)).status, 0);
        // The label FILES becomes an entry in the root directory, which NamesAreExactShortNames
        // later tries to open as a file.
        ASSERT_EQ(run("mkfs.fat " + std::string(k.mkfs) + " -n FILES " + quote(image_)).status, 0);
        // Each stream is a temporary that ends with its statement, so the contents are on disk
        // before mcopy reads them. This file is 13 bytes long, the offset at which a later test
        // appends.
        std::ofstream(dir_.file("hello.txt")) << "hello, world\n";
        std::ofstream(dir_.file("big.bin")) << pattern(20000, 1);
        std::ofstream(dir_.file("empty.txt"));
        ASSERT_EQ(run("mmd -i " + quote(image_) + " ::/DIR ::/DIR/SUB").status, 0);
        ASSERT_EQ(run("mcopy -i " + quote(image_) + " " + quote(dir_.file("hello.txt")) + " ::/HELLO.TXT").status, 0);
        ASSERT_EQ(run("mcopy -i " + quote(image_) + " " + quote(dir_.file("big.bin")) + " ::/DIR/SUB/BIG.BIN").status, 0);
        ASSERT_EQ(run("mcopy -i " + quote(image_) + " " + quote(dir_.file("empty.txt")) + " ::/DIR/EMPTY.TXT").status, 0);
        open();
    }
    void TearDown() override { close(); }

    // The volume works on top of the disk, so the disk is opened first; it spans the whole image
    // from offset 0 and is writable.
    void open() {
        disk_ = std::make_unique<Disk>(image_);
        v_ = fat_fs_open(disk_->get(), 0, file_size(image_), "w");
        ASSERT_NE(v_, nullptr);
    }
    // Releases in the reverse order of open, the volume before the disk beneath it. It may be
    // called with nothing open, as after a skip or when a test has freed the volume itself.
    void close() {
        if (v_) fat_fs_close(v_);
        v_ = nullptr;
        disk_.reset();
    }
    // Reads the image file from outside the engine, so the tests call it after expect_clean has
    // closed the volume once.
    std::string mtype(const std::string& path) { return run("mtype -i " + quote(image_) + " ::" + path).out; }
    // Closes the volume so that fsck.fat sees the finished image, and opens it again for the rest
    // of the test. With -n the tool only reports and repairs nothing. Its text is searched as well
    // as its status, so a report of differing or wrong data fails the test even when the status is
    // 0.
    void expect_clean() {
        close();
        const RunResult r = run("fsck.fat -n " + quote(image_));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("differ"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("wrong"), std::string::npos) << r.out;
        open();
    }
    // Counts clusters by walking the FAT itself, not by trusting the file size. An empty file has
    // first cluster 0 and counts as 0; values from FAT_BAD up end the walk, and the cap of 100000
    // stops it on a looping chain.
    uint32_t chain_length(fat_file* f) {
        uint32_t n = 0;
        for (uint32_t c = f->entry.first_cluster; c >= 2 && c < FAT_BAD && n < 100000; ++n)
            c = fatbuf_get_locked(v_->fat, c);
        return n;
    }

    TempDir dir_;
    std::string image_;
    std::unique_ptr<Disk> disk_;
    fat_volume* v_ = nullptr;
};

TEST_P(FatFiles, ReadsWhatMtoolsWrote) {
    fat_file* f = fat_file_open(v_, "DIR/SUB/BIG.BIN", "r");
    ASSERT_NE(f, nullptr);
    std::string got(20000, 0);
    // Asks for more than the buffer holds: the read must stop at the end of the file, 20000 bytes
    // in.
    EXPECT_EQ(fat_file_read(f, 0, got.data(), 30000), 20000);
    EXPECT_EQ(got, pattern(20000, 1));
    EXPECT_EQ(fat_file_read(f, 20000 - 10, got.data(), 100), 10);
    EXPECT_EQ(fat_file_read(f, 20000, got.data(), 100), 0);
    EXPECT_EQ(fat_file_close(f), 0);
}

TEST_P(FatFiles, WriteGrowShrinkAndEmptyReadBackWithMtype) {
    const uint32_t csize = fat_fs_cluster_size(v_);
    // Overwrite inside, then grow past the end.
    fat_file* f = fat_file_open(v_, "HELLO.TXT", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fat_file_write(f, 0, "HELLO", 5), 5);
    // With the 13 bytes already there the file becomes 3 clusters and 30 bytes long, so four
    // clusters on every kind of volume.
    const std::string tail = pattern(3 * csize + 17, 3);
    ASSERT_EQ(fat_file_write(f, 13, tail.data(), uint32_t(tail.size())), int32_t(tail.size()));
    EXPECT_EQ(fat_file_size(f), 13 + tail.size());
    EXPECT_EQ(chain_length(f), (13 + tail.size() + csize - 1) / csize);
    ASSERT_EQ(fat_file_close(f), 0);
    expect_clean();
    EXPECT_EQ(mtype("/HELLO.TXT"), "HELLO, world\n" + tail);

    // Shrink.
    f = fat_file_open(v_, "DIR/SUB/BIG.BIN", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fat_file_set_size(f, 100), 0);
    EXPECT_EQ(chain_length(f), 1u);
    ASSERT_EQ(fat_file_close(f), 0);
    expect_clean();
    EXPECT_EQ(mtype("/DIR/SUB/BIG.BIN"), pattern(100, 1));

    // Empty, then grow the emptied file and the empty one; grown bytes are zero.
    f = fat_file_open(v_, "DIR/SUB/BIG.BIN", "w");
    ASSERT_EQ(fat_file_set_size(f, 0), 0);
    // An emptied file owns no cluster at all; fsck.fat then confirms that the old chain was really
    // given back.
    EXPECT_EQ(f->entry.first_cluster, 0u);
    ASSERT_EQ(fat_file_close(f), 0);
    expect_clean();
    EXPECT_EQ(mtype("/DIR/SUB/BIG.BIN"), "");

    f = fat_file_open(v_, "DIR/EMPTY.TXT", "w");
    ASSERT_NE(f, nullptr);
    // Starts 10 bytes into an empty file, so the engine must allocate a first cluster and fill the
    // gap with zeros. The size becomes 13.
    ASSERT_EQ(fat_file_write(f, 10, "abc", 3), 3);
    EXPECT_NE(f->entry.first_cluster, 0u);
    ASSERT_EQ(fat_file_close(f), 0);
    f = fat_file_open(v_, "DIR/SUB/BIG.BIN", "w");
    // Three clusters for a file that had none. Clusters freed earlier held pattern letters, so a
    // reused one that was not cleared would show in the comparison.
    ASSERT_EQ(fat_file_set_size(f, 2 * csize + 1), 0);
    ASSERT_EQ(fat_file_close(f), 0);
    expect_clean();
    EXPECT_EQ(mtype("/DIR/EMPTY.TXT"), std::string(10, '\0') + "abc");
    EXPECT_EQ(mtype("/DIR/SUB/BIG.BIN"), std::string(2 * csize + 1, '\0'));
    // Another tool confirms the sizes from the directory entries, where it is available.
    if (testkit::require_judge("fls", "fat-engine.txt")) {
        const auto sizes = fls_sizes(image_);
        EXPECT_EQ(sizes.at("HELLO.TXT"), 13 + tail.size());
        EXPECT_EQ(sizes.at("DIR/EMPTY.TXT"), 13u);
        EXPECT_EQ(sizes.at("DIR/SUB/BIG.BIN"), 2u * csize + 1);
    }
}

TEST_P(FatFiles, OneBytePastAClusterMultipleAddsOneCluster) {
    const uint32_t csize = fat_fs_cluster_size(v_);
    fat_file* f = fat_file_open(v_, "HELLO.TXT", "w");
    // Grows 13 bytes to exactly one full cluster, which must not allocate a second one in advance.
    ASSERT_EQ(fat_file_set_size(f, csize), 0);
    EXPECT_EQ(chain_length(f), 1u);
    ASSERT_EQ(fat_file_write(f, csize, "x", 1), 1);
    EXPECT_EQ(chain_length(f), 2u);
    EXPECT_EQ(fat_file_size(f), csize + 1u);
    ASSERT_EQ(fat_file_close(f), 0);
    expect_clean();
}

TEST_P(FatFiles, NamesAreExactShortNames) {
    // The entry is stored as HELLO.TXT, and the lookup does not fold case.
    EXPECT_EQ(fat_file_open(v_, "hello.txt", "r"), nullptr);
    {
        LogCapture log;
        EXPECT_EQ(fat_file_open(v_, "LONGERNAME.TXT", "r"), nullptr);
        EXPECT_EQ(log.last(), "FAT error: long names unsupported!");
        EXPECT_EQ(fat_last_error(), FAT_ERROR_INVALID);
        // Without this the second check could pass on the message left by the first name. Here the
        // extension is too long, before it was the base name.
        log.lines.clear();
        EXPECT_EQ(fat_file_open(v_, "HELLO.TEXT", "r"), nullptr);
        EXPECT_EQ(log.last(), "FAT error: long names unsupported!");
    }
    EXPECT_EQ(fat_file_open(v_, "DIR", "r"), nullptr);      // a directory
    EXPECT_EQ(fat_file_open(v_, "FILES", "r"), nullptr);    // the label entry
    EXPECT_EQ(fat_file_open(v_, "NOPE/HELLO.TXT", "r"), nullptr);
    // A file in the middle of a path cannot be walked through, and below a file cannot be opened
    // as a directory.
    EXPECT_EQ(fat_file_open(v_, "HELLO.TXT/X", "r"), nullptr);
    EXPECT_EQ(fat_dir_open(v_, "DIR/EMPTY.TXT", nullptr), nullptr);
    // A leading slash and doubled slashes are skipped.
    fat_file* f = fat_file_open(v_, "/DIR//SUB/BIG.BIN", "r");
    EXPECT_NE(f, nullptr);
    fat_file_close(f);
}

TEST_P(FatFiles, OpenObjectsAreSharedByEntry) {
    fat_file* a = fat_file_open(v_, "HELLO.TXT", "r");
    fat_file* b = fat_file_open(v_, "HELLO.TXT", "w");
    ASSERT_NE(a, nullptr);
    // Both opens return one object with two references, even though the modes differ, so every
    // open needs its own close.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refs, 2u);
    // Two empty files (both first cluster 0) are different objects.
    fat_file* e = fat_file_open(v_, "DIR/EMPTY.TXT", "w");
    fat_file* z = fat_file_open(v_, "DIR/SUB/BIG.BIN", "w");
    ASSERT_EQ(fat_file_set_size(z, 0), 0);
    // The file was emptied while open and must still be found as the same object, so its identity
    // cannot hang on the first cluster.
    fat_file* z2 = fat_file_open(v_, "DIR/SUB/BIG.BIN", "w");
    EXPECT_NE(e, z);
    EXPECT_EQ(z, z2);
    EXPECT_EQ(fat_file_close(z2), 0);
    EXPECT_EQ(z->refs, 1u);
    EXPECT_EQ(fat_file_close(z), 0);
    EXPECT_EQ(fat_file_close(e), 0);
    EXPECT_EQ(fat_file_close(b), 0);
    EXPECT_EQ(a->refs, 1u);
    EXPECT_EQ(fat_file_close(a), 0);
}

TEST_P(FatFiles, KeepTimesModeAndReadOnlyMode) {
    fat_file* f = fat_file_open(v_, "HELLO.TXT", "w-");
    ASSERT_NE(f, nullptr);
    const fat_dirent before = f->entry;
    // Clears the archive bit in memory, so that the write would give itself away by setting it
    // again.
    f->entry.attributes &= uint8_t(~FAT_ATTR_ARCHIVE);
    ASSERT_EQ(fat_file_write(f, 0, "J", 1), 1);
    EXPECT_EQ(f->entry.modify_time, before.modify_time);
    EXPECT_EQ(f->entry.modify_date, before.modify_date);
    EXPECT_FALSE(f->entry.attributes & FAT_ATTR_ARCHIVE);
    ASSERT_EQ(fat_file_close(f), 0);

    f = fat_file_open(v_, "HELLO.TXT", "w");
    // A zero date makes the update visible even if the write falls in the same time step as the
    // creation of the file.
    f->entry.modify_date = 0;
    ASSERT_EQ(fat_file_write(f, 0, "K", 1), 1);
    EXPECT_NE(f->entry.modify_date, 0);
    EXPECT_TRUE(f->entry.attributes & FAT_ATTR_ARCHIVE);
    ASSERT_EQ(fat_file_close(f), 0);

    f = fat_file_open(v_, "HELLO.TXT", "r");
    // A read-only handle refuses both writing and resizing. The final mtype shows the K of the
    // previous step, so no L has slipped through.
    EXPECT_EQ(fat_file_write(f, 0, "L", 1), -1);
    EXPECT_EQ(fat_file_set_size(f, 1), -1);
    ASSERT_EQ(fat_file_close(f), 0);
    expect_clean();
    EXPECT_EQ(mtype("/HELLO.TXT"), "Kello, world\n");
}

TEST_P(FatFiles, DirectoryEntriesKeepTheirRawNames) {
    // Rewriting the "." and ".." entries of a directory keeps their names.
    fat_dir* d = fat_dir_open(v_, "DIR/SUB", nullptr);
    ASSERT_NE(d, nullptr);
    fat_dirent dot, dotdot;
    ASSERT_EQ(fat_dir_read_entry(d, 0, &dot), 0);
    ASSERT_EQ(fat_dir_read_entry(d, 1, &dotdot), 0);
    EXPECT_STREQ(dot.raw_name, ".          ");
    EXPECT_STREQ(dotdot.raw_name, "..         ");
    uint8_t raw[32];
    // Entries are 32 bytes long, so offset 32 is entry 1, the ".." entry. The slot is read first
    // and the parsed fields are laid over its raw bytes before it is written back.
    ASSERT_EQ(fat_file_read(fat_dir_file(d), 32, raw, 32), 32);
    fat_dirent_to_disk(v_, &dotdot, raw);
    ASSERT_EQ(fat_file_write(fat_dir_file(d), 32, raw, 32), 32);
    fat_dirent big;
    ASSERT_EQ(fat_dir_lookup(d, "BIG.BIN", &big), 0);
    EXPECT_EQ(big.size, 20000u);
    EXPECT_STREQ(big.name, "BIG.BIN");
    // The size stays what it was, so the entry is rewritten with an unchanged value and fsck.fat
    // must still find it matching the chain.
    big.size = 20000;
    ASSERT_EQ(fat_dir_write_entry(d, "BIG.BIN", &big), 0);
    fat_dir_close(d);
    expect_clean();
}

TEST_P(FatFiles, LoopingAndDamagedChainsAreErrors) {
    fat_file* f = fat_file_open(v_, "DIR/SUB/BIG.BIN", "r");
    ASSERT_NE(f, nullptr);
    std::vector<uint32_t> chain;
    for (uint32_t c = f->entry.first_cluster; c >= 2 && c < FAT_BAD; c = fatbuf_get_locked(v_->fat, c))
        chain.push_back(c);
    // With three clusters or more, the first, second and last are distinct, which the damage cases
    // below rely on. 20000 bytes take 5 clusters even at 4 KiB each.
    ASSERT_GE(chain.size(), 3u);
    // Open files are shared, so a handle left open could be returned again instead of the damaged
    // chain being walked afresh.
    fat_file_close(f);
    fat_dir* d = fat_dir_open(v_, "DIR", nullptr);
    ASSERT_NE(d, nullptr);
    const uint32_t dir_cluster = fat_dir_file(d)->entry.first_cluster;
    fat_dir_close(d);

    struct Damage { const char* what; uint32_t cluster; uint32_t value; const char* path; bool dir; };
    const Damage cases[] = {
        {"self loop", chain[0], chain[0], "DIR/SUB/BIG.BIN", false},
        {"loop back to the start", chain.back(), chain[0], "DIR/SUB/BIG.BIN", false},
        {"loop inside", chain.back(), chain[1], "DIR/SUB/BIG.BIN", false},
        {"free entry inside", chain[1], 0, "DIR/SUB/BIG.BIN", false},
        {"directory self loop", dir_cluster, dir_cluster, "DIR", true},
    };
    for (const Damage& c : cases) {
        // The old value is put back at the end of each round, so every case starts from an intact
        // FAT with just one bad entry.
        const uint32_t saved = fatbuf_get_locked(v_->fat, c.cluster);
        ASSERT_EQ(fatbuf_set_locked(v_->fat, c.cluster, c.value), 0) << c.what;
        if (c.dir) {
            EXPECT_EQ(fat_dir_open(v_, c.path, nullptr), nullptr) << c.what;
            // A damaged directory must also stop the lookup of a file inside it, though that
            // file's own entry is intact.
            EXPECT_EQ(fat_file_open(v_, "DIR/EMPTY.TXT", "r"), nullptr) << c.what;
        } else {
            EXPECT_EQ(fat_file_open(v_, c.path, "w"), nullptr) << c.what;
        }
        EXPECT_EQ(fat_last_error(), FAT_ERROR_INCONSISTENT) << c.what;
        ASSERT_EQ(fatbuf_set_locked(v_->fat, c.cluster, saved), 0);
    }
    // Drop the damage instead of writing it back.
    fatbuf_free(v_->fat);
    // Cleared so that fat_fs_free does not meet a pointer to the freed buffer.
    v_->fat = nullptr;
    fat_fs_free(v_);
    // Makes the close in TearDown pass over the volume that is already gone.
    v_ = nullptr;
}

// Runs every test above once per kind. The kind's name ends the test name, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(MkfsKinds, FatFiles, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
