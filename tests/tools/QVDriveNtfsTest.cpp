// NTFS volumes made by mkntfs and filled by ntfscp on GUID (basic-data,
// through the proxy) and PC (type 7) images, changed by queues committed
// through `qvdrive run --commit`: shrinks that relocate data, moves, grows,
// renames and formats. ntfsresize judges every volume, ntfslabel its name,
// ntfscat its files; the hidden-sectors field of both boot sectors must
// equal the new base. A resize to the minimum shown commits. A volume whose
// log is not clean, or which the engine cannot open, is refused for resize
// and move, and the image stays byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "shared/gpt/GPTTestSupport.h"
#include "tools/QVDriveVolumeSupport.h"

using namespace gpttest;
using namespace qvdrivetest;

namespace {

#define NTFS_JUDGE(name) QVDRIVE_JUDGE(name)

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string sha(const std::string& command) {
    std::string out;
    run(command + " | sha256sum", &out, false);
    return out.substr(0, 64);
}

// The files every volume gets: a large file written first and then cut to
// a few bytes, so the file written after it lies high in the volume and a
// shrink must relocate it; a mid-sized file and a small text.
struct Files {
    TempDir dir;
    std::map<std::string, std::string> hashes;  // volume path -> sha256
    Files() {
        run("head -c 40000000 /dev/zero > " + q(dir.path("pad.bin")) + " && echo short > " + q(dir.path("short.txt")) +
            " && head -c 3000000 /dev/urandom > " + q(dir.path("late.bin")) + " && head -c 70000 /dev/urandom > " +
            q(dir.path("mid.dat")) + " && echo hello > " + q(dir.path("note.txt")));
        for (const char* f : {"late.bin", "mid.dat", "note.txt"})
            hashes[std::string("/") + f] = sha("cat " + q(dir.path(f)));
        hashes["/pad.bin"] = sha("cat " + q(dir.path("short.txt")));
    }
    void fill(const std::string& volume) const {
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"pad.bin", "/pad.bin"}, {"late.bin", "/late.bin"}, {"short.txt", "/pad.bin"},
                 {"mid.dat", "/mid.dat"}, {"note.txt", "/note.txt"}})
            EXPECT_EQ(run("ntfscp -q " + q(volume) + " " + q(dir.path(from)) + " " + q(to)), 0) << from;
    }
};

struct Part {
    uint64_t base, size;
    const char* label;  // nullptr: no volume
};

// A 128 MiB image with the partitions (GUID basic data, or PC type 7), each
// volume made by mkntfs in a file of its own, filled and copied in place.
std::string makeDisk(const TempDir& d, bool gpt, const std::vector<Part>& parts, const Files& files) {
    const std::string img = d.path("disk.img");
    makeImage(img, 128ull << 20);
    std::vector<testkit::TablePart> table;
    for (const Part& p : parts) table.push_back({p.base, p.size, "7"});
    const std::string cmd = testkit::partition_table_command(img, gpt, table);
    EXPECT_EQ(run(cmd), 0) << cmd;
    for (const Part& p : parts) {
        if (!p.label) continue;
        const std::string v = d.path(std::string("v-") + std::to_string(p.base));
        makeImage(v, p.size * 512);
        EXPECT_EQ(run("mkntfs -F -Q -q -L " + q(p.label) + " -s 512 -c 4096 -p " + std::to_string(p.base) +
                      " -H 255 -S 63 " + q(v)),
                  0);
        files.fill(v);
        EXPECT_EQ(run("dd if=" + q(v) + " of=" + q(img) + " bs=512 seek=" + std::to_string(p.base) +
                      " conv=notrunc status=none"),
                  0);
    }
    return img;
}

std::string extract(const std::string& img, const Zone& z, const TempDir& d, const std::string& name) {
    const std::string out = d.path(name);
    run("dd if=" + q(img) + " of=" + q(out) + " bs=512 skip=" + std::to_string(z.base) + " count=" +
        std::to_string(z.size) + " status=none");
    return out;
}

// ntfs-3g's verdict on the volume of a partition: ntfsresize's check and
// its full accounting, the label, every file's hash, and the hidden sectors
// of both boot sectors. A resized volume is marked for Windows to check;
// ntfslabel and ntfscat read a copy with that mark cleared. A full volume
// (one shrunk to its minimum) is left to the check: the accounting calls
// fullness an error.
void judge(const std::string& img, const Zone& z, const std::string& label, const Files& files, bool full = false) {
    SCOPED_TRACE("volume at " + std::to_string(z.base));
    TempDir d;
    const std::string v = extract(img, z, d, "p.img");
    std::string out;
    EXPECT_EQ(run("ntfsresize --check " + q(v), &out), 0) << out;
    if (!full) {
        EXPECT_EQ(run("ntfsresize --info --force --no-action " + q(v), &out), 0) << out;
    }
    const std::string c = d.path("c.img");
    run("cp " + q(v) + " " + q(c) + " && ntfsfix -d " + q(c) + " >/dev/null");
    run("ntfslabel " + q(c), &out, false);
    EXPECT_EQ(firstLine(out), label);
    for (const auto& [path, hash] : files.hashes)
        EXPECT_EQ(sha("ntfscat " + q(c) + " " + q(path)), hash) << path;
    EXPECT_EQ(le32(readBytes(img, z.base * 512, 512), 28), z.base) << "hidden sectors";
    EXPECT_EQ(le32(readBytes(img, (z.base + z.size - 1) * 512, 512), 28), z.base) << "hidden sectors of the backup";
}

TEST(QVDriveNtfs, ShrinkMoveGrowRenameKeepVolumesSoundAndFilesEqual) {
    for (const char* t : {"mkntfs", "ntfscp", "ntfsresize", "ntfslabel", "ntfscat", "ntfsfix", "sgdisk", "sfdisk"})
        if (!haveTool(t)) GTEST_SKIP() << t << " is not installed (scripts/packages/support.txt lists it)";
    Files files;
    for (bool gpt : {true, false}) {
        SCOPED_TRACE(gpt ? "GUID" : "PC");
        TempDir d;
        const std::string img = makeDisk(d, gpt, {{2048, 131072, "WIN"}, {133120, 122880, "TWO"}}, files);
        std::string json;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
        int first = -1, second = -1;
        for (auto& [id, z] : zonesOf(json)) {
            (z.base == 2048 ? first : second) = id;
            EXPECT_EQ(z.supportClass, "NTFSPartitionSupportClass");
            EXPECT_EQ(z.valid, "True");
            EXPECT_GT(z.minimum, 0u);
            EXPECT_LT(z.minimum, 30000u);
        }
        ASSERT_TRUE(first >= 0 && second >= 0) << json;
        EXPECT_EQ(zonesOf(json)[first].volumeName, "WIN");

        // Shrink the first below where its late file lies, move the second
        // down against it and grow it, rename both.
        const std::string ops = q("resize " + std::to_string(first) + " 60000") + " " +
                                q("move " + std::to_string(second) + " 62048") + " " +
                                q("resize " + std::to_string(second) + " 180000") + " " +
                                q("rename " + std::to_string(first) + " Shrunk") + " " +
                                q("rename " + std::to_string(second) + " 'Moved Ünï'");
        std::string preview, committed, err;
        ASSERT_EQ(qvdrive("run " + q(img) + " --json " + ops, &preview), 0) << preview;
        ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " + ops + " 2>&1", &err, false), 0)
            << err;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &committed), 0);
        std::map<int, Zone> planned = zonesOf(preview), after = zonesOf(committed);
        ASSERT_EQ(after.size(), 2u) << committed;
        for (auto& [id, z] : planned) {
            bool found = false;
            for (auto& [id2, y] : after) found |= y.base == z.base && y.size == z.size;
            EXPECT_TRUE(found) << "planned " << z.base << "+" << z.size << " not on the disk";
        }
        for (auto& [id, z] : after) {
            EXPECT_EQ(z.valid, "True");
            if (z.base == 2048) {
                EXPECT_LE(z.size, 60000u);
                EXPECT_EQ(z.volumeName, "Shrunk");
                judge(img, z, "Shrunk", files);
            } else {
                EXPECT_EQ(z.base, 62048u);
                EXPECT_GE(z.size, 179000u);
                EXPECT_EQ(z.volumeName, "Moved_Ünï");
                judge(img, z, "Moved Ünï", files);
            }
        }
    }
}

// A format queued through `format ID ntfs NAME` on an empty basic-data
// and an empty type-7 partition; the neighbour keeps its files.
TEST(QVDriveNtfs, FormatMakesAVolumeNtfs3gAccepts) {
    for (const char* t : {"mkntfs", "ntfscp", "ntfsresize", "ntfslabel", "ntfscat", "ntfsinfo", "ntfsfix"})
        if (!haveTool(t)) GTEST_SKIP() << t << " is not installed (scripts/packages/support.txt lists it)";
    Files files;
    for (bool gpt : {true, false}) {
        SCOPED_TRACE(gpt ? "GUID" : "PC");
        TempDir d;
        const std::string img = makeDisk(d, gpt, {{2048, 100000, "KEEP"}, {102400, 120000, nullptr}}, files);
        std::string json, err;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
        int empty = -1;
        for (auto& [id, z] : zonesOf(json))
            if (z.base == 102400) empty = id;
        ASSERT_GE(empty, 0) << json;
        const std::string op = q("format " + std::to_string(empty) + " ntfs 'Fresh Vol'");
        ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " + op + " 2>&1", &err, false), 0)
            << err;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
        Zone made, kept;
        for (auto& [id, z] : zonesOf(json)) (z.base == 102400 ? made : kept) = z;
        EXPECT_EQ(made.supportClass, "NTFSPartitionSupportClass");
        EXPECT_EQ(made.valid, "True");
        EXPECT_EQ(made.volumeName, "Fresh_Vol");
        TempDir x;
        const std::string v = extract(img, made, x, "new.img");
        std::string out;
        EXPECT_EQ(run("ntfsresize --check " + q(v), &out), 0) << out;
        EXPECT_EQ(run("ntfsresize --info --force --no-action " + q(v), &out), 0) << out;
        run("ntfslabel " + q(v), &out, false);
        EXPECT_EQ(firstLine(out), "Fresh Vol");
        EXPECT_EQ(le32(readBytes(img, made.base * 512, 512), 28), made.base) << "hidden sectors";
        judge(img, kept, "KEEP", files);
    }
}

// The first cluster of a system file's $DATA, from ntfsinfo.
uint64_t firstCluster(const std::string& volume, uint32_t record) {
    std::string info;
    EXPECT_EQ(run("ntfsinfo -i " + std::to_string(record) + " -v " + q(volume) + " 2>&1 | grep -A1 -i 'runlist' ", &info), 0)
        << info;
    std::istringstream in(info);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string a, b, c;
        if (w >> a >> b >> c && a == "0x0") return std::stoull(b, nullptr, 16);
    }
    ADD_FAILURE() << info;
    return 0;
}

// Volumes that must keep their place and size: a $LogFile holding more than
// the empty pattern (Windows was not shut down cleanly), one whose restart
// page has the version 2.0 that newer Windows leaves (Fast Startup), which
// the engine does not open, and a boot sector counting more sectors than
// its partition. Each is NTFS to the proxy, shown invalid with its reason,
// and a resize or a move of it is refused with the image byte for byte
// unchanged, not done in the map alone.
TEST(QVDriveNtfs, HeldVolumesAreRefusedForResizeAndMoveAndUnchanged) {
    for (const char* t : {"mkntfs", "ntfscp", "ntfsinfo", "sgdisk"})
        if (!haveTool(t)) GTEST_SKIP() << t << " is not installed (scripts/packages/support.txt lists it)";
    Files files;
    struct Held {
        const char* what;
        const char* reason;
    } helds[] = {
        {"dirty log", "Volume dirty"},
        {"log of version 2.0", "Volume in use by Windows"},
        {"boot sector larger than the partition", "Volume larger than its partition"},
    };
    for (const Held& h : helds) {
        SCOPED_TRACE(h.what);
        TempDir d;
        const std::string img = makeDisk(d, true, {{2048, 100000, "HELD"}, {102400, 100000, "CLEAN"}}, files);
        const uint64_t logStart = 2048 * 512 + firstCluster(d.path("v-2048"), 2) * 4096;
        const std::string what = h.what;
        if (what == "dirty log") writeBytes(img, logStart + 8192, {'D', 'I', 'R', 'T', 'Y'});
        if (what == "log of version 2.0") {
            // A restart page's magic and its version: minor 0 at 26, major 2 at 28.
            writeBytes(img, logStart, {'R', 'S', 'T', 'R'});
            writeBytes(img, logStart + 26, {0, 0, 2, 0});
        }
        if (what == "boot sector larger than the partition") writeBytes(img, 2048 * 512 + 40, {0xF0, 0x49, 0x02, 0, 0, 0, 0, 0});

        std::string json, err;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
        int held = -1, clean = -1;
        for (auto& [id, z] : zonesOf(json)) {
            (z.base == 2048 ? held : clean) = id;
            EXPECT_EQ(z.supportClass, "NTFSPartitionSupportClass") << "the proxy takes the volume for NTFS";
        }
        ASSERT_TRUE(held >= 0 && clean >= 0) << json;
        Zone z = zonesOf(json)[held];
        EXPECT_EQ(z.valid, "False");
        std::string reason = h.reason;
        std::replace(reason.begin(), reason.end(), ' ', '_');
        EXPECT_EQ(z.reason, reason);
        const std::string before = sha("cat " + q(img));
        struct Case {
            const char* what;
            std::string ops;
        } cases[] = {
            {"shrink", q("resize " + std::to_string(held) + " 60000")},
            {"grow", q("resize " + std::to_string(held) + " 100320")},
            {"manual move", q("move " + std::to_string(held) + " 4096")},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_NE(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " + c.ops, &err, true), 0) << err;
            EXPECT_NE(err.find(h.reason), std::string::npos) << err;
            EXPECT_EQ(sha("cat " + q(img)), before);
        }
    }
}

// What a resize cut at one of its writes can leave, made by hand: a cluster
// marked used that no file uses, and the boot sector naming a copy of
// $MFTMirr where record 1 names the mirror. Both keep the volume valid, and
// a resize committed again mends them first and finishes.
TEST(QVDriveNtfs, AVolumeACutResizeLeftIsResizedAgain) {
    for (const char* t : {"mkntfs", "ntfscp", "ntfsinfo", "ntfscluster", "ntfsresize", "ntfslabel", "ntfscat", "ntfsfix",
                          "sgdisk"})
        if (!haveTool(t)) FAIL() << t << " is not installed (scripts/packages/support.txt lists it)";
    Files files;
    TempDir d;
    const std::string img = makeDisk(d, true, {{2048, 100000, "CUT"}}, files);
    const std::string v = d.path("v-2048");
    const uint64_t base = 2048 * 512, spare = 12000;
    std::string out;
    run("ntfscluster -c " + std::to_string(spare) + "-" + std::to_string(spare + 1) + " " + q(v), &out);
    ASSERT_NE(out.find("no inode found"), std::string::npos) << out;
    const std::vector<uint8_t> byte = readBytes(img, base + firstCluster(v, 6) * 4096 + spare / 8, 1);
    writeBytes(img, base + firstCluster(v, 6) * 4096 + spare / 8, {uint8_t(byte[0] | 1u << (spare % 8))});
    writeBytes(img, base + (spare + 1) * 4096, readBytes(img, base + firstCluster(v, 1) * 4096, 4096));
    writeBytes(img, base + 56, {uint8_t(spare + 1), uint8_t((spare + 1) >> 8), 0, 0, 0, 0, 0, 0});
    TempDir x;
    Zone whole;
    whole.base = 2048;
    whole.size = 100000;
    run("ntfsresize --info --force --no-action " + q(extract(img, whole, x, "cut.img")), &out);
    EXPECT_NE(out.find("Bad $MFTMirr lcn"), std::string::npos) << out;

    std::string json, err;
    ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
    const auto [id, z] = *zonesOf(json).begin();
    EXPECT_EQ(z.valid, "True");
    ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " + q("resize " + std::to_string(id) + " 60000") +
                      " 2>&1",
                  &err, false),
              0)
        << err;
    ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
    const Zone after = zonesOf(json).begin()->second;
    EXPECT_LE(after.size, 60000u);  // rounded to whole clusters
    EXPECT_GT(after.size, 59900u);
    judge(img, after, "CUT", files);
}

// `show --json` gives the minimum the resize reaches: a commit to exactly
// that size shrinks the volume, through the proxy (GUID) and directly (PC).
TEST(QVDriveNtfs, ResizeToTheReportedMinimumCommits) {
    for (const char* t : {"mkntfs", "ntfscp", "ntfsresize", "ntfslabel", "ntfscat", "ntfsfix", "sgdisk", "sfdisk"})
        if (!haveTool(t)) FAIL() << t << " is not installed (scripts/packages/support.txt lists it)";
    Files files;
    for (bool gpt : {true, false}) {
        SCOPED_TRACE(gpt ? "GUID" : "PC");
        TempDir d;
        const std::string img = makeDisk(d, gpt, {{2048, 131072, "LEAST"}}, files);
        std::string json, err;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
        ASSERT_EQ(zonesOf(json).size(), 1u) << json;
        const auto [id, z] = *zonesOf(json).begin();
        ASSERT_GT(z.minimum, 0u);
        ASSERT_LT(z.minimum, z.size / 2);
        ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " +
                          q("resize " + std::to_string(id) + " " + std::to_string(z.minimum)) + " 2>&1",
                      &err, false),
                  0)
            << err;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &json), 0);
        const Zone after = zonesOf(json).begin()->second;
        EXPECT_EQ(after.size, z.minimum);
        EXPECT_EQ(after.valid, "True");
        judge(img, after, "LEAST", files, true);
    }
}

}  // namespace
