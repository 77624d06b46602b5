// qvdrive hfs header on volumes made by hformat and xorriso and on a
// wrapper made here around an xorriso volume, judged by fsstat, hvol and
// file; cat, put and rename judged by sleuthkit, hfsutils and blkid.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "libhfs/HfsTestSupport.h"
#include "libhfs/hfs.h"

using namespace hfstest;

namespace {

// The arguments are pasted as text after one space, so a caller has to put paths and names that
// may hold spaces through quote() itself. The result carries both the exit status and the output,
// and the tests check the two separately.
RunResult qvdrive(const std::string& args) { return run(std::string(QVDRIVE_PATH) + " " + args); }

// The text after "key": in the driver's JSON, up to the line's end.
std::string json_value(const std::string& json, const std::string& key) {
    // Searching for the quoted key with its colon keeps a key from matching inside another word.
    // String values keep their own quotes, so callers compare with "\"H+\"" and not with H+. An
    // object spread over several lines cannot be read this way; the wrapper test searches the raw
    // output for that.
    std::string v = field(json, "\"" + key + "\":");
    while (!v.empty() && (v.back() == ',' || v.back() == ' ')) v.pop_back();
    return v;
}

TEST(QVDriveHfs, HeaderOfAnXorrisoVolumeMatchesFsstat) {
    if (!have_tool("fsstat")) return;
    TempDir dir;
    const std::string img = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, img, "XDRIVE", {"one", "Two", "d/three"});
    // A negative start means no usable volume was made. Start and length count 512-byte blocks:
    // the same number goes to --offset and to fsstat's -o, and is multiplied by 512 wherever a
    // byte position is needed.
    ASSERT_GE(part.start, 0);
    const RunResult r = qvdrive("hfs header " + quote(img) + " --offset " + std::to_string(part.start));
    ASSERT_EQ(r.status, 0) << r.out;
    const RunResult fsstat = run("fsstat -f hfs -o " + std::to_string(part.start) + " " + quote(img));
    ASSERT_EQ(fsstat.status, 0) << fsstat.out;
    EXPECT_EQ(json_value(r.out, "signature"), "\"H+\"");
    EXPECT_EQ(json_value(r.out, "version"), "4");
    EXPECT_EQ(json_value(r.out, "block_size"), field(fsstat.out, "Allocation Block Size:"));
    // fsstat prints the first and last block, both included, so a volume of 1000 blocks reads as
    // "0 - 999"; hence the minus one.
    EXPECT_EQ("0 - " + std::to_string(std::stoul(json_value(r.out, "total_blocks")) - 1),
              field(fsstat.out, "Block Range:"));
    EXPECT_EQ(json_value(r.out, "free_blocks"), field(fsstat.out, "Number of Free Blocks:"));
    EXPECT_EQ(json_value(r.out, "file_count"), field(fsstat.out, "Number of files:"));
    EXPECT_EQ(json_value(r.out, "folder_count"), field(fsstat.out, "Number of folders:"));
    EXPECT_EQ(json_value(r.out, "journal_info_block"), "0");
    EXPECT_EQ(json_value(r.out, "embedded_extent"), "null");
    // Bit 0x100 of the HFS+ attributes marks a volume that was unmounted properly. Comparing two
    // truth values lets the check hold whichever state the volume is in, as long as qvdrive and
    // fsstat agree on it.
    const uint32_t attributes = uint32_t(std::stoul(json_value(r.out, "attributes")));
    EXPECT_EQ((attributes & 0x100) != 0, fsstat.out.find("Volume Unmounted Properly") != std::string::npos);
}

TEST(QVDriveHfs, HeaderOfAnHformatVolumeMatchesHvolAndFile) {
    if (!have_tool("hvol") || !have_tool("file")) return;
    TempDir dir;
    const std::string img = dir.file("h.img");
    // A name ending in a colon makes a folder, so this volume holds two files and one folder. The
    // counts checked at the end are 2 and 1 because the root folder is not counted.
    ASSERT_TRUE(make_hformat_image(dir, img, 40ull << 20, "Driven", {"a", "b", "c:"}));
    const RunResult r = qvdrive("hfs header " + quote(img));
    ASSERT_EQ(r.status, 0) << r.out;
    // hvol reports on the volume that hmount made current, so the three hfsutils commands have to
    // share the same dir.env(). The image is released again before file looks at it.
    ASSERT_EQ(run(dir.env() + "hmount " + quote(img)).status, 0);
    const RunResult hvol = run(dir.env() + "hvol");
    run(dir.env() + "humount");
    // hvol gives free space in bytes while the header gives it in blocks, so the two are brought
    // together by multiplying, in 64 bits.
    const uint64_t free_bytes = std::stoull(json_value(r.out, "free_blocks")) * std::stoull(json_value(r.out, "block_size"));
    EXPECT_EQ(field(hvol.out, "Volume has"), std::to_string(free_bytes) + " bytes free");
    const RunResult file = run("file -s " + quote(img));
    EXPECT_EQ(json_value(r.out, "block_size"), field(file.out, "block size:"));
    // HFS keeps its block count in 16 bits, and file prints it as a signed number. 40 MiB in
    // 512-byte blocks would be 81920, too many for the field, so larger blocks are used and the
    // count can still pass 32767. The cast makes the same wrap: 40000 would become -25536.
    EXPECT_EQ(int16_t(std::stoul(json_value(r.out, "total_blocks"))), std::stoi(field(file.out, "number of blocks:")));
    EXPECT_EQ(json_value(r.out, "signature"), "\"BD\"");
    EXPECT_EQ(json_value(r.out, "file_count"), "2");
    EXPECT_EQ(json_value(r.out, "folder_count"), "1");
}

// An hformat volume made into a wrapper by hand: an xorriso HFS+ volume
// copied into its free blocks and named by the embedded signature and
// extent. fsstat follows the extent by itself.
TEST(QVDriveHfs, WrapperShowsItsEmbeddedExtentWhereFsstatFindsTheVolume) {
    if (!have_tool("fsstat")) return;
    TempDir dir;
    const std::string ximg = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, ximg, "INNER", {"inside"});
    ASSERT_GE(part.start, 0);
    const std::string wimg = dir.file("w.img");
    ASSERT_TRUE(make_hformat_image(dir, wimg, 4ull << 20, "Wrapper"));
    std::vector<uint8_t> w = read_file(wimg);
    const std::vector<uint8_t> x = read_file(ximg);
    // The HFS master directory block lies 1024 bytes into the volume and is big-endian. Byte 20
    // holds the allocation block size and byte 28 the 512-byte sector where allocation block 0
    // starts. The pointer stays good because w is not resized before it is written back.
    uint8_t* mdb = w.data() + 1024;
    const uint32_t block = be32(mdb + 20), first = be16(mdb + 28);
    // The rest of the test counts allocation blocks and disk sectors as the same unit. With any
    // other block size, start and count would name a different range from the one copied below.
    ASSERT_EQ(block, 512u);
    const uint32_t start = 4000, count = uint32_t(part.length);  // 512-byte blocks both
    // Extents are counted from allocation block 0 and not from the start of the disk, so the
    // target is first + 4000 sectors in. The 4 MiB image has 8192 sectors, which leaves less than
    // 4192 for the inner volume.
    std::memcpy(w.data() + first * 512ull + start * 512ull, x.data() + part.start * 512, count * 512ull);
    // Bytes 124 and 125 take the embedded signature "H+", and the next four the extent as two
    // big-endian 16-bit numbers. A start of 4000 is 0x0FA0, stored as 0x0F then 0xA0.
    mdb[124] = 0x48;
    mdb[125] = 0x2B;
    mdb[126] = uint8_t(start >> 8);
    mdb[127] = uint8_t(start);
    mdb[128] = uint8_t(count >> 8);
    mdb[129] = uint8_t(count);
    write_file(wimg, std::string(w.begin(), w.end()));

    const RunResult outer = qvdrive("hfs header " + quote(wimg));
    ASSERT_EQ(outer.status, 0) << outer.out;
    EXPECT_EQ(json_value(outer.out, "signature"), "\"BD\"");
    // The extent is printed as a nested object over several lines, so the check matches its exact
    // text, indentation included. A change in the JSON layout breaks it even when the numbers are
    // right.
    EXPECT_NE(outer.out.find("\"embedded_extent\": {\n    \"start_block\": 4000,\n    \"block_count\": " +
                             std::to_string(count) + "\n  }"),
              std::string::npos)
        << outer.out;

    // --offset counts from the start of the image, while the extent counts from the first
    // allocation block; adding first turns one into the other. This addresses the inner volume
    // directly, where the call above read the wrapper.
    const RunResult inner = qvdrive("hfs header " + quote(wimg) + " --offset " + std::to_string(first + start));
    ASSERT_EQ(inner.status, 0) << inner.out;
    const RunResult fsstat = run("fsstat -f hfs " + quote(wimg));
    ASSERT_EQ(fsstat.status, 0) << fsstat.out;
    EXPECT_EQ(json_value(inner.out, "signature"), "\"H+\"");
    EXPECT_EQ(json_value(inner.out, "block_size"), field(fsstat.out, "Allocation Block Size:"));
    EXPECT_EQ("0 - " + std::to_string(std::stoul(json_value(inner.out, "total_blocks")) - 1),
              field(fsstat.out, "Block Range:"));
    EXPECT_EQ(json_value(inner.out, "file_count"), field(fsstat.out, "Number of files:"));
}

// (cnid, name) of every file and folder record `hfs ls` prints, and the
// count of its records.
std::set<std::pair<uint32_t, std::string>> listed(const std::string& json, size_t* records) {
    std::set<std::pair<uint32_t, std::string>> out;
    // The pattern wants exactly these four keys in this order with nothing after cnid, so a record
    // printed with another key or order would be missed. It is static so that the expression is
    // compiled once.
    static const std::regex entry(
        "\\{\\s*\"parent\": (\\d+),\\s*\"name\": \"([^\"]*)\",\\s*\"kind\": \"([a-z ]+)\",\\s*\"cnid\": (\\d+)\\s*\\}");
    *records = 0;
    // Every match raises the count, thread records too, but just files and folders enter the set.
    // The set drops duplicates, so the separate count is what reveals a record listed twice.
    for (auto it = std::sregex_iterator(json.begin(), json.end(), entry); it != std::sregex_iterator(); ++it) {
        ++*records;
        const std::string kind = (*it)[3];
        if (kind == "file" || kind == "folder") out.insert({uint32_t(std::stoul((*it)[4])), (*it)[2]});
    }
    return out;
}

TEST(QVDriveHfs, LsOfAnXorrisoVolumeListsWhatFlsLists) {
    if (!have_tool("fls")) return;
    TempDir dir;
    const std::string img = dir.file("x.iso");
    std::vector<std::string> names;
    // The files are dealt out in turn to the root, a and a/b: n3 goes to the root, n4 to a/n4, n5
    // to a/b/n5. An HFS+ file record takes 248 bytes, so 150 of them need 37200, more than the
    // largest node of 32768; the listing has to follow the links between leaves.
    for (int i = 0; i < 150; ++i) names.push_back((i % 3 == 0 ? "" : i % 3 == 1 ? "a/" : "a/b/") + std::string("n") + std::to_string(i));
    const Extent part = make_xorriso_image(dir, img, "LS", names);
    ASSERT_GE(part.start, 0);
    const RunResult r = qvdrive("hfs ls " + quote(img) + " --offset " + std::to_string(part.start));
    ASSERT_EQ(r.status, 0) << r.out;
    size_t records = 0;
    const auto ours = listed(r.out, &records);
    const RunResult fls = run("fls -r -p -o " + std::to_string(part.start) + " " + quote(img));
    ASSERT_EQ(fls.status, 0) << fls.out;
    // fls does not print the root folder itself, but the catalog has a record for it: ID 2, named
    // after the volume. It is put in by hand so that the sets can be equal.
    std::set<std::pair<uint32_t, std::string>> theirs = {{2, "LS"}};
    std::istringstream lines(fls.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        // A line reads like "r/r 21:\ta/n1". The type and its space take four characters and the
        // colon stands at 6, so substr(4, 2) yields "21".
        const uint32_t cnid = uint32_t(std::stoul(line.substr(4, colon - 4)));
        // HFS+ reserves the IDs below 16. fls shows the volume's own special files under them, and
        // those have no catalog records for `hfs ls` to print.
        if (cnid < 16) continue;
        const std::string path = line.substr(colon + 2);
        // fls -p gives whole paths, while a catalog record holds just its own name, so the part
        // after the last slash is kept; a path with no slash is kept whole.
        theirs.insert({cnid, path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1)});
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(records, 2 * ours.size());  // xorriso gives files thread records too
}

TEST(QVDriveHfs, LsOfAnHformatVolumeListsWhatHlsLists) {
    if (!have_tool("hls")) return;
    TempDir dir;
    const std::string img = dir.file("h.img");
    // Folders come before whatever lies inside them, as the names are made in the order given.
    std::vector<std::string> names = {"Outer:", "Outer:Inner:"};
    // The 90 files are spread over three levels. An HFS file record is 102 bytes and a catalog
    // node 512, so they fill many leaves and the listing has to cross from one to the next.
    for (int i = 0; i < 90; ++i) names.push_back((i % 3 == 0 ? "" : i % 3 == 1 ? "Outer:" : "Outer:Inner:") + std::string("f") + std::to_string(i));
    ASSERT_TRUE(make_hformat_image(dir, img, 4ull << 20, "Listed", names));
    const RunResult r = qvdrive("hfs ls " + quote(img));
    ASSERT_EQ(r.status, 0) << r.out;
    size_t records = 0;
    const auto ours = listed(r.out, &records);
    ASSERT_EQ(run(dir.env() + "hmount " + quote(img)).status, 0);
    const RunResult hls = run(dir.env() + "hls -R -i -a");
    run(dir.env() + "humount");
    std::set<std::pair<uint32_t, std::string>> theirs = {{2, "Listed"}};
    std::istringstream lines(hls.out);
    for (std::string line; std::getline(lines, line);) {
        // A recursive hls separates folders with empty lines and heads each one with its path,
        // such as ":Outer:". Those lines are no entries and carry no ID.
        if (line.empty() || (line[0] == ':' && line.back() == ':')) continue;
        char* end = nullptr;
        // strtoul skips the padding before the ID and leaves end on the space after it. Taking the
        // text from end + 1 keeps spaces that belong to the name.
        const uint32_t cnid = uint32_t(std::strtoul(line.c_str(), &end, 10));
        theirs.insert({cnid, std::string(end + 1)});
    }
    // The set should hold 93 entries: the root, Outer, Inner and 90 files. The three folders add
    // one thread record each, which makes 96 records.
    EXPECT_EQ(ours, theirs);
    // HFS files have no thread records; folders do.
    EXPECT_EQ(records, ours.size() + 3);
}

// Makes a loop in the leaf chain of a sound volume. A listing that followed the links without
// checking them would never end, so the test wants an exit status of 1 and a message instead.
TEST(QVDriveHfs, LsRefusesADamagedCatalog) {
    TempDir dir;
    const std::string img = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, img, "BROKEN", {"a", "b"});
    ASSERT_GE(part.start, 0);
    std::vector<uint8_t> image = read_file(img);
    const uint8_t* h = image.data() + part.start * 512 + 1024;
    // In the HFS+ volume header, byte 40 holds the block size and byte 272 the catalog's fork
    // data, whose first extent begins 16 bytes in. The extent's start block times the block size,
    // added to the volume's start, gives the byte where the catalog begins.
    const uint64_t catalog = uint64_t(part.start) * 512 + uint64_t(be32(h + 272 + 16)) * be32(h + 40);
    // Node 0 of the catalog is its header node. Byte 24 names the first leaf and byte 32 the node
    // size; the node size turns a node number into a byte position.
    const uint32_t nodeSize = be16(image.data() + catalog + 32);
    const uint32_t leaf = be32(image.data() + catalog + 24);
    uint8_t* node = image.data() + catalog + uint64_t(leaf) * nodeSize;
    // The first four bytes of a node are its forward link. The leaf number is copied as it lies in
    // the header node, already big-endian, so no conversion is needed.
    std::memcpy(node, image.data() + catalog + 24, 4);  // the leaf links to itself
    write_file(img, std::string(image.begin(), image.end()));
    const RunResult r = qvdrive("hfs ls " + quote(img) + " --offset " + std::to_string(part.start));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("the catalog is damaged"), std::string::npos) << r.out;
}

TEST(QVDriveHfs, RefusesWhatHoldsNoVolume) {
    TempDir dir;
    const std::string img = dir.file("zero.img");
    write_file(img, std::string(64 * 1024, '\0'));
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    // Exit status 2 stands for a command line that was not understood, 1 for a command that was
    // understood but failed. The image has 128 blocks, 0 to 127; with --offset 126 a header 1024
    // bytes in would fall at block 128, just past the end.
    const Case cases[] = {
        {"hfs header " + quote(img), 1, "no HFS volume at block 0"},
        {"hfs header " + quote(img) + " --offset 126", 1, "offset beyond the end"},
        {"hfs header " + quote(dir.file("missing.img")), 1, "No such file"},
        {"hfs header", 2, "usage"},
        {"hfs header " + quote(img) + " --offset -1", 2, "usage"},
        {"hfs list " + quote(img), 2, "usage"},
        {"hfs ls " + quote(img), 1, "no HFS volume at block 0"},
        // The engine only logs why it refuses these sizes: the reason still
        // reaches the user, and the image stays zero.
        {"hfs format " + quote(img) + " --size 128", 1, "too small for its metadata"},
        {"hfs format " + quote(img) + " --size 128 --journaled", 1, "too small for its metadata"},
    };
    for (const Case& c : cases) {
        const RunResult r = qvdrive(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
    }
    // Checked once after the whole table, so a write by any of the refused commands, the two
    // format attempts above all, shows up here.
    EXPECT_EQ(read_file(img), std::vector<uint8_t>(64 * 1024, 0));
}

}  // namespace

namespace {

// The inode fls gives a path of the volume at `offset`.
uint32_t fls_inode(const std::string& img, int64_t offset, const std::string& path) {
    const RunResult r = run("fls -f hfs -o " + std::to_string(offset) + " -r -p " + quote(img));
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // The tab parts the type and inode from the path, as in "r/r 21:" and "d/file". The whole
        // path is compared, so "file" does not find "d/file", and sscanf skips the type word and
        // stops reading at the colon.
        const size_t tab = line.find('\t');
        unsigned inode = 0;
        if (tab != std::string::npos && line.substr(tab + 1) == path && std::sscanf(line.c_str(), "%*s %u", &inode) == 1)
            return inode;
    }
    // Zero is no valid catalog ID, so it serves as "not found", and also covers an fls that failed
    // and printed nothing useful.
    return 0;
}

TEST(QVDriveHfs, CatPutAndRenameAsIcatAndBlkidReadThem) {
    if (!have_tool("icat") || !have_tool("blkid")) return;
    TempDir dir;
    const std::string img = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, img, "Driven", {"room", "d/file", "small"});
    ASSERT_GE(part.start, 0);
    const std::string at = " --offset " + std::to_string(part.start);
    // Locked as xorriso leaves it: read, never written.
    const std::vector<uint8_t> locked = read_file(img);
    const RunResult refused = qvdrive("hfs rename " + quote(img) + " Nope" + at);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("error 8"), std::string::npos) << refused.out;
    EXPECT_TRUE(read_file(img) == locked);
    // The refusal above needs the lock xorriso left; the puts and the rename below need it gone.
    // The order of the two halves therefore matters.
    unlock_volume(img, part.start, part.length);
    EXPECT_EQ(qvdrive("hfs cat " + quote(img) + " d/file" + at).out, "judged by sleuthkit: d/file\n");
    // A leading slash names the same root, so this path and the one above without a slash are
    // resolved alike.
    EXPECT_EQ(qvdrive("hfs cat " + quote(img) + " /small" + at).out, "judged by sleuthkit: small\n");
    const uint32_t inode = fls_inode(img, part.start, "d/file");
    ASSERT_NE(inode, 0u);
    // A shrink frees room that a growth then takes.
    struct Case {
        const char* path;
        size_t size;
    } cases[] = {{"room", 3}, {"d/file", 1500}, {"d/file", 2}, {"d/file", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
        std::string bytes(c.size, 'q');
        // The alphabet repeats every 26 bytes, which does not divide a 512-byte sector: byte 512
        // is 's', not 'a'. A sector written to the wrong place or twice changes the text.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 26);
        const std::string src = dir.file("src");
        write_file(src, bytes);
        const RunResult put = qvdrive("hfs put " + quote(img) + " " + c.path + " " + quote(src) + at);
        ASSERT_EQ(put.status, 0) << put.out;
        // The inode is looked up again after every put, so the check does not depend on the file
        // keeping its ID. icat reads the data without qvdrive, and the cat below then has to agree
        // with it.
        EXPECT_EQ(run("icat -f hfs -o " + std::to_string(part.start) + " " + quote(img) + " " +
                      std::to_string(fls_inode(img, part.start, c.path)))
                      .out,
                  bytes);
        EXPECT_EQ(qvdrive("hfs cat " + quote(img) + " " + c.path + at).out, bytes);
    }
    const RunResult renamed = qvdrive("hfs rename " + quote(img) + " " + quote("Re Named") + at);
    ASSERT_EQ(renamed.status, 0) << renamed.out;
    // blkid's -O takes bytes, while fsstat, icat and qvdrive take 512-byte blocks; a start of 64
    // would be passed as 32768.
    const RunResult label = run("blkid -p -o value -s LABEL -O " + std::to_string(part.start * 512) + " " + quote(img));
    EXPECT_EQ(label.out, "Re Named\n");
    // Refusals, which leave the image as it was: a missing file, a folder,
    // no room, usage.
    const std::string big = dir.file("big");
    write_file(big, std::string(1 << 20, 'b'));
    const std::vector<uint8_t> before = read_file(img);
    // The last command leaves out the source file and so fails as a usage error; the others fail
    // on the volume. All are compared with one snapshot, so none may write even when it gets as
    // far as opening the volume.
    for (const std::string& args : {"hfs cat " + quote(img) + " nothing" + at, "hfs cat " + quote(img) + " d" + at,
                                    "hfs put " + quote(img) + " small " + quote(big) + at,
                                    "hfs put " + quote(img) + " small" + at}) {
        SCOPED_TRACE(args);
        EXPECT_NE(qvdrive(args).status, 0);
    }
    EXPECT_TRUE(read_file(img) == before);
    EXPECT_EQ(qvdrive("hfs cat " + quote(img) + " small" + at).out, "judged by sleuthkit: small\n");
}

TEST(QVDriveHfs, PutGrowsAndShrinksHfsFilesAsHcopyReadsThem) {
    if (!have_tool("hcopy")) return;
    TempDir dir;
    const std::string img = dir.file("h.img");
    ASSERT_TRUE(make_hformat_image(dir, img, 4ull << 20, "Sizes", {"a", "sub:", "sub:b"}));
    // One file goes through a large growth, two shrinks, empty, and growth again from nothing. In
    // 512-byte blocks, 300000 bytes take 586 and 123457 take 242.
    for (size_t size : {size_t(300000), size_t(70000), size_t(1), size_t(0), size_t(123457)}) {
        SCOPED_TRACE(size);
        std::string bytes(size, 0);
        // Adding the size shifts the pattern from round to round: the first byte is 224 for 300000
        // and 112 for 70000. Bytes left over from an earlier round would not pass for new ones.
        for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + size);
        const std::string src = dir.file("src");
        write_file(src, bytes);
        const RunResult put = qvdrive("hfs put " + quote(img) + " sub/b " + quote(src));
        ASSERT_EQ(put.status, 0) << put.out;
        // The volume is mounted afresh after each put and released before the next, so hfsutils
        // reads what the put left on the image and the two programs do not work on it at once.
        ASSERT_EQ(run(dir.env() + "hmount " + quote(img)).status, 0);
        EXPECT_EQ(run(dir.env() + "hcopy -r :sub:b -").out, bytes);
        // The neighbouring file has to keep its text, which would show a put that took blocks
        // already in use.
        EXPECT_EQ(run(dir.env() + "hcopy -r :a -").out, "judged by hfsutils\n");
        run(dir.env() + "humount");
    }
    const RunResult renamed = qvdrive("hfs rename " + quote(img) + " " + quote("Sized Up"));
    ASSERT_EQ(renamed.status, 0) << renamed.out;
    EXPECT_EQ(run("blkid -p -o value -s LABEL " + quote(img)).out, "Sized Up\n");
}

}  // namespace

namespace {

// Gives the volume filling `img` from block `offset` a file `name` in its
// root folder holding `bytes`, through the engine.
bool add_file(const std::string& img, uint64_t offset, const std::string& name, const std::string& bytes) {
    const int fd = ::open(img.c_str(), O_RDWR);
    if (fd < 0) return false;
    hv_fd* handle = hv_fd_create(fd);
    uint32_t sector = 0;
    uint64_t total = 0;
    if (!handle || hv_fd_geometry(handle, &sector, &total) != 0) return false;
    cache* c = simple_cache_create(handle, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    // Blocks are turned into bytes here. The volume is taken to reach from its offset to the end
    // of the image, so total - offset * 512 is its size.
    hfs_volume* v = c ? hfs_open(c, offset * 512, offset * 512, total - offset * 512, "w") : nullptr;
    bool ok = false;
    if (v) {
        hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 0x54455854u, 0x51565453u, 0u);
        ok = f && hfs_write(f, 0, 0, bytes.data(), uint32_t(bytes.size())) == int64_t(bytes.size());
        // The close comes first in the expression so that it runs even when the write failed; `ok
        // && ...` would skip it. The cache below is closed the same way. Volume, cache and handle
        // go in that order, as each is built on the next.
        ok = hfs_close(v) == 0 && ok;
    }
    if (c) ok = cache_close(c) == 0 && ok;
    hv_fd_close(handle);
    return ok;
}

uint32_t attributes_at(const std::string& img, uint64_t offset) {
    // Reads just far enough to cover the attributes, four big-endian bytes at byte 4 of the
    // header: 1032 bytes for a volume at block 0. A shorter image yields 0, which fails the checks
    // for a clean volume.
    const std::vector<uint8_t> head = read_file(img, offset * 512 + 1024 + 8);
    return head.size() == offset * 512 + 1024 + 8 ? be32(head.data() + offset * 512 + 1024 + 4) : 0;
}

// put and rename on a journaled volume and on volumes left in use (with and
// without a journal): the open replays or checks them, the commands land as
// sleuthkit and blkid read them, the volume ends cleanly unmounted, and a
// refused put leaves every byte of a clean volume as it was.
TEST(QVDriveHfs, PutAndRenameOnJournaledAndUncleanVolumes) {
    if (!have_tool("icat") || !have_tool("fls") || !have_tool("fsstat") || !have_tool("blkid")) return;
    struct Case {
        const char* what;
        bool journaled;  // else an xorriso volume
        bool unclean;
    } cases[] = {{"journaled", true, false}, {"journaled, left in use", true, true}, {"left in use", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string img = dir.file("v.img");
        int64_t start = 0;
        if (c.journaled) {
            // 32 MiB is exactly the 65536 blocks of 512 bytes passed to --size, so the volume
            // fills the image as add_file expects.
            write_file(img, std::string(32u << 20, '\0'));
            const RunResult made = qvdrive("hfs format " + quote(img) + " --size 65536 --journaled --name Logged");
            ASSERT_EQ(made.status, 0) << made.out;
            // A fresh format holds no files. The note gets the same text that the xorriso volume's
            // file has, so the checks below serve both kinds.
            ASSERT_TRUE(add_file(img, 0, "note", "judged by sleuthkit: note\n"));
        } else {
            const Extent part = make_xorriso_image(dir, img, "Driven", {"note", "other"});
            start = part.start;
            ASSERT_GE(start, 0);
            unlock_volume(img, part.start, part.length);
        }
        // Taken before the volume is marked as in use, so that the end of the test can tell
        // whether the journal flag 0x2000 survived.
        const uint32_t attributes = attributes_at(img, uint64_t(start));
        EXPECT_EQ((attributes & 0x2000u) != 0, c.journaled);
        if (c.unclean) {
            // In use: not unmounted, inconsistent.
            std::vector<uint8_t> image = read_file(img);
            uint8_t* a = image.data() + start * 512 + 1024 + 4;
            // The attributes are big-endian, so bits 8 to 15 lie in the third byte. Clearing 0x01
            // removes the unmounted flag 0x0100 and setting 0x08 adds the inconsistent flag
            // 0x0800: 0x2100 becomes 0x2800.
            a[2] = uint8_t((a[2] & ~0x01) | 0x08);
            write_file(img, std::string(image.begin(), image.end()));
        }
        const std::string at = " --offset " + std::to_string(start);
        // A refused put first: a clean volume keeps every byte; one left in
        // use keeps its file and stays marked in use.
        const std::string big = dir.file("big");
        // 40 MiB is more than the whole 32 MiB journaled image, so the put cannot succeed however
        // much space is free.
        write_file(big, std::string(40u << 20, 'b'));
        const std::vector<uint8_t> untouched = read_file(img);
        EXPECT_EQ(qvdrive("hfs put " + quote(img) + " note " + quote(big) + at).status, 1);
        if (c.unclean) {
            // The mask covers both flags, and 0x0100 alone would mean clean. The bytes are not
            // compared here, because opening a volume left in use may replay or check it and so
            // write to it.
            EXPECT_NE(attributes_at(img, uint64_t(start)) & 0x0900u, 0x0100u);
            EXPECT_EQ(run("icat -f hfs -o " + std::to_string(start) + " " + quote(img) + " " +
                          std::to_string(fls_inode(img, start, "note")))
                          .out,
                      "judged by sleuthkit: note\n");
        } else {
            EXPECT_TRUE(read_file(img) == untouched);
        }
        // An xorriso volume has a block or so to spare.
        std::string bytes(c.journaled ? 70000 : 1800, 0);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 23);
        const std::string src = dir.file("src");
        write_file(src, bytes);
        const RunResult put = qvdrive("hfs put " + quote(img) + " note " + quote(src) + at);
        ASSERT_EQ(put.status, 0) << put.out;
        const RunResult renamed = qvdrive("hfs rename " + quote(img) + " " + quote("Re Named") + at);
        ASSERT_EQ(renamed.status, 0) << renamed.out;

        const uint32_t inode = fls_inode(img, start, "note");
        ASSERT_NE(inode, 0u);
        EXPECT_EQ(run("icat -f hfs -o " + std::to_string(start) + " " + quote(img) + " " + std::to_string(inode)).out,
                  bytes);
        const RunResult stat = run("fsstat -f hfs -o " + std::to_string(start) + " " + quote(img));
        EXPECT_EQ(stat.status, 0) << stat.out;
        EXPECT_EQ(field(stat.out, "Volume Name:"), "Re Named") << stat.out;
        EXPECT_NE(stat.out.find("Volume Unmounted Properly"), std::string::npos) << stat.out;
        const std::string probe = "blkid -p -o value -s " ;
        const std::string where = " -O " + std::to_string(start * 512) + " " + quote(img);
        EXPECT_EQ(run(probe + "LABEL" + where).out, "Re Named\n");
        EXPECT_EQ(run(probe + "TYPE" + where).out, "hfsplus\n");
        // Cleanly unmounted, not inconsistent, the journal flag kept.
        const uint32_t now = attributes_at(img, uint64_t(start));
        // With both flags under one mask, 0x2100 passes, while 0x2800 fails for being inconsistent
        // and not unmounted.
        EXPECT_EQ(now & 0x0900u, 0x0100u);
        EXPECT_EQ(now & 0x2000u, attributes & 0x2000u);

        // By now all three volumes are clean, so the byte comparison that the first refusal made
        // for just the clean one can be made for each.
        const std::vector<uint8_t> before = read_file(img);
        EXPECT_EQ(qvdrive("hfs put " + quote(img) + " note " + quote(big) + at).status, 1);
        EXPECT_TRUE(read_file(img) == before);
    }
}

}  // namespace
