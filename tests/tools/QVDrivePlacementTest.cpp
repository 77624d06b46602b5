// Where `qvdrive run --commit` puts the partitions it moves: never below the
// disk's first data block, on the disk's grain, without holes behind their
// predecessors; and a manual move lands where the user put it or is refused.
// Judged by sgdisk and sfdisk, and by a marker written at the start of every
// partition before the commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "shared/gpt/GPTTestSupport.h"

using namespace gpttest;

namespace {

int qvdrive(const std::string& args, std::string* out = nullptr) {
    return run(std::string(QVDRIVE_PATH) + " " + args, out, true);
}

struct Span {
    std::string id;
    uint64_t base = 0, size = 0;
};

// The data partitions `show` prints, in disk order.
std::vector<Span> spansOf(const std::string& img) {
    std::string out;
    EXPECT_EQ(qvdrive("show " + q(img), &out), 0) << out;
    std::vector<Span> spans;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Span s;
        std::string type;
        if (!(words >> s.id >> s.base >> s.size >> type) || s.id == "-1" || type == "Free") continue;
        if (line.find("boot-record") != std::string::npos || type == "Apple_partition_map") continue;
        spans.push_back(s);
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.base < b.base; });
    return spans;
}

std::string marker(size_t k) { return "QVMARK" + std::to_string(k) + "."; }

// Writes marker k at the start of the k-th partition.
void markPartitions(const std::string& img, const std::vector<Span>& spans) {
    for (size_t k = 0; k < spans.size(); k++) {
        const std::string m = marker(k);
        writeBytes(img, spans[k].base * 512, std::vector<uint8_t>(m.begin(), m.end()));
    }
}

// The marker at the start of a partition, or -1.
int markerAt(const std::string& img, uint64_t base) {
    const auto bytes = readBytes(img, base * 512, 16);
    const std::string s(bytes.begin(), bytes.end());
    if (s.rfind("QVMARK", 0) != 0) return -1;
    return std::atoi(s.c_str() + 6);
}

std::string sfdiskVerify(const std::string& img) {
    std::string out;
    run("sfdisk --verify " + q(img), &out);
    return out;
}

std::string sgdiskVerify(const std::string& img) {
    std::string out;
    run("sgdisk -v " + q(img), &out);
    return out;
}

// The review's layouts: the first partition of a full disk grows, and on
// a roomy GUID disk a later one grows over its neighbour. Every partition
// the commit moved starts on 1 MiB, none below block 2048, and each keeps
// its data (its marker).
TEST(QVDrivePlacement, MovedPartitionsKeepTheDisksGrainAndFirstDataBlock) {
    GPT_REQUIRE_TOOL("sgdisk");
    GPT_REQUIRE_TOOL("sfdisk");
    struct Row {
        const char* what;
        uint64_t sectors;
        std::string make;        // the command that partitions the image ("%s": its path)
        size_t grows;            // index of the partition that grows
        uint64_t newSize;
        bool pc;
        std::map<size_t, uint64_t> bases;  // partitions whose new base is known
    };
    const std::string gptSix = "sgdisk -o -n1:2048:+4096 -n2:0:+4096 -n3:0:+4096 -n4:0:+4096 -n5:0:+4096 "
                               "-n6:0:+4096 %s >/dev/null";
    const std::string pcSix = "printf 'label: dos\\nstart=2048,size=4096,type=83\\nstart=6144,size=4096,type=83\\n"
                              "start=10240,size=4096,type=83\\nstart=14336,type=5\\nsize=4096,type=83\\n"
                              "size=4096,type=83\\nsize=4096,type=83\\n' | sfdisk -q %s";
    const std::string g1 = "sgdisk -o -n1:2048:+8192 -c1:A -n2:10240:+8192 -c2:B -n3:18432:+8192 -c3:C "
                           "-n4:26624:+8192 -c4:D %s >/dev/null";
    const std::vector<Row> rows = {
        {"full GUID disk, the first partition grows", 38945, gptSix, 0, 16384, false, {}},
        {"full PC disk (three logical), the first partition grows", 40960, pcSix, 0, 12288, true, {}},
        {"full PC disk, the first logical partition grows", 40960, pcSix, 3, 8192, true, {}},
        // B moves behind D, at once behind it: no hole is left at 34816.
        {"roomy GUID disk, the second partition grows over the third", 131072, g1, 1, 16384, false,
         {{1, 34816}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TempDir d;
        const std::string img = d.path("d.img");
        makeImage(img, r.sectors * 512);
        std::string make = r.make;
        make.replace(make.find("%s"), 2, q(img));
        ASSERT_EQ(run(make), 0) << make;
        const std::vector<Span> before = spansOf(img);
        ASSERT_GT(before.size(), r.grows);
        markPartitions(img, before);

        std::string out;
        ASSERT_EQ(qvdrive("run " + q(img) + " --commit " +
                              q("resize " + before[r.grows].id + " " + std::to_string(r.newSize)),
                          &out),
                  0)
            << out;
        const std::vector<Span> after = spansOf(img);
        ASSERT_EQ(after.size(), before.size()) << out;
        std::set<int> seen;
        bool moved = false;
        for (const Span& s : after) {
            const int k = markerAt(img, s.base);
            ASSERT_GE(k, 0) << "no marker at the partition at " << s.base;
            seen.insert(k);
            EXPECT_GE(s.base, 2048u) << "partition " << k << " below the first data block";
            EXPECT_EQ(s.base % 2048, 0u) << "partition " << k << " off the 1 MiB grain at " << s.base;
            EXPECT_EQ(s.size, size_t(k) == r.grows ? r.newSize : before[size_t(k)].size);
            moved |= s.base != before[size_t(k)].base;
            if (auto it = r.bases.find(size_t(k)); it != r.bases.end()) {
                EXPECT_EQ(s.base, it->second);
            }
        }
        EXPECT_EQ(seen.size(), before.size());
        EXPECT_TRUE(moved) << "the growth should move partitions";
        if (r.pc) {
            EXPECT_NE(sfdiskVerify(img).find("No errors detected"), std::string::npos) << sfdiskVerify(img);
        } else {
            EXPECT_NE(sgdiskVerify(img).find("No problems found"), std::string::npos) << sgdiskVerify(img);
        }
    }
}

// A manual move onto a neighbour: the neighbour makes room and the
// partition lands exactly where the user put it, in the preview and on
// disk; when nothing can make room the request is refused and nothing is
// written.
TEST(QVDrivePlacement, AManualMoveIsBindingOrRefused) {
    GPT_REQUIRE_TOOL("sgdisk");
    const std::string g1 = "sgdisk -o -n1:2048:+8192 -c1:A -n2:10240:+8192 -c2:B -n3:18432:+8192 -c3:C "
                           "-n4:26624:+8192 -c4:D %s >/dev/null";
    // A 4096, B 8192, C the rest: A moved onto B leaves B nowhere to go.
    const std::string tight = "sgdisk -o -n1:2048:+4096 -c1:A -n2:0:+8192 -c2:B -n3:0:0 -c3:C %s >/dev/null";
    struct Row {
        std::string make;
        size_t moves;  // index of the partition moved
        uint64_t to;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {g1, 1, 12000, true}, {g1, 1, 2048, true}, {g1, 1, 4000, true},
        {g1, 1, 9000, true},  {g1, 2, 10240, true}, {tight, 0, 6144, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("move " + std::to_string(r.moves) + " to " + std::to_string(r.to));
        TempDir d;
        const std::string img = d.path("d.img");
        makeImage(img, 131072 * 512);
        std::string make = r.make;
        make.replace(make.find("%s"), 2, q(img));
        ASSERT_EQ(run(make), 0);
        const std::vector<Span> before = spansOf(img);
        markPartitions(img, before);
        const auto bytes = readBytes(img, 0, 131072 * 512);
        const std::string op = q("move " + before[r.moves].id + " " + std::to_string(r.to));

        std::string out;
        const int status = qvdrive("run " + q(img) + " --commit " + op, &out);
        if (!r.accepted) {
            EXPECT_EQ(status, 1) << out;
            EXPECT_NE(out.find("cannot be moved to block " + std::to_string(r.to)), std::string::npos) << out;
            EXPECT_TRUE(readBytes(img, 0, 131072 * 512) == bytes) << "a refused move wrote to the disk";
            continue;
        }
        ASSERT_EQ(status, 0) << out;
        // The preview (printed before the commit) already shows it there.
        std::istringstream lines(out);
        bool previewed = false;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string id;
            uint64_t base;
            if (words >> id >> base && id == before[r.moves].id) previewed = base == r.to;
        }
        EXPECT_TRUE(previewed) << out;
        std::string info;
        run("sgdisk -i" + std::to_string(r.moves + 1) + " " + q(img), &info);
        EXPECT_NE(info.find("First sector: " + std::to_string(r.to) + " "), std::string::npos) << info;
        EXPECT_EQ(markerAt(img, r.to), int(r.moves));
        EXPECT_NE(sgdiskVerify(img).find("No problems found"), std::string::npos) << sgdiskVerify(img);
        for (const Span& s : spansOf(img)) EXPECT_GE(markerAt(img, s.base), 0) << "data lost at " << s.base;
    }
}

}  // namespace
