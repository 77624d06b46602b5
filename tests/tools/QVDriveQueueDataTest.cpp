// Queues of creates, deletes and resizes that make partitions move, committed
// through `qvdrive run --commit` on GUID, PC and Apple images whose
// partitions hold data: the maps pass sgdisk, sfdisk, mmls and parted, the
// disk holds the layout the queue showed, and every surviving partition keeps
// its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "shared/gpt/GPTTestSupport.h"
#include "testkit/Tools.h"

using namespace gpttest;

namespace {

struct Span {
    uint64_t base, size;
    bool operator==(const Span&) const = default;
};

int qvdrive(const std::string& args, std::string* out, bool withStderr) {
    return run(std::string(QVDRIVE_PATH) + " " + args, out, withStderr);
}

// "id base size" of every real partition in a `show --json` form.
std::map<int, Span> partitionsOf(const std::string& json) {
    const std::string py =
        "import json,sys\n"
        "m=json.load(sys.stdin)\n"
        "for p in m['partitions']:\n"
        "  if not p['free'] and not p['temporary'] and not p.get('bootRecord',False)"
        " and p['type']!='Apple_partition_map': "
        "print(p['id'],p['base'],p['size'])\n";
    TempDir d;
    const std::string file = d.path("map.json");
    std::ofstream(file, std::ios::binary) << json;
    std::string out;
    EXPECT_EQ(run("python3 -c " + q(py) + " < " + q(file), &out, false), 0) << json;
    std::map<int, Span> parts;
    std::istringstream in(out);
    int id;
    Span s;
    while (in >> id >> s.base >> s.size) parts[id] = s;
    return parts;
}

std::vector<Span> spans(const std::map<int, Span>& parts) {
    std::vector<Span> out;
    for (auto& [id, s] : parts) out.push_back(s);
    std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.base < b.base; });
    return out;
}

enum class Scheme { GUID, PC, Apple };

struct Case {
    const char* what;
    Scheme scheme;
    std::vector<Span> parts;
    // OPs with partition IDs written as %0, %1, ... for the n-th partition.
    std::vector<std::string> ops;
};

std::string withIDs(std::string op, const std::vector<int>& ids) {
    for (size_t n = 0; n < ids.size(); n++) {
        const std::string mark = "%" + std::to_string(n);
        for (size_t at; (at = op.find(mark)) != std::string::npos;) op.replace(at, mark.size(), std::to_string(ids[n]));
    }
    return op;
}

TEST(QVDriveRun, QueuesThatForceMovesKeepEveryPartitionsBytes) {
    GPT_REQUIRE_TOOL("sgdisk");
    GPT_REQUIRE_TOOL("sfdisk");
    GPT_REQUIRE_TOOL("parted");
    // 64 MiB disks. GUID: 4 partitions, the free space split into gaps of
    // 2014, 2048, 8192 and 79 blocks.
    const std::vector<Span> gpt = {{2048, 4096}, {6144, 16384}, {24576, 8192}, {40960, 90000}};
    const std::vector<Span> pc = {{2048, 4096}, {6144, 16384}, {24576, 8192}};
    const std::vector<Case> cases = {
        {"GUID: a grow into the next partition, a delete, a create", Scheme::GUID, gpt,
         {"resize %0 8192", "delete %3", "create 60000 30000 Linux_Filesystem new"}},
        {"GUID: a shrink and a create larger than the room it frees", Scheme::GUID, gpt,
         {"resize %1 4096", "create 10240 16000 Linux_Filesystem big", "resize %2 12000"}},
        {"GUID: a grow into a gap, then a grow that needs the partition after it to move", Scheme::GUID, gpt,
         {"resize %2 12288", "resize %1 20480", "delete %0", "create 2048 2048 Linux_Filesystem first"}},
        {"PC: a grow into the next partition and a create", Scheme::PC, pc,
         {"resize %0 8192", "create 60000 20000 Linux_Ext2FS"}},
        {"PC: a delete, then a grow over its room and beyond", Scheme::PC, pc,
         {"delete %1", "resize %0 24000", "create 2048 1024 Linux_Ext2FS"}},
        {"Apple: a grow into the next partition and a create", Scheme::Apple, gpt,
         {"resize %0 8192", "delete %3", "create 40000 30000 Apple_HFS new"}},
        {"Apple: a shrink and a create larger than the room it frees", Scheme::Apple, gpt,
         {"resize %1 4096", "create 10240 16000 Apple_HFS big", "resize %2 12000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string img = d.path("d.img");
        makeImage(img, 64ull << 20);
        std::string cmd;
        if (c.scheme == Scheme::Apple) {
            cmd = std::string(QVDRIVE_PATH) + " newmap " + q(img) + " apple";
            for (size_t i = 0; i < c.parts.size(); i++)
                cmd += " && " + std::string(QVDRIVE_PATH) + " add " + q(img) + " " + std::to_string(c.parts[i].base) +
                       " " + std::to_string(c.parts[i].size) + " Apple_HFS p" + std::to_string(i);
            cmd += " >/dev/null";
        } else if (c.scheme == Scheme::PC) {
            std::string script = "label: dos\n";
            for (auto& p : c.parts)
                script += "start=" + std::to_string(p.base) + ",size=" + std::to_string(p.size) + ",type=83\n";
            cmd = "printf '" + script + "' | sfdisk -q " + q(img);
        } else {
            cmd = "sgdisk -o";
            for (size_t i = 0; i < c.parts.size(); i++)
                cmd += " -n" + std::to_string(i + 1) + ":" + std::to_string(c.parts[i].base) + ":+" +
                       std::to_string(c.parts[i].size) + " -c" + std::to_string(i + 1) + ":p" + std::to_string(i);
            cmd += " " + q(img) + " >/dev/null";
        }
        ASSERT_EQ(run(cmd), 0);
        // Every partition full of its own bytes.
        std::mt19937_64 rng(42);
        std::map<uint64_t, std::vector<uint8_t>> data;  // by base
        for (auto& p : c.parts) {
            std::vector<uint8_t> bytes(p.size * 512);
            for (size_t i = 0; i < bytes.size(); i += 8) {
                const uint64_t v = rng();
                std::memcpy(&bytes[i], &v, 8);
            }
            writeBytes(img, p.base * 512, bytes);
            data[p.base] = std::move(bytes);
        }

        std::string out;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &out, false), 0);
        const std::map<int, Span> before = partitionsOf(out);
        ASSERT_EQ(before.size(), c.parts.size());
        std::vector<int> ids;
        std::map<int, uint64_t> oldBase;
        for (auto& p : c.parts)
            for (auto& [id, s] : before)
                if (s.base == p.base) ids.push_back(id), oldBase[id] = p.base;
        ASSERT_EQ(ids.size(), c.parts.size());

        std::string args = "run " + q(img) + " --commit --json";
        for (auto& op : c.ops) args += " " + q(withIDs(op, ids));
        std::string err;
        ASSERT_EQ(qvdrive(args, &out, false), 0) << (qvdrive(args.substr(0, args.find(" --commit")) + " --json" +
                                                                 args.substr(args.find(" --json") + 7),
                                                             &err, true),
                                                      err);
        const std::map<int, Span> planned = partitionsOf(out);

        // The disk holds the layout the queue showed.
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &out, false), 0);
        EXPECT_EQ(spans(partitionsOf(out)), spans(planned));

        bool moved = false;
        for (auto& [id, base] : oldBase) {
            auto it = planned.find(id);
            if (it == planned.end()) continue;  // deleted
            const Span now = it->second;
            moved |= now.base != base;
            const auto& was = data[base];
            const size_t keep = std::min<size_t>(was.size(), now.size * 512);
            EXPECT_TRUE(readBytes(img, now.base * 512, keep) == std::vector<uint8_t>(was.begin(), was.begin() + keep))
                << "partition from " << base << " now at " << now.base;
        }
        EXPECT_TRUE(moved) << "the queue was meant to move a partition";

        // The judges.
        std::string judged;
        if (c.scheme == Scheme::Apple) {
            if (testkit::require_judge("mmls", "ops.txt")) {
                EXPECT_EQ(run("mmls -t mac " + q(img), &judged), 0) << judged;
            }
        } else if (c.scheme == Scheme::PC) {
            EXPECT_EQ(run("sfdisk --verify " + q(img), &judged), 0) << judged;
        } else {
            EXPECT_EQ(run("sgdisk -v " + q(img), &judged), 0);
            EXPECT_NE(judged.find("No problems found"), std::string::npos) << judged;
        }
        EXPECT_EQ(run("parted -m -s " + q(img) + " unit s print", &judged), 0) << judged;
        EXPECT_EQ(judged.find("Error"), std::string::npos) << judged;
    }
}

}  // namespace
