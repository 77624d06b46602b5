// FAT volumes made by mkfs.fat and filled by mtools on GUID and PC images,
// changed by queues committed through `qvdrive run --commit`: shrinks,
// grows, moves (used clusters only, and with --full-copy every block) and
// formats. fsck.fat judges every volume, mlabel its name, mcopy and diff its
// files; the hidden-sectors field must equal the new base, and the queue's
// preview the committed layout.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "shared/gpt/GPTTestSupport.h"
#include "tools/QVDriveVolumeSupport.h"

using namespace gpttest;
using namespace qvdrivetest;

namespace {

#define FAT_JUDGE(name) QVDRIVE_JUDGE(name)

std::string at(const std::string& img, uint64_t base) { return q(img + "@@" + std::to_string(base * 512)); }

// fsck.fat -n of the partition's bytes; 0 when clean.
int fsck(const std::string& img, const Zone& z, std::string* out) {
    TempDir d;
    run("dd if=" + q(img) + " of=" + q(d.path("p.img")) + " bs=512 skip=" + std::to_string(z.base) + " count=" +
        std::to_string(z.size) + " status=none");
    return run("fsck.fat -n " + q(d.path("p.img")), out, true);
}

// A tree of files: a 3 MB random file, a nested folder, a small text.
void makeTree(const std::string& dir) {
    run("mkdir -p " + q(dir + "/sub/deeper") + " && head -c 3000000 /dev/urandom > " + q(dir + "/big.bin") +
        " && head -c 70000 /dev/urandom > " + q(dir + "/sub/deeper/mid.dat") + " && echo hello > " +
        q(dir + "/sub/note.txt"));
}

struct Layout {
    bool gpt;
    uint64_t fat16Base, fat16Size, fat32Base, fat32Size, emptyBase, emptySize;
};

// The image: FAT16, FAT32 and an empty partition; both volumes hold the tree.
std::string makeDisk(const TempDir& d, const Layout& l, const std::string& tree) {
    const std::string img = d.path("disk.img");
    makeImage(img, 256ull << 20);
    auto span = [](int n, uint64_t b, uint64_t s) {
        return " -n" + std::to_string(n) + ":" + std::to_string(b) + ":" + std::to_string(b + s - 1) + " -t" +
               std::to_string(n) + ":0700";
    };
    std::string cmd;
    if (l.gpt) {
        cmd = "sgdisk" + span(1, l.fat16Base, l.fat16Size) + span(2, l.fat32Base, l.fat32Size) +
              span(3, l.emptyBase, l.emptySize) + " " + q(img);
    } else {
        auto line = [](uint64_t b, uint64_t s, const char* t) {
            return "start=" + std::to_string(b) + ", size=" + std::to_string(s) + ", type=" + t + "\n";
        };
        cmd = "printf " +
              q("label: dos\n" + line(l.fat16Base, l.fat16Size, "6") + line(l.fat32Base, l.fat32Size, "c") +
                line(l.emptyBase, l.emptySize, "6")) +
              " | sfdisk -q " + q(img);
    }
    EXPECT_EQ(run(cmd), 0) << cmd;
    EXPECT_EQ(run("mkfs.fat -F16 -n SIXTEEN --offset " + std::to_string(l.fat16Base) + " " + q(img) + " " +
                  std::to_string(l.fat16Size / 2)),
              0);
    EXPECT_EQ(run("mkfs.fat -F32 -n THIRTYTWO --offset " + std::to_string(l.fat32Base) + " " + q(img) + " " +
                  std::to_string(l.fat32Size / 2)),
              0);
    for (uint64_t base : {l.fat16Base, l.fat32Base})
        EXPECT_EQ(run("mcopy -s -i " + at(img, base) + " " + q(tree + "/big.bin") + " " + q(tree + "/sub") + " ::/"), 0);
    return img;
}

// Every file of the volume equals the tree.
void expectFiles(const std::string& img, uint64_t base, const std::string& tree, const char* what) {
    TempDir out;
    ASSERT_EQ(run("mcopy -s -n -i " + at(img, base) + " ::/ " + q(out.path("")) + " 2>&1"), 0) << what;
    std::string diff;
    EXPECT_EQ(run("diff -r " + q(tree) + " " + q(out.path("")), &diff), 0) << what << "\n" << diff;
}

TEST(QVDriveFat, ShrinkMoveGrowKeepsVolumesSoundAndFilesEqual) {
    FAT_JUDGE("mkfs.fat");
    FAT_JUDGE("fsck.fat");
    FAT_JUDGE("mcopy");
    FAT_JUDGE("mlabel");
    FAT_JUDGE("sgdisk");
    FAT_JUDGE("sfdisk");
    TempDir treeDir;
    const std::string tree = treeDir.path("tree");
    makeTree(tree);
    struct Case {
        const char* what;
        Layout layout;
        bool fullCopy;
    } cases[] = {
        {"GUID, used clusters", {true, 2048, 81920, 83968, 204800, 288768, 102400}, false},
        {"PC, used clusters", {false, 2048, 81920, 83968, 204800, 288768, 102400}, false},
        {"GUID, every block", {true, 2048, 81920, 83968, 204800, 288768, 102400}, true},
        {"PC, every block", {false, 4096, 61440, 65536, 163840, 288768, 102400}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const Layout& l = c.layout;
        const std::string img = makeDisk(d, l, tree);
        std::string json;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
        std::map<int, Zone> before = zonesOf(json);
        int id16 = -1, id32 = -1, idEmpty = -1;
        for (auto& [id, z] : before) {
            (z.base == l.fat16Base ? id16 : z.base == l.fat32Base ? id32 : idEmpty) = id;
            if (z.base == l.emptyBase && !l.gpt) {
                // A FAT type with no volume: not valid, and why.
                EXPECT_EQ(z.valid, "False");
                EXPECT_NE(z.reason, "-");
            } else if (z.base == l.emptyBase) {
                // A basic-data partition holding no volume that opens: the
                // proxy has nothing to pass the operations on to.
                EXPECT_EQ(z.supportClass, "MSDataPartitionSupportClass");
                EXPECT_EQ(z.valid, "-");
            }
        }
        ASSERT_TRUE(id16 >= 0 && id32 >= 0 && idEmpty >= 0) << json;
        EXPECT_EQ(before[id16].supportClass, "FATPartitionSupportClass");
        EXPECT_EQ(before[id16].volumeName, "SIXTEEN");
        EXPECT_EQ(before[id32].volumeName, "THIRTYTWO");
        EXPECT_EQ(before[id32].valid, "True");
        EXPECT_GT(before[id16].minimum, 0u);
        EXPECT_LT(before[id16].minimum, l.fat16Size);

        // Shrink FAT16 to half, move FAT32 down against it, grow FAT32,
        // shrink the empty partition's map entry.
        const uint64_t newSize16 = l.fat16Size / 2;
        const uint64_t newBase32 = l.fat16Base + newSize16;
        const uint64_t newSize32 = l.fat32Size + 40000;
        const std::string ops = q("resize " + std::to_string(id16) + " " + std::to_string(newSize16)) + " " +
                                q("move " + std::to_string(id32) + " " + std::to_string(newBase32)) + " " +
                                q("resize " + std::to_string(id32) + " " + std::to_string(newSize32));
        const std::string flags = std::string(c.fullCopy ? " --full-copy" : "");
        std::string preview, committed, err;
        ASSERT_EQ(qvdrive("run " + q(img) + " --json" + flags + " " + ops, &preview), 0) << preview;
        ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit" + flags + " " + ops + " 2>&1", &err,
                      false),
                  0)
            << err;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &committed), 0);
        std::map<int, Zone> planned = zonesOf(preview), after = zonesOf(committed);
        ASSERT_EQ(planned.size(), after.size());
        for (auto& [id, z] : planned) {
            // IDs are handed out per run: match by position.
            bool found = false;
            for (auto& [id2, y] : after) found |= y.base == z.base && y.size == z.size;
            EXPECT_TRUE(found) << "planned " << z.base << "+" << z.size << " not on the disk";
        }
        for (auto& [id, z] : after) {
            if (z.base == l.emptyBase) continue;
            std::string out;
            EXPECT_EQ(fsck(img, z, &out), 0) << out;
            const std::vector<uint8_t> boot = readBytes(img, z.base * 512, 512);
            EXPECT_EQ(le32(boot, 28), z.base) << "hidden sectors";
            expectFiles(img, z.base, tree, c.what);
            EXPECT_EQ(z.valid, "True");
        }
        bool moved = false;
        for (auto& [id, z] : after) moved |= z.base == newBase32 && z.size == newSize32;
        EXPECT_TRUE(moved) << committed;
        std::string label;
        run("mlabel -s -i " + at(img, newBase32) + " ::", &label, false);
        EXPECT_NE(label.find("THIRTYTWO"), std::string::npos) << label;
    }
}

TEST(QVDriveFat, FormatMakesASoundVolumeOfTheMatchingType) {
    FAT_JUDGE("mkfs.fat");
    FAT_JUDGE("fsck.fat");
    FAT_JUDGE("mlabel");
    TempDir treeDir;
    const std::string tree = treeDir.path("tree");
    makeTree(tree);
    for (bool gpt : {true, false}) {
        SCOPED_TRACE(gpt ? "GUID" : "PC");
        TempDir d;
        const Layout l{gpt, 2048, 81920, 83968, 204800, 288768, 102400};
        const std::string img = makeDisk(d, l, tree);
        std::string json, preview, err;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
        int idEmpty = -1, id16 = -1;
        for (auto& [id, z] : zonesOf(json)) {
            if (z.base == l.emptyBase) idEmpty = id;
            if (z.base == l.fat16Base) id16 = id;
        }
        // A size that takes FAT32 is not formatted as FAT16.
        EXPECT_NE(qvdrive("run " + q(img) + " " + q("format " + std::to_string(idEmpty) + " fat16 X") + " 2>/dev/null", &err), 0);
        (void)id16;
        const std::string op = q("format " + std::to_string(idEmpty) + " fat32 'New Volume'");
        ASSERT_EQ(qvdrive("run " + q(img) + " --json " + op, &preview), 0);
        ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " + op + " 2>&1", &err, false), 0) << err;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
        Zone planned, made;
        for (auto& [id, z] : zonesOf(preview))
            if (z.base == l.emptyBase) planned = z;
        for (auto& [id, z] : zonesOf(json))
            if (z.base == l.emptyBase) made = z;
        EXPECT_EQ(made.size, planned.size);
        EXPECT_EQ(made.supportClass, "FATPartitionSupportClass");
        EXPECT_EQ(made.valid, "True");
        EXPECT_EQ(made.volumeName, "NEW_VOLUME");
        EXPECT_EQ(planned.volumeName, "NEW_VOLUME");
        if (!gpt) {
            EXPECT_EQ(made.pcType, "0c");
        }
        std::string out;
        EXPECT_EQ(fsck(img, made, &out), 0) << out;
        run("mlabel -s -i " + at(img, made.base) + " ::", &out, false);
        EXPECT_NE(out.find("NEW VOLUME"), std::string::npos) << out;
        EXPECT_EQ(le32(readBytes(img, made.base * 512, 512), 28), made.base);
        // The neighbours are untouched.
        expectFiles(img, l.fat16Base, tree, "FAT16 beside the format");
    }
}

// Resizes the engine must not make are refused with their reason, the driver
// running on to its ordinary failure, and the image stays byte for byte as
// it was: a FAT12 volume, a FAT16 volume whose boot sector lost a byte (held
// as damaged, at the request) and one whose chains are cross-linked (at the
// commit, by the walk before anything is written: for a grow whose FAT
// copies must grow, before the map names the grown partition).
TEST(QVDriveFat, RefusedResizesSayWhyAndWriteNothing) {
    FAT_JUDGE("mkfs.fat");
    FAT_JUDGE("sgdisk");
    FAT_JUDGE("mcopy");
    FAT_JUDGE("mshowfat");
    TempDir d;
    const std::string img = d.path("disk.img");
    makeImage(img, 256ull << 20);
    ASSERT_EQ(run("sgdisk -n1:2048:+8M -t1:0700 -n2:0:+60M -t2:0700 -n3:0:+60M -t3:0700 " + q(img) + " >/dev/null"), 0);
    const uint64_t base2 = 2048 + 16384, base3 = base2 + 122880;
    ASSERT_EQ(run("mkfs.fat -F12 -n TWELVE --offset 2048 " + q(img) + " 8192 >/dev/null"), 0);
    ASSERT_EQ(run("mkfs.fat -F16 -s 2 -n BROKEN --offset " + std::to_string(base2) + " " + q(img) + " 61440 >/dev/null"), 0);
    ASSERT_EQ(run("mkfs.fat -F16 -s 2 -n CROSSED --offset " + std::to_string(base3) + " " + q(img) + " 61440 >/dev/null"), 0);
    ASSERT_EQ(run("head -c 5000 /dev/urandom > " + q(d.path("x")) + " && mcopy -i " + at(img, base3) + " " + q(d.path("x")) +
                  " ::/X.BIN && mcopy -i " + at(img, base3) + " " + q(d.path("x")) + " ::/Y.BIN"),
              0);
    writeBytes(img, base2 * 512 + 12, {0x00});  // one byte: 0 bytes per sector
    // X.BIN's last cluster continues into Y.BIN's chain, in both FATs.
    std::string fat;
    ASSERT_EQ(run("mshowfat -i " + at(img, base3) + " ::/X.BIN ::/Y.BIN", &fat, false), 0);
    unsigned x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    ASSERT_EQ(std::sscanf(fat.c_str(), "::/X.BIN <%u-%u> ::/Y.BIN <%u-%u>", &x0, &x1, &y0, &y1), 4) << fat;
    const std::vector<uint8_t> boot3 = readBytes(img, base3 * 512, 512);
    const uint32_t reserved = boot3[14] | boot3[15] << 8, fatSize = boot3[22] | boot3[23] << 8;
    for (uint32_t copy = 0; copy < 2; copy++)
        writeBytes(img, (base3 + reserved + copy * fatSize) * 512 + x1 * 2, {uint8_t(y0), uint8_t(y0 >> 8)});

    std::string json;
    ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
    std::map<uint64_t, int> ids;
    for (auto& [id, z] : zonesOf(json)) ids[z.base] = id;
    const std::string md5 = "md5sum < " + q(img);
    std::string before, after;
    run(md5, &before, false);
    const struct {
        const char* what;
        uint64_t base, size;
        const char* reason;
    } cases[] = {
        {"FAT12, same size", 2048, 16384, "FAT12"},
        {"FAT12, smaller", 2048, 12000, "FAT12"},
        {"damaged boot sector", base2, 100000, "damaged"},
        {"cross-linked chains", base3, 100000, "inconsistent"},
        {"cross-linked chains, grown past what the FAT copies index", base3, 125000, "inconsistent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        const int rc = run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " +
                               q("resize " + std::to_string(ids[c.base]) + " " + std::to_string(c.size)),
                           &err);
        EXPECT_EQ(rc, 1) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        run(md5, &after, false);
        EXPECT_EQ(after, before);
    }
}

// GUID entry names are the entries' own: a commit that does not touch them
// (a create elsewhere) writes them back as they were, and a rename gives the
// entry the name as typed while the label takes its own form; `show` keeps
// the volume's name apart.
TEST(QVDriveFat, GUIDEntryNamesAreNeverReplacedByLabels) {
    FAT_JUDGE("mkfs.fat");
    FAT_JUDGE("sgdisk");
    FAT_JUDGE("mlabel");
    TempDir treeDir;
    const std::string tree = treeDir.path("tree");
    makeTree(tree);
    TempDir d;
    const Layout l{true, 2048, 81920, 83968, 204800, 288768, 102400};
    const std::string img = makeDisk(d, l, tree);
    ASSERT_EQ(run("sgdisk -c 1:One -c 2:Two -c 3: " + q(img) + " >/dev/null"), 0);
    auto entryName = [&](int n) {
        std::string out;
        run("sgdisk -i " + std::to_string(n) + " " + q(img), &out, false);
        const auto at = out.find("Partition name: '");
        return at == std::string::npos ? std::string("?") : out.substr(at + 17, out.find('\'', at + 17) - at - 17);
    };
    std::string json, err;
    ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
    int id32 = -1;
    for (auto& [id, z] : zonesOf(json))
        if (z.base == l.fat32Base) id32 = id;
    ASSERT_GE(id32, 0);
    EXPECT_NE(json.find("\"name\": \"One\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"volumeName\": \"SIXTEEN\""), std::string::npos) << json;

    const std::string create = q("create 400000 20480 Linux_Filesystem New");
    ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " + create + " 2>&1", &err, false), 0) << err;
    EXPECT_EQ(entryName(1), "One");
    EXPECT_EQ(entryName(2), "Two");
    EXPECT_EQ(entryName(3), "");

    // A rename, then another unrelated commit: the entry keeps the name as typed.
    ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
    for (auto& [id, z] : zonesOf(json))
        if (z.base == l.fat32Base) id32 = id;
    const std::string rename = q("rename " + std::to_string(id32) + " 'Gr\xC3\xBC\xC3\x9F" "e'");
    ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " + rename + " 2>&1", &err, false), 0) << err;
    ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " + q("create 430000 20480 Linux_Filesystem") +
                      " 2>&1",
                  &err, false),
              0)
        << err;
    EXPECT_EQ(entryName(2), "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(entryName(1), "One");
    std::string label;
    run("mlabel -s -i " + at(img, l.fat32Base) + " ::", &label, false);
    EXPECT_NE(label.find("GR"), std::string::npos) << label;
}

}  // namespace
