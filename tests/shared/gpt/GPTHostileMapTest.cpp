// GUID tables whose headers contradict themselves, with valid CRCs: each is
// shown (never a crash), read-only with its reason, never offers a table's
// blocks as free space, and a commit leaves the image byte for byte as it
// was. sgdisk -v judges each fixture flawed, but for a last usable block over
// the alternate table, which it takes at its word and counts as free space.
#include <gtest/gtest.h>

#include <functional>

#include "shared/gpt/GPTBytes.h"
#include "shared/gpt/GPTTestSupport.h"

using namespace gpttest;

namespace {

const std::string kDrive = QVDRIVE_PATH;
constexpr uint64_t kBlocks = 131072;  // a 64 MiB image of 512-byte blocks

// Prints "FREE-OVER-TABLE" when a free zone of `show --json` touches the
// MBR, a header or an array (128 entries at 2 and at the end), then the
// `writable` flag.
const char* kFreeCheck =
    "import json,sys\n"
    "m=json.load(sys.stdin)\n"
    "D=131072\n"
    "tables=[(0,34),(D-33,D)]\n"
    "for p in m['partitions']:\n"
    "  if p['free'] and p['size']>0:\n"
    "    for b,e in tables:\n"
    "      if p['base']<e and p['base']+p['size']>b: print('FREE-OVER-TABLE',p['base'],p['size'])\n"
    "print('writable', m['writable'])\n";

struct Case {
    const char* what;
    const char* sgdisk;  // the partitions the fixture starts from
    const char* verdict;  // in sgdisk -v's answer; null: it reports a problem
    std::function<void(std::vector<uint8_t>& header, std::vector<uint8_t>& array, bool primary)> edit;
};

TEST(GPTHostileMap, ContradictoryHeadersAreReadOnlyWithTheirReason) {
    for (const char* tool : {"sgdisk", "python3"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/gpt.txt lists it)";
    const std::vector<Case> cases = {
        {"first usable inside the primary array, an EFI partition near it", "-n 1:40:+512K -t 1:EF00", nullptr,
         [](std::vector<uint8_t>& h, std::vector<uint8_t>&, bool) { gpt::put64(&h[40], 2); }},
        {"first usable inside the primary array", "-n 1:2048:+1M", nullptr,
         [](std::vector<uint8_t>& h, std::vector<uint8_t>&, bool) { gpt::put64(&h[40], 2); }},
        {"last usable over the alternate table", "-n 1:2048:+1M", "128990 free sectors",
         [](std::vector<uint8_t>& h, std::vector<uint8_t>&, bool) { gpt::put64(&h[48], kBlocks - 1); }},
        {"an entry over the alternate array", "-n 1:2048:+1M -n 2:8192:+1M", nullptr,
         [](std::vector<uint8_t>&, std::vector<uint8_t>& a, bool) {
             if (a.size() >= 256) gpt::put64(&a[128 + 40], kBlocks - 10);
         }},
        {"an entry over the primary array", "-n 1:2048:+1M -n 2:8192:+1M", nullptr,
         [](std::vector<uint8_t>&, std::vector<uint8_t>& a, bool) {
             if (a.size() >= 256) gpt::put64(&a[128 + 32], 20);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string img = d.path("h.img");
        makeImage(img, kBlocks * 512);
        ASSERT_EQ(run(std::string("sgdisk -o -a 8 ") + c.sgdisk + " " + q(img)), 0);
        editGPT(img, 512, [&](std::vector<uint8_t>& h, std::vector<uint8_t>& a) {
            c.edit(h, a, gpt::get64(&h[24]) == 1);
        });
        std::string out;
        EXPECT_NE(run("sgdisk -v " + q(img), &out), -1);
        if (c.verdict)
            EXPECT_NE(out.find(c.verdict), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("No problems found"), std::string::npos) << out;

        const auto before = readBytes(img, 0, fileSize(img));
        ASSERT_EQ(run(kDrive + " show " + q(img), &out), 0) << out;
        EXPECT_NE(out.find("scheme gpt"), std::string::npos) << out;
        EXPECT_NE(out.find("not writable: "), std::string::npos) << out;
        ASSERT_EQ(run(kDrive + " show " + q(img) + " --json | python3 -c " + q(kFreeCheck), &out, false), 0);
        EXPECT_EQ(out.find("FREE-OVER-TABLE"), std::string::npos) << out;
        EXPECT_NE(out.find("writable False"), std::string::npos) << out;
        EXPECT_EQ(run(kDrive + " run " + q(img) + " --commit " + q("create 40960 2048 Linux_Filesystem x"), &out), 1)
            << out;
        EXPECT_NE(out.find("cannot be written"), std::string::npos) << out;
        EXPECT_TRUE(readBytes(img, 0, fileSize(img)) == before);
    }
}

// Block 0 protects a GUID table that the reader cannot take at the disk's
// sector size: the disk is a GUID disk shown read-only with its reason,
// never a PC disk whose protective record could be deleted. A table of
// 2000 entries fits the 1 MiB before the first partition and is read and
// written; one written for 4096-byte sectors is found on a 512-byte image.
TEST(GPTHostileMap, ProtectedTablesTheReaderCannotTakeStayGUIDDisks) {
    for (const char* tool : {"sgdisk", "mmls", "python3"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/gpt.txt lists it)";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool writable;
        const char* reason;  // after "not writable: "
        const char* listed;  // a partition line of `show`, or null
    };
    auto sgdisk = [](const std::string& args) {
        return [args](const std::string& img) {
            makeImage(img, kBlocks * 512);
            ASSERT_EQ(run("sgdisk " + args + " " + q(img)), 0);
        };
    };
    const std::vector<Case> cases = {
        {"2000 entries", sgdisk("-o --resize-table=2000 -n 1:2048:+1M"), true, nullptr, "2048"},
        {"both headers damaged",
         [&](const std::string& img) {
             sgdisk("-o -n 1:2048:+1M")(img);
             writeBytes(img, 512 + 16, {0, 0, 0, 0});
             writeBytes(img, (kBlocks - 1) * 512 + 16, {0, 0, 0, 0});
         },
         false, "neither copy", nullptr},
        {"last usable below the first in both headers",
         [&](const std::string& img) {
             sgdisk("-o -n 1:2048:+1M")(img);
             editGPT(img, 512, [](std::vector<uint8_t>& h, std::vector<uint8_t>&) { gpt::put64(&h[48], 2); });
         },
         false, "neither copy", nullptr},
        {"a table for 4096-byte sectors",
         [](const std::string& img) {
             makeImage(img, kBlocks * 512);
             ASSERT_EQ(run(kDrive + " --block-size 4096 newmap " + q(img) + " gpt"), 0);
             ASSERT_EQ(run(kDrive + " --block-size 4096 add " + q(img) + " 8192 16384 Linux_Filesystem four"), 0);
         },
         false, "written for 4096-byte sectors", "8192"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string img = d.path("p.img");
        c.make(img);
        std::string out;
        ASSERT_EQ(run(kDrive + " show " + q(img), &out), 0) << out;
        EXPECT_NE(out.find("scheme gpt"), std::string::npos) << out;
        EXPECT_EQ(out.find("EFI_Indicator"), std::string::npos) << out;
        if (c.listed) {
            EXPECT_NE(out.find(c.listed), std::string::npos) << out;
        }
        const auto before = readBytes(img, 0, fileSize(img));
        const int rc = run(kDrive + " run " + q(img) + " --commit " + q("create 40960 2048 Linux_Filesystem x"), &out);
        if (c.writable) {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_EQ(run("sgdisk -v " + q(img), &out), 0);
            EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
            EXPECT_EQ(run("sgdisk -p " + q(img), &out), 0);
            EXPECT_NE(out.find("holds up to 2000 entries"), std::string::npos) << out;
            EXPECT_NE(squeeze(out).find(" 40960 43007 "), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(rc, 1) << out;
        EXPECT_NE(out.find("cannot be written"), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_TRUE(readBytes(img, 0, fileSize(img)) == before);
        ASSERT_EQ(run(kDrive + " show " + q(img) + " --json", &out), 0);
        EXPECT_NE(out.find("\"writable\": false"), std::string::npos) << out;
    }
    // The judge reads the 4096-byte table where we show it.
    TempDir d;
    const std::string img = d.path("k.img");
    cases.back().make(img);
    std::string out;
    ASSERT_EQ(run("mmls -b 4096 -t gpt " + q(img), &out), 0);
    EXPECT_NE(out.find("0000001024   0000003071   0000002048   four"), std::string::npos) << out;
}

// A zero type GUID is an unused slot, whatever its other bytes say: it is no
// partition, it cannot be created, and its bytes stay; entries a commit does
// not touch (a name with a lone surrogate and bytes after its end included)
// are written back byte for byte.
TEST(GPTHostileMap, UnusedSlotsAndUntouchedEntriesKeepTheirBytes) {
    for (const char* tool : {"sgdisk", "partx", "python3"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/gpt.txt lists it)";
    TempDir d;
    const std::string img = d.path("z.img");
    makeImage(img, kBlocks * 512);
    ASSERT_EQ(run("sgdisk -o -n 1:2048:+1M -c 1:keep -n 2:8192:+1M " + q(img)), 0);
    editGPT(img, 512, [](std::vector<uint8_t>&, std::vector<uint8_t>& a) {
        if (a.size() < 4 * 128) return;
        // Slot 0's name: "ab", a lone high surrogate, a zero unit, then 'z'.
        const uint8_t name[] = {0x61, 0, 0x62, 0, 0x00, 0xD8, 0, 0, 0x7A, 0};
        std::copy(std::begin(name), std::end(name), a.begin() + 56);
        // Slot 3: a zero type over 20000..60000, named.
        gpt::put64(&a[3 * 128 + 32], 20000);
        gpt::put64(&a[3 * 128 + 40], 60000);
        a[3 * 128 + 56] = 's';
        a[3 * 128 + 20] = 0x42;
    });
    const auto array = readBytes(img, 2 * 512, 128 * 128);
    std::string out;
    ASSERT_EQ(run(kDrive + " show " + q(img), &out), 0) << out;
    EXPECT_EQ(squeeze(out).find(" 20000 "), std::string::npos) << out;
    run("partx --show -g -o START " + q(img), &out, false);
    EXPECT_EQ(squeeze(out), " 2048\n 8192\n");
    ASSERT_EQ(run(kDrive + " run " + q(img) + " --commit " + q("create 70000 2048 Linux_Filesystem new"), &out), 0)
        << out;
    EXPECT_EQ(run(kDrive + " add " + q(img) + " 100000 100 00000000-0000-0000-0000-000000000000 zero", &out), 1);
    const auto after = readBytes(img, 2 * 512, 128 * 128);
    for (size_t slot : {0, 1, 3})
        EXPECT_TRUE(std::equal(array.begin() + slot * 128, array.begin() + slot * 128 + 128, after.begin() + slot * 128))
            << "slot " << slot;
    EXPECT_EQ(run("sgdisk -v " + q(img), &out), 0);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    run("partx --show -g -o START " + q(img), &out, false);
    EXPECT_EQ(squeeze(out), " 2048\n 8192\n70000\n");
}

// Another tool's hybrid MBR survives an unrelated edit: a record whose code
// has no GUID equivalent (0x83 for a Linux partition) stays, and no entry is
// renumbered; once that partition moves, its record is left out and the
// user is told, the other records stay.
TEST(GPTHostileMap, HybridRecordsOfOtherToolsAreKept) {
    for (const char* tool : {"sgdisk", "gdisk", "python3"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/gpt.txt lists it)";
    TempDir d;
    const std::string img = d.path("hy.img");
    makeImage(img, kBlocks * 512);
    ASSERT_EQ(run("sgdisk -o -n 1:2048:+8M -t 1:EF00 -n 2:0:+8M -t 2:AF00 -n 3:0:+8M -t 3:0700 -n 4:0:+8M -t 4:8300 " +
                  q(img)),
              0);
    ASSERT_EQ(run("sgdisk -h 3:4 " + q(img)), 0);
    const auto recordsBefore = readBytes(img, 446, 64);
    std::string entries;
    run("sgdisk -p " + q(img) + " | tail -4", &entries, false);

    std::string out;
    ASSERT_EQ(run(kDrive + " add " + q(img) + " 70000 20000 Linux_Filesystem new", &out), 0) << out;
    EXPECT_TRUE(readBytes(img, 446, 64) == recordsBefore);
    run("sgdisk -p " + q(img) + " | tail -5 | head -4", &out, false);
    EXPECT_EQ(out, entries);
    run("gdisk -l " + q(img), &out);
    EXPECT_NE(out.find("MBR: hybrid"), std::string::npos) << out;
    EXPECT_EQ(run("sgdisk -v " + q(img), &out), 0);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;

    // The Linux partition moves: its record goes, the Data record stays.
    std::string id;
    run(kDrive + " show " + q(img) + " --json | python3 -c " +
            q("import json,sys\nfor p in json.load(sys.stdin)['partitions']:\n"
              "  if p['base']==51200: print(p['id'])\n"),
        &id, false);
    id.erase(id.find_last_not_of('\n') + 1);
    ASSERT_EQ(run(kDrive + " run " + q(img) + " --commit " + q("move " + id + " 100000"), &out), 0) << out;
    EXPECT_NE(out.find("is left out"), std::string::npos) << out;
    run("sgdisk -O " + q(img), &out, false);
    EXPECT_NE(squeeze(out).find(" 34816 51199 primary 0x07"), std::string::npos) << out;
    EXPECT_EQ(out.find("0x83"), std::string::npos) << out;
    EXPECT_EQ(run("sgdisk -v " + q(img), &out), 0);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    run("sgdisk -p " + q(img), &out, false);
    EXPECT_NE(squeeze(out).find("3 34816 51199 8.0 MiB 0700"), std::string::npos) << out;
}

}  // namespace
