// The HFS support object and the wrap, unwrap and case-conversion operations
// on HFS+ volumes made by `qvdrive run 'format ...'` on GUID and Apple
// images and filled through the engine; queues committed through `qvdrive
// run --commit`, judged by fsstat, fls, icat, blkls and blkid (sleuthkit,
// util-linux), hfsutils' hls on the wrapper, and the engine's own check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "libhfs/btree/btiter.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_open.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/support/FATSupportTestSupport.h"
#include "shared/operations/PartMakeCaseInsensOperation.h"
#include "shared/support/HFSPartitionSupportClass.h"

using namespace gpttest;

namespace {

// GTEST_SKIP returns from the function it stands in, so the macro belongs in the TEST body itself;
// inside a helper the test would run on without its tools. The do/while makes it a single
// statement.
#define HFS_REQUIRE_TOOLS()                                                                              \
    do {                                                                                                 \
        for (const char* t : {"fsstat", "fls", "icat", "blkls", "blkid", "sgdisk", "ifind", "python3"})    \
            if (!haveTool(t)) GTEST_SKIP() << t << " is not installed (scripts/packages/support.txt lists it)"; \
    } while (0)

// The arguments reach the shell as they stand, so callers quote paths with q() and put each
// operation in single quotes. A caller that passes no status learns of a failure from the text
// alone.
std::string qvdrive(const std::string& args, int* status = nullptr) {
    std::string out;
    const int rc = run(std::string(QVDRIVE_PATH) + " " + args, &out);
    if (status) *status = rc;
    return out;
}

// A number field of the partition `id` in `show --json`.
uint64_t partitionField(const std::string& img, int id, const std::string& field) {
    std::string out;
    run(std::string(QVDRIVE_PATH) + " show " + q(img) + " --json | python3 -c \"import json,sys; print([p['" + field +
            "'] for p in json.load(sys.stdin)['partitions'] if p['id'] == " + std::to_string(id) + "][0])\"",
        &out, false);
    // No output, as when no partition has this ID, reads as 0 instead of making stoull throw.
    return std::stoull(out.empty() ? "0" : out);
}

// Matches on the start of the type, so the partition is still found after a conversion has turned
// Apple_HFS into Apple_HFSX. Free entries are passed over, and -1 stands for no match.
int firstPartitionID(const std::string& img) {
    std::string out;
    run(std::string(QVDRIVE_PATH) + " show " + q(img) +
            " --json | python3 -c \"import json,sys; print([p['id'] for p in json.load(sys.stdin)['partitions'] "
            "if not p['free'] and p['type'].startswith('Apple_HFS')][0])\"",
        &out, false);
    return std::stoi(out.empty() ? "-1" : out);
}

// Files written into the root folder of the volume at `offset` blocks through the engine.
// A wrapper's embedded volume when `wrapped`.
void fill(const std::string& img, uint64_t offset, uint64_t size, const std::map<std::string, std::string>& files,
          bool wrapped = false) {
    // The ASSERT macros return from fill() alone; the caller goes on, and its later comparison of
    // file hashes then fails too.
    hv_fd* fd = hv_fd_create(::open(img.c_str(), O_RDWR));
    ASSERT_NE(fd, nullptr);
    cache* c = simple_cache_create(fd, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    // Offsets and sizes come in blocks of 512 bytes and the engine takes bytes: block 2048 becomes
    // byte 1048576.
    hfs_volume* v = hfs_open(c, offset * 512, offset * 512, size * 512, "w");
    ASSERT_NE(v, nullptr) << hfs_last_error();
    // The embedded volume is opened through the wrapper, which is then closed. From here v means
    // the embedded volume, so the writing loop and the final close serve both cases.
    if (wrapped) {
        hfs_volume* embedded = hfs_open_embedded(v, "w");
        ASSERT_NE(embedded, nullptr) << hfs_last_error();
        ASSERT_EQ(hfs_close(v), 0);
        v = embedded;
    }
    for (const auto& [name, bytes] : files) {
        hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 0x54455854u, 0x74747874u, 0u);
        ASSERT_NE(f, nullptr) << name;
        // Writes pieces of at most 1 MiB, each at its own offset. A file of 2621440 bytes goes out
        // as 1048576 bytes at 0, 1048576 at 1048576 and 524288 at 2097152; an empty file is
        // created without a write.
        for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
            const uint32_t n = uint32_t(std::min<size_t>(1 << 20, bytes.size() - at));
            ASSERT_EQ(hfs_write(f, 0, at, bytes.data() + at, n), int64_t(n)) << name;
        }
        ASSERT_EQ(hfs_file_close(f), 0);
    }
    // Closed from the top layer down: the volume sits on the cache and the cache on the
    // descriptor. The results are checked because the command line tools read the image next and
    // need everything on disk.
    ASSERT_EQ(hfs_close(v), 0);
    ASSERT_EQ(cache_close(c), 0);
    hv_fd_close(fd);
}

std::map<std::string, std::string> randomFiles(int count, uint32_t seed) {
    // The standard fixes the output of mt19937, so the same seed gives the same sizes and bytes on
    // every run and a failure can be repeated.
    std::mt19937 rng(seed);
    std::map<std::string, std::string> files;
    for (int k = 0; k < count; k++) {
        // The added 1 keeps a file from being empty; sizes run from 1 to 3145728 bytes.
        std::string bytes(size_t(rng() % (3 << 20)) + 1, '\0');
        for (auto& b : bytes) b = char(rng());
        files["file" + std::to_string(k) + ".bin"] = std::move(bytes);
    }
    return files;
}

// name -> inode of the root folder's regular files, as fls lists them.
std::map<std::string, std::string> listing(const std::string& img, uint64_t offset) {
    std::string out;
    run("fls -o " + std::to_string(offset) + " -f hfs " + q(img), &out, false);
    std::map<std::string, std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // A line such as "r/r 25:<tab>file0.bin" gives the name "file0.bin" and the inode "25".
        // Folders are listed as d/d and drop out here. The inode stays text because it goes
        // straight back to icat.
        if (line.rfind("r/r ", 0) != 0) continue;
        const size_t colon = line.find(':'), tab = line.find('\t');
        if (colon == std::string::npos || tab == std::string::npos) continue;
        names[line.substr(tab + 1)] = line.substr(4, colon - 4);
    }
    return names;
}

// name -> sha256 of the files icat reads (the volume's own files left out).
std::map<std::string, std::string> hashes(const std::string& img, uint64_t offset) {
    std::map<std::string, std::string> out;
    for (const auto& [name, inode] : listing(img, offset)) {
        if (name.rfind("$", 0) == 0 || name.rfind(".journal", 0) == 0) continue;
        std::string sum;
        run("icat -o " + std::to_string(offset) + " -f hfs " + q(img) + " " + inode + " | sha256sum", &sum, false);
        // sha256sum prints 64 hex digits and then a file mark; keeping just the digits makes the
        // result comparable with expectedHashes().
        out[name] = sum.substr(0, 64);
    }
    return out;
}

// The wanted contents pass through the same sha256sum as the files icat reads, so both maps hold
// sums of one form and can be compared whole.
std::map<std::string, std::string> expectedHashes(const std::map<std::string, std::string>& files) {
    gpttest::TempDir d;
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : files) {
        // The stream is a temporary that is destroyed at the end of the statement, which flushes
        // and closes the file before sha256sum reads it. The next file truncates it, so no bytes
        // of a longer one stay behind.
        std::ofstream(d.path("f"), std::ios::binary | std::ios::trunc) << bytes;
        std::string sum;
        run("sha256sum < " + q(d.path("f")), &sum, false);
        out[name] = sum.substr(0, 64);
    }
    return out;
}

// fsstat and the engine's check pass, every file reads back, blkid names it.
void judge(const std::string& img, uint64_t offset, const std::map<std::string, std::string>& want,
           const std::string& label, const char* type, const std::string& step) {
    // The step name is added to every failure below, which tells apart the many calls made on one
    // image. The checks are EXPECTs, so one failing tool does not hide what the others say.
    SCOPED_TRACE(step);
    std::string out;
    EXPECT_EQ(run("fsstat -o " + std::to_string(offset) + " -f hfs " + q(img), &out), 0) << out;
    int rc = 0;
    out = qvdrive("hfs check " + q(img) + " --offset " + std::to_string(offset), &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("\"consistent\": true"), std::string::npos) << out;
    // Comparing whole maps catches a missing or an extra file as well as changed contents.
    EXPECT_EQ(hashes(img, offset), want);
    // blkid takes its offset in bytes, while the sleuthkit tools take it in sectors. The newline
    // in the searched text ends the value, so a longer label starting with the same letters does
    // not match.
    run("blkid -p -O " + std::to_string(offset * 512) + " -o export " + q(img), &out, false);
    EXPECT_NE(out.find("LABEL=" + label + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("TYPE=") + type + "\n"), std::string::npos) << out;
}

// Takes one or more operations, each already in its own single quotes, and commits them as one
// queue. A failed ASSERT leaves this function but not the caller.
void commit(const std::string& img, const std::string& ops) {
    SCOPED_TRACE(ops);
    int rc = 0;
    const std::string out = qvdrive("run " + q(img) + " --commit " + ops, &rc);
    ASSERT_EQ(rc, 0) << ops << "\n" << out;
}

// The walk of every edit, on one image. Apple maps number their entries
// again when a free entry comes or goes, so the partition is looked up anew
// after every commit.
void walkEdits(const std::string& img) {
    int id = firstPartitionID(img);
    const uint64_t size0 = partitionField(img, id, "size");
    commit(img, "'format " + std::to_string(id) + " hfs+ Alpha journaled'");
    uint64_t base = partitionField(img, id, "base");
    // The seed is the base block, so partitions starting at different blocks get different files.
    // Twelve files of at most 3 MiB take 36 MiB or less, which still fits once the 100 MiB
    // partition has been shrunk.
    const auto files = randomFiles(12, uint32_t(base));
    fill(img, base, size0, files);
    const auto want = expectedHashes(files);
    judge(img, base, want, "Alpha", "hfsplus", "filled");
    std::string i = std::to_string(id);
    // Refreshes the number and its text together: partitionField() takes the one and the queued
    // commands are built from the other, so a stale half would address a different entry.
    auto again = [&] {
        id = firstPartitionID(img);
        i = std::to_string(id);
    };

    commit(img, "'resize " + i + " " + std::to_string(size0 + 40000) + "'");
    again();
    // Growth may fall short of the 40000 blocks asked for by up to 1000, but the shrink below has
    // to reach the requested size or less.
    EXPECT_GE(partitionField(img, id, "size"), size0 + 39000);
    judge(img, base, want, "Alpha", "hfsplus", "grown");
    commit(img, "'resize " + i + " " + std::to_string(size0 - 30000) + "'");
    again();
    EXPECT_LE(partitionField(img, id, "size"), size0 - 30000);
    judge(img, base, want, "Alpha", "hfsplus", "shrunk");

    // 300000 blocks is more than the length of the shrunken partition, so the old and the new
    // place do not overlap. The rename travels in the same queue and names the partition by the ID
    // it had before the move.
    const uint64_t to = base + 300000;
    commit(img, "'move " + i + " " + std::to_string(to) + "' 'rename " + i + " Beta'");
    again();
    base = partitionField(img, id, "base");
    EXPECT_EQ(base, to);
    judge(img, base, want, "Beta", "hfsplus", "moved and renamed");

    // Wrapped, the HFS+ volume keeps its place and the wrapper lies in front.
    commit(img, "'wrap " + i + "'");
    again();
    const uint64_t wrapperBase = partitionField(img, id, "base");
    // The partition now starts at the wrapper, ahead of the HFS+ volume. base deliberately keeps
    // the old value, so the judging below reads the embedded volume directly at its unchanged
    // place.
    EXPECT_LT(wrapperBase, base);
    judge(img, base, want, "Beta", "hfsplus", "wrapped");
    std::string out;
    EXPECT_EQ(run("blkid -p -O " + std::to_string(wrapperBase * 512) + " -o value -s TYPE " + q(img), &out, false), 0);
    // Searching for "hfs" accepts both answers blkid can give here, hfs for the wrapper itself or
    // hfsplus for the volume found through it.
    EXPECT_NE(out.find("hfs"), std::string::npos) << out;
    commit(img, "'unwrap " + i + "'");
    again();
    // Unwrapping has to give back exactly the start the partition had before it was wrapped.
    EXPECT_EQ(partitionField(img, id, "base"), base);
    judge(img, base, want, "Beta", "hfsplus", "unwrapped");

    commit(img, "'casesens " + i + "' 'rename " + i + " Gamma'");
    again();
    judge(img, base, want, "Gamma", "hfsplus", "case-sensitive");
    // blkid is expected to say hfsplus for both kinds of volume, so the word HFSX in fsstat's text
    // is what tells them apart: present now, gone after the conversion back.
    run("fsstat -o " + std::to_string(base) + " -f hfs " + q(img), &out, false);
    EXPECT_NE(out.find("HFSX"), std::string::npos) << out;
    commit(img, "'caseinsens " + i + "'");
    again();
    judge(img, base, want, "Gamma", "hfsplus", "case-insensitive");
    run("fsstat -o " + std::to_string(base) + " -f hfs " + q(img), &out, false);
    EXPECT_EQ(out.find("HFSX"), std::string::npos) << out;
}

}  // namespace

// The walk needs a roomy disk. An image of 640 MiB has 1310720 blocks; the partition from block
// 2048, shrunk to about 174800 blocks and moved on by 300000, ends near block 476848.
TEST(HFSSupport, QueuedEditsOnGUIDAndAppleImagesKeepEveryFile) {
    HFS_REQUIRE_TOOLS();
    TempDir d;
    {
        const std::string img = d.path("gpt.img");
        makeImage(img, 640ull << 20);
        // af00 is sgdisk's code for the Apple HFS/HFS+ type, which show prints with the Apple_HFS
        // prefix firstPartitionID() looks for.
        ASSERT_EQ(run("sgdisk -n1:2048:+100M -t1:af00 " + q(img)), 0);
        walkEdits(img);
    }
    {
        const std::string img = d.path("apple.img");
        makeImage(img, 640ull << 20);
        int rc = 0;
        qvdrive("newmap " + q(img) + " apple", &rc);
        ASSERT_EQ(rc, 0);
        qvdrive("add " + q(img) + " 4096 204800 Apple_HFS Alpha", &rc);
        ASSERT_EQ(rc, 0);
        walkEdits(img);
    }
}

TEST(HFSSupport, CaseInsensitiveConversionRenamesOnlyCollidingNames) {
    HFS_REQUIRE_TOOLS();
    TempDir d;
    const std::string img = d.path("x.img");
    makeImage(img, 128ull << 20);
    ASSERT_EQ(run("sgdisk -n1:2048:+60M -t1:af00 " + q(img)), 0);
    const int id = firstPartitionID(img);
    // The volume has to be HFSX at first, since names that differ only in case cannot stand side
    // by side in one folder of a case-insensitive volume.
    commit(img, "'format " + std::to_string(id) + " hfsx Cases'");
    // Old (binary) order: A, Photo.JPG, README, ReadMe, Readme.TXT, a, a 1,
    // file 9, photo.jpg, readme.txt, unique; "a 1" never differed only in case.
    const std::map<std::string, std::string> files = {
        {"README", "1"}, {"ReadMe", "2"},   {"readme.txt", "3"}, {"Readme.TXT", "4"},  {"a", "5"},       {"A", "6"},
        {"a 1", "7"},    {"photo.jpg", "8"}, {"Photo.JPG", "9"}, {"unique", "10"}, {"file 9", "11"}};
    fill(img, 2048, 122880, files);
    auto before = listing(img, 2048);
    // Makes sure that all eleven names really coexist before the conversion; otherwise the renames
    // below would prove nothing.
    for (const auto& [name, bytes] : files) EXPECT_TRUE(before.count(name)) << name;
    commit(img, "'caseinsens " + std::to_string(id) + "'");
    // The first name in binary order keeps its spelling and later ones give way: README stays and
    // ReadMe becomes "ReadMe 1"; Readme.TXT stays and readme.txt becomes "readme 1.txt". For "a"
    // the number 1 is taken by the file "a 1", so it becomes "a 2". Each file's content is its own
    // number, so a swap of two names shows up in the hashes.
    const std::map<std::string, std::string> renamed = {{"README", "1"},     {"ReadMe 1", "2"},    {"readme 1.txt", "3"},
                                                        {"Readme.TXT", "4"}, {"a 2", "5"},         {"A", "6"},
                                                        {"a 1", "7"},        {"photo 1.jpg", "8"}, {"Photo.JPG", "9"},
                                                        {"unique", "10"},    {"file 9", "11"}};
    judge(img, 2048, expectedHashes(renamed), "Cases", "hfsplus", "case-insensitive");
    // Each name has its own thread record: ifind finds every path.
    for (const auto& [name, bytes] : renamed) {
        std::string out;
        EXPECT_EQ(run("ifind -o 2048 -f hfs -n " + q("/" + name) + " " + q(img), &out), 0) << name << out;
    }
}

TEST(HFSSupport, CollidingNamesGetTheNextNumber) {
    struct Case {
        std::u16string name;
        std::u16string next;
    };
    // Names in HFS+ hold at most 255 UTF-16 units. 253 units plus " 1" make exactly 255 and pass;
    // 254 would make 256, and the empty result says that no name fits.
    const std::u16string u253(253, u'x'), u254(254, u'x');
    // A number after a space is replaced by the next one, so "file 9" gives "file 10". Digits
    // joined to the name stay and the next number is appended, so "file12" gives "file12 13". The
    // number goes before the last extension. Of ten digits just the last nine count: 234567890 + 1
    // is 234567891.
    const Case cases[] = {{u"Read Me", u"Read Me 1"},   {u"photo.jpg", u"photo 1.jpg"}, {u"photo 1.jpg", u"photo 2.jpg"},
                          {u"file 9", u"file 10"},      {u"file12", u"file12 13"},      {u"x", u"x 1"},
                          {u"a.b.c", u"a.b 1.c"},       {u"1234567890", u"1234567890 234567891"},
                          {u253, u253 + u" 1"},         {u254, u""}};
    for (const auto& c : cases) {
        const uint64_t n = PartMakeCaseInsensOperation::firstNumber(c.name);
        EXPECT_EQ(PartMakeCaseInsensOperation::renamed(c.name, n), c.next) << std::string(c.name.begin(), c.name.end());
    }
}

TEST(HFSSupport, ErrorTextIsTheNewestFourErrors) {
    // The error list lives outside the test, so it is emptied first to drop what earlier tests
    // left and again at the end to leave nothing behind.
    hfs_clear_errors();
    EXPECT_EQ(hfsErrorsString(), "None");
    // Six errors get the line numbers 11 to 16, so each entry can be recognised in the text; the
    // newest four are 16 down to 13.
    for (uint32_t code = 1; code <= 6; code++) hfs_error_at(code, 10 + code, "test.cpp", nullptr, uint64_t(code));
    const std::string text = hfsErrorsString();
    size_t at = 0;
    for (uint32_t line = 16; line >= 13; line--) {
        // Each search starts where the previous entry was found, so the entries must appear newest
        // first and not merely be present.
        const size_t found = text.find("test.cpp:" + std::to_string(line) + " ", at);
        ASSERT_NE(found, std::string::npos) << text;
        at = found;
    }
    EXPECT_EQ(text.find("test.cpp:12 "), std::string::npos) << text;
    hfs_clear_errors();
}

namespace {

// Gives text as it is and a number in decimal. A missing key, or a value of another kind, becomes
// "-", which tests can compare with to show that a property is absent.
std::string treeText(const QVPropertyArray& tree, const char* key) {
    const Value v = findPropertyValueForKeyText(tree, key);
    return v.isString() ? v.string() : v.isNumber() ? std::to_string(v.uint64Value()) : std::string("-");
}

}  // namespace

// The tree of a wrapped volume read by the support object, against blkid's
// UUID and label, fsstat's block size and the map's own extents.
TEST(HFSSupport, PropertyTreeOfAWrappedVolumeAgreesWithTheJudges) {
    HFS_REQUIRE_TOOLS();
    TempDir d;
    const std::string img = d.path("w.img");
    makeImage(img, 256ull << 20);
    ASSERT_EQ(run("sgdisk -n1:4096:+100M -t1:af00 " + q(img)), 0);
    int id = firstPartitionID(img);
    commit(img, "'format " + std::to_string(id) + " hfs+ Wrapme'");
    std::string uuid, out;
    // The UUID is read before wrapping, at byte 4096 * 512 = 2097152, and compared later with the
    // one the support object finds inside the wrapper, so it also shows that wrapping keeps it.
    run("blkid -p -O " + std::to_string(4096 * 512) + " -o value -s UUID " + q(img), &uuid, false);
    commit(img, "'wrap " + std::to_string(id) + "'");
    id = firstPartitionID(img);
    const uint64_t base = partitionField(img, id, "base");
    fattest::Session s(img);
    PartitionObjRef p = s.partition(0);
    ASSERT_TRUE(p);
    // The first reading searched the last used block in the background.
    s.waitForJobs();
    // The partition is fetched again because the object from the first reading was built before
    // the search had stored its result.
    p = s.partition(0);
    ASSERT_TRUE(p);
    auto support = PartitionSupportClass::supportObjectWithPartition(*p);
    ASSERT_TRUE(support);
    EXPECT_EQ(support->filesystemSupportClass().className(), "HFSPartitionSupportClass");
    const QVPropertyArray tree = support->filesystemSpecificProperties(nullptr).value_or(QVPropertyArray{});
    EXPECT_EQ(treeText(tree, kPropVolumeName), "Wrapme");
    std::string ours = treeText(tree, kHFSPropVolumeUUID);
    // blkid prints the UUID in lower case, so ours is lowered before the comparison; the newline
    // added there is the one that ends blkid's output.
    for (auto& ch : ours) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(ours + "\n", uuid);
    EXPECT_EQ(treeText(tree, kPropFSType), "HFS+ (Mac OS Extended)");
    EXPECT_EQ(treeText(tree, kHFSPropFSVersion), "4");
    EXPECT_EQ(treeText(tree, kHFSPropWrapped), "1");
    EXPECT_EQ(treeText(tree, kHFSPropCaseSensitive), "0");
    // The embedded volume stayed at block 4096.
    EXPECT_EQ(base + std::stoull(treeText(tree, kHFSPropWrappedOffset)), 4096u);
    EXPECT_EQ(std::stoull(treeText(tree, kHFSPropWrappedSize)), 204800u);
    run("fsstat -o 4096 -f hfs " + q(img) + " | grep -i 'block size'", &out, false);
    EXPECT_NE(out.find(treeText(tree, kPropClusterSize)), std::string::npos) << out;
    // Twelve nodes with the wrapped group, then the last used block the
    // background search stored, in the support object's tree and in the
    // tree of the partition the controller read again after the search:
    // the end of the last allocated run blkls lists before the run of
    // reserved blocks at the volume's end.
    ASSERT_EQ(tree.size(), 13u);
    EXPECT_STREQ(tree[5]->key(), kHFSPropWrappedFilesystemGroup);
    EXPECT_STREQ(tree[12]->key(), kHFSPropLastUsedBlock);
    const Value stored = s.controller->valueForKey(kHFSLastBlockKey, *p, s.device).value_or(Value());
    ASSERT_TRUE(stored.isNumber());
    EXPECT_EQ(treeText(tree, kHFSPropLastUsedBlock), std::to_string(stored.uint64Value()));
    EXPECT_EQ(treeText(p->filesystemProperties(), kHFSPropLastUsedBlock), std::to_string(stored.uint64Value()));
    run("blkls -a -l -f hfs -o 4096 " + q(img), &out, false);
    std::vector<uint64_t> allocated;
    std::istringstream lines(out);
    // Keeps the lines of the form "123|a", a block number and the mark for allocated; the header
    // lines do not start with a digit and fall out.
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 2 && std::isdigit(static_cast<unsigned char>(line[0])) &&
            line.compare(line.size() - 2, 2, "|a") == 0)
            allocated.push_back(std::stoull(line));
    std::sort(allocated.begin(), allocated.end());
    ASSERT_GE(allocated.size(), 2u) << out;
    // Walks back over the last unbroken run. With allocated blocks ending in 900, 901, 25598,
    // 25599, k stops at the entry for 25598 and the entry before it, 901, is the expected last
    // used block.
    size_t k = allocated.size() - 1;
    while (k > 0 && allocated[k - 1] + 1 == allocated[k]) k--;
    // k at 0 would mean one single run, with no earlier block to compare and an index below the
    // start of the vector.
    ASSERT_GT(k, 0u) << out;
    EXPECT_EQ(treeText(tree, kHFSPropLastUsedBlock), std::to_string(allocated[k - 1]));
    run("fsstat -o 4096 -f hfs " + q(img) + " | grep 'Block Range'", &out, false);
    // The range line ends in the highest block number, so the text after its last space is that
    // number. The last used block must lie below it.
    ASSERT_NE(out.rfind(' '), std::string::npos) << out;
    EXPECT_LT(stored.uint64Value(), std::stoull(out.substr(out.rfind(' ') + 1))) << out;
    // The limits have to enclose the present size of 204800 blocks: a minimum above it or a
    // maximum below it would rule out the volume as it stands.
    const uint64_t wrappedMin = std::stoull(treeText(tree, kHFSPropWrappedMinimumSize));
    const uint64_t wrappedMax = std::stoull(treeText(tree, kHFSPropWrappedMaximumSize));
    EXPECT_GT(wrappedMin, 0u);
    EXPECT_LE(wrappedMin, 204800u);
    EXPECT_GE(wrappedMax, 204800u);
    EXPECT_EQ(support->volumeName(), std::optional<std::string>("Wrapme"));
}

namespace {

// A disk whose map read waits, holding the controller's lock, until opened.
class GatedDevice : public FixedMapDevice {
public:
    GatedDevice(const std::string& path, std::shared_future<void> open, std::promise<void>* entered)
        : FixedMapDevice(path, 1 << 20, 512, "gated"), open_(std::move(open)), entered_(entered) {}
    bool isRootDevice() const override {
        // The exchange clears the pointer before signalling, so later calls skip it; a second
        // set_value on the same promise would throw. The signal comes before the wait, since the
        // test opens the gate only after it has heard that the thread is inside.
        if (entered_) std::exchange(entered_, nullptr)->set_value();
        // Once the gate is open, waiting on the shared future returns at once, so later calls do
        // not block.
        open_.wait();
        return false;
    }

private:
    std::shared_future<void> open_;
    // Points to a promise owned by the test, which must outlive the first call of isRootDevice().
    // It is mutable because that method is const and clears it.
    mutable std::promise<void>* entered_;
};

}  // namespace

// A search that could not be queued, because another thread held the
// controller's lock, leaves no marker: the next reading queues it and the
// re-read partition's tree then holds the block.
TEST(HFSSupport, LastUsedBlockSearchNotQueuedIsStartedByTheNextReading) {
    HFS_REQUIRE_TOOLS();
    TempDir d;
    const std::string img = d.path("h.img");
    makeImage(img, 96ull << 20);
    ASSERT_EQ(run("sgdisk -n1:2048:+60M -t1:af00 " + q(img)), 0);
    commit(img, "'format " + std::to_string(firstPartitionID(img)) + " hfs+ Gate'");
    const std::string other = d.path("other.img");
    makeImage(other, 1 << 20);
    fattest::Session s(img);
    ASSERT_TRUE(s.partition(0));
    // Lets the search started by the first reading finish, so that it cannot store its block in
    // the middle of the steps below.
    s.waitForJobs();
    const PartMapValue held = s.map();  // keeps the partition's map while the lock is held
    PartitionObjRef p = s.partition(0);
    ASSERT_TRUE(p);
    // Drops the block the finished search stored; with it still there, the next reading would have
    // nothing to look for.
    s.controller->flushAllCachedDetailsForDevice(s.device);
    std::promise<void> gate, entered;
    std::shared_future<void> open = gate.get_future().share();
    std::future<void> inside = entered.get_future();
    auto gated = std::make_shared<GatedDevice>(other, open, &entered);
    // The thread stops inside isRootDevice() of the gated disk and keeps the controller's lock
    // until the gate opens.
    std::thread holder([&] { s.controller->partitionMapForDevice(gated); });
    // Without this wait the reading below could come before the thread has the lock, and its
    // search would be queued after all.
    inside.wait();
    {
        auto support = PartitionSupportClass::supportObjectWithPartition(*p);
        // An EXPECT with an if, not an ASSERT: returning here would destroy a std::thread that is
        // still joinable, which ends the whole process through std::terminate.
        EXPECT_TRUE(support);
        if (support) {
            const QVPropertyArray tree = support->filesystemSpecificProperties(nullptr).value_or(QVPropertyArray{});
            EXPECT_EQ(treeText(tree, kPropVolumeName), "Gate");
            EXPECT_EQ(treeText(tree, kHFSPropLastUsedBlock), "-");
        }
    }
    // Checked before the gate opens: the refused search may not leave even an empty value behind,
    // as that would pass for a search already under way.
    EXPECT_FALSE(s.controller->valueForKey(kHFSLastBlockKey, *p, s.device).has_value());
    // The gate has to open before the join, or the thread would wait for the gate and the test for
    // the thread without end.
    gate.set_value();
    holder.join();
    auto again = PartitionSupportClass::supportObjectWithPartition(*p);
    ASSERT_TRUE(again);
    // Just a successful reading is asked for here. The search it queues runs in the background, so
    // the block is looked for after waitForJobs() in a freshly fetched partition.
    EXPECT_TRUE(again->filesystemSpecificProperties(nullptr));
    s.waitForJobs();
    p = s.partition(0);
    ASSERT_TRUE(p);
    const Value stored = s.controller->valueForKey(kHFSLastBlockKey, *p, s.device).value_or(Value());
    ASSERT_TRUE(stored.isNumber());
    EXPECT_EQ(treeText(p->filesystemProperties(), kHFSPropLastUsedBlock), std::to_string(stored.uint64Value()));
    EXPECT_EQ(s.controller->openHolderCount(), 0u);
}

// Requests the volume cannot take are refused before anything is written.
TEST(HFSSupport, RefusedRequestsLeaveTheImageAsItWas) {
    HFS_REQUIRE_TOOLS();
    struct Case {
        const char* format;  // qvdrive run format words after ID
        const char* op;      // the refused request, ID appended
    } cases[] = {
        {"hfsx Sens", "wrap"},         // an HFSX volume takes no wrapper
        {"hfs+ Plain", "unwrap"},      // nothing to unwrap
        {"hfsx Sens", "casesens"},     // already case-sensitive
        {"hfs+ Plain", "caseinsens"},  // already case-insensitive
        {"hfs+ Wrapped wrapped", "casesens"},  // the wrapper comes off first
        {"hfs Old", "wrap"},           // plain HFS is no HFS+ volume
    };
    TempDir d;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " / " + c.op);
        const std::string img = d.path("r.img");
        ::unlink(img.c_str());
        makeImage(img, 128ull << 20);
        ASSERT_EQ(run("sgdisk -n1:2048:+60M -t1:af00 " + q(img)), 0);
        int id = firstPartitionID(img);
        commit(img, "'format " + std::to_string(id) + " " + c.format + "'");
        id = firstPartitionID(img);
        // Copied after the format and before the request, so the byte comparison at the end covers
        // the refused request alone.
        ASSERT_EQ(run("cp " + q(img) + " " + q(d.path("before.img"))), 0);
        int rc = 0;
        const std::string out = qvdrive("run " + q(img) + " --commit '" + c.op + " " + std::to_string(id) + "'", &rc);
        // The status must be exactly 1, so a run that ends with some other failing status does not
        // count as a refusal.
        EXPECT_EQ(rc, 1) << out;
        EXPECT_EQ(run("cmp " + q(img) + " " + q(d.path("before.img"))), 0);
    }
}

namespace {

// Reads a big-endian number, the byte order of HFS+ on disk: 00 00 01 02 gives 258. The casts come
// before the shifts because a byte promoted to int could overflow when shifted by 24.
uint32_t be32At(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// An open volume with the cache and descriptor beneath it. Construction stops at the first step
// that fails and leaves v null, so tests check v before use. There is no destructor: close() has
// to be called, and before other tools read what was written.
struct Volume {
    hv_fd* fd = nullptr;
    cache* c = nullptr;
    hfs_volume* v = nullptr;
    Volume(const std::string& img, uint64_t offset, uint64_t size, const char* mode) {
        fd = hv_fd_create(::open(img.c_str(), mode[0] == 'w' ? O_RDWR : O_RDONLY));
        c = fd ? simple_cache_create(fd, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH) : nullptr;
        v = c ? hfs_open(c, offset * 512, offset * 512, size * 512, mode) : nullptr;
    }
    bool close() {
        const bool ok = hfs_close(v) == 0 && cache_close(c) == 0;
        hv_fd_close(fd);
        v = nullptr;
        return ok;
    }
    // A new empty folder: its thread, its record with its ID, the parent's
    // valence and the header's count.
    uint32_t folder(uint32_t parent, const char* name) {
        const uint32_t id = hfs_next_cnid(v);
        // The thread goes in first, under the new ID, so that the folder can later be found by ID
        // alone. Each failing step returns 0, which is no valid catalog ID.
        if (hfs_catalog_insert_thread(v, parent, id, name, HFSPLUS_FOLDER_THREAD) != 0) return 0;
        BTreeIterator* f = hfs_catalog_insert(v, parent, name, HFSPLUS_FOLDER_RECORD, nullptr);
        if (!f) return 0;
        uint8_t* d = const_cast<uint8_t*>(bti_data(f, nullptr));
        // The folder record holds its ID in bytes 8 to 11, high byte first: ID 18 is stored as 00
        // 00 00 12 in hex.
        for (int k = 0; k < 4; k++) d[8 + k] = uint8_t(id >> (24 - 8 * k));
        // Marked dirty before the release, while the iterator still refers to the changed record.
        bti_mark_dirty(f);
        bti_release(f);
        BTreeIterator* p = hfs_catalog_find_by_cnid(v, parent, nullptr, false);
        if (!p) return 0;
        uint8_t* pd = const_cast<uint8_t*>(bti_data(p, nullptr));
        // Bytes 4 to 7 of a folder record are its valence, the number of items directly inside it;
        // it must rise by one with the new folder or the volume check would find the counts at
        // odds.
        const uint32_t valence = be32At(pd + 4) + 1;
        for (int k = 0; k < 4; k++) pd[4 + k] = uint8_t(valence >> (24 - 8 * k));
        bti_mark_dirty(p);
        bti_release(p);
        v->folderCount++;
        return id;
    }
    // The folder record's has-count flag and count.
    std::pair<bool, uint32_t> count(uint32_t id) {
        BTreeIterator* it = hfs_catalog_find_by_cnid(v, id, nullptr, false);
        if (!it) return {false, 0xFFFFFFFF};
        uint32_t length = 0;
        const uint8_t* d = bti_data(it, &length);
        // The folder count sits in the last four bytes of the 88-byte record, and bit 0x10 of the
        // low flags byte says that it is in use. A missing or shorter record gives false and
        // 0xFFFFFFFF, which cannot be taken for a real count. Both values are copied out before
        // the iterator is released.
        std::pair<bool, uint32_t> out{length >= 88 && (d[3] & 0x10), length >= 88 ? be32At(d + 84) : 0xFFFFFFFF};
        bti_release(it);
        return out;
    }
};

}  // namespace

// Made case-sensitive, every folder counts its subfolders (the root is
// counted in none; a name of one character has the shortest key); made
// case-insensitive again, the counts are gone and every path still resolves
// through its thread record.
TEST(HFSSupport, CaseConversionsKeepFoldersAndTheirCounts) {
    HFS_REQUIRE_TOOLS();
    TempDir d;
    const std::string img = d.path("f.img");
    makeImage(img, 128ull << 20);
    ASSERT_EQ(run("sgdisk -n1:2048:+60M -t1:af00 " + q(img)), 0);
    const int id = firstPartitionID(img);
    commit(img, "'format " + std::to_string(id) + " hfs+ Folders'");
    uint32_t outer, inner, second, deep, single;
    {
        Volume v(img, 2048, 122880, "w");
        ASSERT_NE(v.v, nullptr);
        // Builds outer with Inner and second inside it, deep inside Inner and x inside second. The
        // expected subfolder counts follow from that: outer 2, Inner 1, second 1, deep and x 0.
        outer = v.folder(HFS_ROOT_FOLDER_ID, "outer");
        inner = v.folder(outer, "Inner");
        second = v.folder(outer, "second");
        deep = v.folder(inner, "deep");
        single = v.folder(second, "x");
        ASSERT_TRUE(outer && inner && second && deep && single);
        // The file lies beside deep so that the count of Inner shows files are left out: it has
        // two items but a subfolder count of 1.
        hfs_file* f = hfs_file_open(v.v, inner, "note.txt", "w", 0u, 0u, 0u);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(hfs_write(f, 0, 0, "hello", 5), 5);
        ASSERT_EQ(hfs_file_close(f), 0);
        ASSERT_TRUE(v.close());
    }
    std::string before, after;
    // The recursive listing prints inode numbers with full paths, so equality with the later
    // listings shows that the catalog IDs survive as well as the names.
    run("fls -r -p -o 2048 -f hfs " + q(img), &before, false);
    ASSERT_NE(before.find("outer/Inner/deep"), std::string::npos) << before;
    commit(img, "'casesens " + std::to_string(id) + "'");
    run("fls -r -p -o 2048 -f hfs " + q(img), &after, false);
    EXPECT_EQ(after, before);
    int rc = 0;
    std::string out = qvdrive("hfs check " + q(img) + " --offset 2048", &rc);
    EXPECT_NE(out.find("\"consistent\": true"), std::string::npos) << out;
    {
        Volume v(img, 2048, 122880, "r");
        ASSERT_NE(v.v, nullptr);
        EXPECT_EQ(v.v->signature, HFS_SIG_HFSX);
        EXPECT_EQ(v.count(outer), std::make_pair(true, 2u));
        EXPECT_EQ(v.count(inner), std::make_pair(true, 1u));
        EXPECT_EQ(v.count(second), std::make_pair(true, 1u));
        EXPECT_EQ(v.count(deep), std::make_pair(true, 0u));
        EXPECT_EQ(v.count(single), std::make_pair(true, 0u));
        EXPECT_TRUE(v.count(HFS_ROOT_FOLDER_ID).first);
        v.close();
    }
    commit(img, "'caseinsens " + std::to_string(id) + "'");
    run("fls -r -p -o 2048 -f hfs " + q(img), &after, false);
    EXPECT_EQ(after, before);
    out = qvdrive("hfs check " + q(img) + " --offset 2048", &rc);
    EXPECT_NE(out.find("\"consistent\": true"), std::string::npos) << out;
    for (const char* path : {"/outer", "/outer/Inner", "/outer/second", "/outer/Inner/deep", "/outer/Inner/note.txt"})
        EXPECT_EQ(run("ifind -o 2048 -f hfs -n " + q(path) + " " + q(img), &out), 0) << path << out;
    Volume v(img, 2048, 122880, "r");
    ASSERT_NE(v.v, nullptr);
    EXPECT_EQ(v.v->signature, HFS_SIG_HFSPLUS);
    // Both parts must be reset: the flag cleared and the count back at zero.
    EXPECT_EQ(v.count(outer), std::make_pair(false, 0u));
    v.close();
}

// Queued without a commit: the commands and warnings of each kind, the
// Apple type a conversion gives, and opposite requests cancelling each other.
TEST(HFSSupport, QueuedRequestsTheirTextsAndCancellation) {
    HFS_REQUIRE_TOOLS();
    TempDir d;
    const std::string img = d.path("a.img");
    makeImage(img, 256ull << 20);
    int rc = 0;
    qvdrive("newmap " + q(img) + " apple", &rc);
    ASSERT_EQ(rc, 0);
    qvdrive("add " + q(img) + " 4096 204800 Apple_HFS Alpha", &rc);
    ASSERT_EQ(rc, 0);
    const std::string i = std::to_string(firstPartitionID(img));
    commit(img, "'format " + i + " hfs+ Alpha'");
    struct Case {
        std::vector<std::string> ops;
        std::vector<std::string> shown;  // lines the queue prints
        bool queued;
    } cases[] = {
        {{"casesens"},
         {"Apple_HFSX", "queued: make-csens ",
          "warning: Make Case-sensitive: Case sensitive filesystems are not supported by OS X 10.2 and earlier",
          "warning: Make Case-sensitive: Some applications are not compatible with case sensitive filesystems"},
         true},
        {{"wrap"}, {"queued: wrap ", "warning: Wrap: Wrapped partitions cannot grow over 256GB in size"}, true},
        {{"casesens", "caseinsens"}, {}, false},
        {{"wrap", "unwrap"}, {}, false},
    };
    for (const auto& c : cases) {
        std::string ops;
        // Each operation becomes its own quoted word, as in " 'wrap 2' 'unwrap 2'" for ID 2, and
        // all of them enter one queue.
        for (const auto& op : c.ops) ops += " '" + op + " " + i + "'";
        SCOPED_TRACE(ops);
        // Run without --commit, so the image stays as formatted and every case starts from the
        // same volume.
        const std::string out = qvdrive("run " + q(img) + ops, &rc);
        EXPECT_EQ(rc, 0) << out;
        for (const auto& line : c.shown) EXPECT_NE(out.find(line), std::string::npos) << out;
        // A pair of opposite requests must leave no "queued:" line at all, while the run itself
        // still succeeds.
        EXPECT_EQ(out.find("queued:") != std::string::npos, c.queued) << out;
    }
    commit(img, "'casesens " + i + "'");
    // The map on disk holds the new type.
    EXPECT_NE(qvdrive("show " + q(img)).find("Apple_HFSX"), std::string::npos);
    const std::string out = qvdrive("run " + q(img) + " 'caseinsens " + i + "'", &rc);
    EXPECT_NE(out.find("warning: Make Case-insensitive: Files with names differing only in case will be renamed"),
              std::string::npos)
        << out;
    // The space after the name matters: without it the text would also match Apple_HFSX.
    EXPECT_NE(out.find("Apple_HFS "), std::string::npos) << out;
}

// A wrapped volume shrunk and grown: the embedded volume keeps its place
// while the wrapper's leading blocks allow, else the wrapper keeps its start
// and the embedded volume moves; the files read back through the wrapper.
TEST(HFSSupport, WrappedVolumeShrinksAndGrowsInsideItsPartition) {
    HFS_REQUIRE_TOOLS();
    TempDir d;
    const std::string img = d.path("w.img");
    makeImage(img, 400ull << 20);
    // The partition starts 20 MiB into the disk, so there is free space in front of it as well as
    // behind, and a wrong move to the front would show in the base.
    ASSERT_EQ(run("sgdisk -n1:40960:+100M -t1:af00 " + q(img)), 0);
    int id = firstPartitionID(img);
    commit(img, "'format " + std::to_string(id) + " hfs+ Wrapped wrapped'");
    const auto files = randomFiles(8, 7);
    // The last argument sends the files into the embedded volume; without it they would land in
    // the wrapper's own HFS catalog.
    fill(img, 40960, 204800, files, true);
    const auto want = expectedHashes(files);
    judge(img, 40960, want, "Wrapped", "hfsplus", "filled");
    // From 204800 blocks: two shrinks in a row, a growth that stays below the original size and
    // one beyond it. The smallest, 120000 blocks or about 58 MiB, still holds eight files of at
    // most 3 MiB each.
    for (uint64_t size : {150000u, 120000u, 180000u, 260000u}) {
        commit(img, "'resize " + std::to_string(id) + " " + std::to_string(size) + "'");
        id = firstPartitionID(img);
        const uint64_t base = partitionField(img, id, "base");
        EXPECT_EQ(partitionField(img, id, "size"), size);
        // The start may move up but not in front of the original one. The judging uses the
        // wrapper's start, so the tools have to find the embedded volume through the wrapper's
        // extent.
        EXPECT_GE(base, 40960u);
        judge(img, base, want, "Wrapped", "hfsplus", "resized to " + std::to_string(size));
        std::string out;
        run("fsstat -o " + std::to_string(base) + " -f hfs " + q(img), &out, false);
        EXPECT_NE(out.find("embedded in an HFS wrapper"), std::string::npos) << out;
    }
}

// Embedded extents read from a damaged wrapper (beyond the partition, or
// empty) make an unwrap refuse, not assert, and nothing is written.
TEST(HFSSupport, DamagedWrapperIsNotUnwrapped) {
    HFS_REQUIRE_TOOLS();
    struct Case {
        // HFS counts its blocks in 16 bits, so a 60 MiB wrapper needs blocks of at least 1 KiB and
        // has at most 61440 of them. A count of 0xFFF0, which is 65520, or a start at that block
        // therefore reaches past the end.
        const char* what;
        uint16_t start, count;  // the wrapper's embedded extent, in its blocks
    } cases[] = {{"past the end", 3, 0xFFF0}, {"empty", 3, 0}, {"starting past the end", 0xFFF0, 10}};
    TempDir d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = d.path("d.img");
        ::unlink(img.c_str());
        makeImage(img, 128ull << 20);
        ASSERT_EQ(run("sgdisk -n1:2048:+60M -t1:af00 " + q(img)), 0);
        int id = firstPartitionID(img);
        commit(img, "'format " + std::to_string(id) + " hfs+ Broken wrapped'");
        // The HFS master directory block lies 1024 bytes into the volume and holds the embedded
        // extent at 0x7E, so the byte is 1048576 + 1024 + 126 = 1049726.
        const uint64_t extent = 2048 * 512 + 1024 + 0x7E;
        // Start and count are 16-bit numbers stored high byte first, so 0xFFF0 is written as FF
        // F0. The copy is made after this, so the comparison is with the damaged image.
        writeBytes(img, extent, {uint8_t(c.start >> 8), uint8_t(c.start), uint8_t(c.count >> 8), uint8_t(c.count)});
        ASSERT_EQ(run("cp " + q(img) + " " + q(d.path("before.img"))), 0);
        id = firstPartitionID(img);
        int rc = 0;
        const std::string out = qvdrive("run " + q(img) + " --commit 'unwrap " + std::to_string(id) + "'", &rc);
        EXPECT_EQ(rc, 1) << out;
        EXPECT_EQ(run("cmp " + q(img) + " " + q(d.path("before.img"))), 0);
    }
}
