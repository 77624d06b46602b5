// Map-only edits (rename, type, property, reorder, sort, expand, new map)
// queued and committed through `qvdrive run --commit` on GUID, PC and Apple
// images: sgdisk, sfdisk, parted and mmls read back the names, types, order
// and flags the queue showed, the partitions keep their bytes, and edits the
// scheme refuses change nothing on the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "shared/gpt/GPTTestSupport.h"
#include "testkit/Tools.h"

using namespace gpttest;

namespace {

// Returns the exit status and puts the output in out. Standard error stays out by default, so that
// warnings cannot get into JSON that is parsed afterwards; the refusal test asks for it, as it
// looks for the error message.
int qvdrive(const std::string& args, std::string* out, bool withStderr = false) {
    return run(std::string(QVDRIVE_PATH) + " " + args, out, withStderr);
}

// Runs a Python snippet over JSON text; answers its standard output.
std::string python(const std::string& script, const std::string& json) {
    // The JSON reaches Python through a file, so its quotes and length do not matter to the shell.
    // The directory lasts until the function returns, after the script has ended. Broken JSON or a
    // missing key makes Python exit with an error, which fails the test and prints the text.
    TempDir d;
    const std::string file = d.path("in.json");
    std::ofstream(file, std::ios::binary) << json;
    std::string out;
    EXPECT_EQ(run("python3 -c " + q(script) + " < " + q(file), &out, false), 0) << json;
    return out;
}

// "base id" of every named partition of a `show --json` form, by name.
std::map<std::string, int> idsByName(const std::string& json) {
    // Each line holds the name and then the id, and they are read back split at white space, so
    // this suits names without spaces such as p0. Free space and unnamed partitions are left out.
    const std::string out = python(
        "import json,sys\n"
        "for p in json.load(sys.stdin)['partitions']:\n"
        "  if not p['free'] and p['name']: print(p['name'], p['id'])\n",
        json);
    std::map<std::string, int> ids;
    std::istringstream in(out);
    std::string name;
    int id;
    while (in >> name >> id) ids[name] = id;
    return ids;
}

// With p0 at id 3, "rename %p0 hello" becomes "rename 3 hello". All places where a name occurs are
// replaced, and the loop ends because the digits put in hold no percent sign. The ids are known
// only once the image has been made, which is why the tables use placeholders.
std::string withIDs(std::string op, const std::map<std::string, int>& ids) {
    for (const auto& [name, id] : ids)
        for (size_t at; (at = op.find("%" + name)) != std::string::npos;)
            op.replace(at, name.size() + 1, std::to_string(id));
    return op;
}

enum class Scheme { GUID, PC, Apple };

struct Part {
    const char* name;
    // Both count 512-byte sectors. A partition's last sector is base + size - 1, so p0 ends at
    // 6143 and p1 at 16383, the numbers the judges print.
    uint64_t base, size;
};
// The sgdisk and sfdisk commands in Image repeat these numbers as text. A change here has to be
// made there too, or the random bytes would be written outside the partitions.
const std::vector<Part> kParts = {{"p0", 2048, 4096}, {"p1", 8192, 8192}};

// A 64 MiB image with two partitions named p0 and p1 (PC: unnamed, found
// by base), each full of its own bytes.
struct Image {
    // Declared before path because members are initialised in this order and the constructor takes
    // path from dir. The directory lives as long as the Image, so the file stays available to the
    // judges.
    TempDir dir;
    std::string path;
    Scheme scheme;
    std::map<uint64_t, std::vector<uint8_t>> data;  // by base
    std::map<std::string, int> ids;                 // p0, p1

    explicit Image(Scheme s) : path(dir.path("d.img")), scheme(s) {
        makeImage(path, 64ull << 20);
        std::string cmd;
        if (s == Scheme::GUID) {
            // sgdisk's +4096 is a length in sectors, giving 2048 to 6143. The two partitions get
            // different type codes, so a test can tell which of them was changed.
            cmd = "sgdisk -o -n1:2048:+4096 -t1:0700 -c1:p0 -n2:8192:+8192 -t2:8300 -c2:p1 " + q(path) + " >/dev/null";
        } else if (s == Scheme::PC) {
            cmd = "printf 'label: dos\\nstart=2048,size=4096,type=83\\nstart=8192,size=8192,type=83\\n' | sfdisk -q " +
                  q(path);
        } else {
            // The Apple map is built by qvdrive's own newmap and add. The commands are joined with
            // &&, so the first that fails gives the whole line a failing status for the check
            // below.
            cmd = std::string(QVDRIVE_PATH) + " newmap " + q(path) + " apple >/dev/null";
            for (const Part& p : kParts)
                cmd += " && " + std::string(QVDRIVE_PATH) + " add " + q(path) + " " + std::to_string(p.base) + " " +
                       std::to_string(p.size) + " Apple_HFS " + p.name + " >/dev/null";
        }
        EXPECT_EQ(run(cmd), 0) << cmd;
        // The fixed seed gives the same bytes on each run. One generator serves both partitions in
        // turn, so their contents differ and a mix-up between them would be noticed.
        std::mt19937_64 rng(7);
        for (const Part& p : kParts) {
            std::vector<uint8_t> bytes(p.size * 512);
            // Eight bytes are filled at a time; sizes are whole sectors, so the last copy ends
            // exactly at the end of the buffer.
            for (size_t i = 0; i < bytes.size(); i += 8) {
                const uint64_t v = rng();
                std::memcpy(&bytes[i], &v, 8);
            }
            writeBytes(path, p.base * 512, bytes);
            data[p.base] = std::move(bytes);
        }
        std::string json;
        EXPECT_EQ(qvdrive("show " + q(path) + " --json", &json), 0);
        if (s == Scheme::PC) {
            // PC partitions have no names, so they are told apart by their base: 2048 is p0 and
            // the other p1. Boot record entries are skipped, as they are no partitions.
            const std::string out = python(
                "import json,sys\n"
                "for p in json.load(sys.stdin)['partitions']:\n"
                "  if not p['free'] and not p['bootRecord']: print(p['base'], p['id'])\n",
                json);
            std::istringstream in(out);
            uint64_t base;
            int id;
            while (in >> base >> id) ids[base == 2048 ? "p0" : "p1"] = id;
        } else {
            ids = idsByName(json);
        }
        // Without both ids a placeholder such as %p1 would stay in an operation, and a later
        // failure would point to the wrong cause.
        EXPECT_EQ(ids.size(), 2u) << json;
    }
    // Reads at the bases the partitions were created with, so it suits edits of the map alone; an
    // edit that moves a partition would fail here.
    void expectBytesKept() const {
        for (const auto& [base, bytes] : data)
            EXPECT_TRUE(readBytes(path, base * 512, bytes.size()) == bytes) << "partition at " << base;
    }
    std::string parted() const {
        std::string out;
        EXPECT_EQ(run("parted -m -s " + q(path) + " unit s print", &out, false), 0) << out;
        return out;
    }
    // Takes in the whole image, so a comparison also covers both copies of a GUID map and the
    // space between partitions.
    std::vector<uint8_t> whole() const { return readBytes(path, 0, fileSize(path)); }
    // The image path goes last on the command line and the tool has to exit with 0. Where a tool
    // may or should fail, the tests call run directly.
    std::string judge(const std::string& cmd) const {
        std::string out;
        EXPECT_EQ(run(cmd + " " + q(path), &out, false), 0) << cmd << "\n" << out;
        return out;
    }
};

// False, with the test marked skipped, when a judge is missing.
bool requireJudges() {
    for (const char* tool : {"sgdisk", "sfdisk", "parted", "mmls", "python3"})
        if (!haveTool(tool)) {
            // The first missing tool marks the test skipped. The false result is what makes the
            // caller return, since a skip called in here ends just this function.
            testkit::skip_for_missing_judge(tool, "ops.txt");
            return false;
        }
    return true;
}

// The queue `run --json` printed: "descriptiveName|command|warnings" per entry.
std::vector<std::string> queueOf(const std::string& json) {
    // Just the first word of the command is kept, as the words after it can hold ids that differ
    // between images. With no warnings the line ends in its second bar: "Rename|rename|".
    const std::string out = python(
        "import json,sys\n"
        "for o in json.load(sys.stdin)['queue']:\n"
        "  print(o['descriptiveName'] + '|' + o['command'].split(' ')[0] + '|' + ';'.join(o['warnings']))\n",
        json);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

struct Committed {
    const char* what;
    Scheme scheme;
    std::vector<std::string> ops;
    std::vector<std::string> queue;  // descriptiveName|command word|warnings
    std::function<void(const Image&)> judge;
};

TEST(QVDriveMapEdit, CommittedEditsReadBackByTheJudges) {
    if (!requireJudges()) return;
    const std::vector<Committed> cases = {
        {"GUID: a name, a type and Windows visibility", Scheme::GUID,
         {"rename %p0 hello", "settype %p1 Linux_Swap", "property %p0 'GPT Visible In Windows' true"},
         {"Rename|rename|", "Change Type|change-type|Changing partition types can lead to data loss.",
          "Set Property|set|"},
         [](const Image& im) {
             std::string v = im.judge("sgdisk -v");
             EXPECT_NE(v.find("No problems found"), std::string::npos) << v;
             const std::string p = squeeze(im.judge("sgdisk -p"));
             // 2048 + 4096 - 1 is 6143, and 4096 sectors of 512 bytes are 2.0 MiB. Code 0700 shows
             // that the rename left p0's type alone, as p1 on the next line keeps its name through
             // the type change.
             EXPECT_NE(p.find(" 2048 6143 2.0 MiB 0700 hello"), std::string::npos) << p;
             EXPECT_NE(p.find(" 8192 16383 4.0 MiB 8200 p1"), std::string::npos) << p;
             const std::string sf = python(
                 "import json,sys\n"
                 "for p in json.load(sys.stdin)['partitiontable']['partitions']:\n"
                 "  print(p['start'], p['type'], p.get('name',''))\n",
                 im.judge("sfdisk --json"));
             EXPECT_NE(sf.find("2048 EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 hello"), std::string::npos) << sf;
             EXPECT_NE(sf.find("8192 0657FD6D-A4AB-43C4-84E5-0933C84B4F4F p1"), std::string::npos) << sf;
             // Visible in Windows: block 0 holds a record for the partition.
             const std::string mbr = python(
                 "import json,sys\n"
                 "for p in json.load(sys.stdin)['partitiontable']['partitions']:\n"
                 "  print(p['start'], p['size'], p['type'])\n",
                 im.judge("sfdisk --label-nested dos --json"));
             EXPECT_NE(mbr.find("2048 4096 "), std::string::npos) << mbr;
             // p1 was not made visible, so block 0 may have no record that starts at its base.
             EXPECT_EQ(mbr.find("8192 "), std::string::npos) << mbr;
             const std::string parted = im.parted();
             // The fields are start, end, size, file system and name. The file system is empty
             // because the partition is full of random bytes.
             EXPECT_NE(parted.find(":2048s:6143s:4096s::hello:"), std::string::npos) << parted;
         }},
        {"PC: a type", Scheme::PC, {"settype %p1 Windows_FAT_32"},
         {"Change Type|change-type|Changing partition types can lead to data loss."},
         [](const Image& im) {
             im.judge("sfdisk --verify");
             const std::string sf = python(
                 "import json,sys\n"
                 "for p in json.load(sys.stdin)['partitiontable']['partitions']:\n"
                 "  print(p['start'], p['size'], p['type'])\n",
                 im.judge("sfdisk --json"));
             // The whole text is compared, so p0 has to stay type 83 and no other partition may
             // appear.
             EXPECT_EQ(sf, "2048 4096 83\n8192 8192 c\n");
             const std::string mm = squeeze(im.judge("mmls -t dos"));
             EXPECT_NE(mm.find("0000008192 0000016383 0000008192 Win95 FAT32 (0x0c)"), std::string::npos) << mm;
         }},
        {"Apple: order, a name, a type and a flag", Scheme::Apple,
         {"reorder %p1 1", "rename %p0 renamed", "settype %p1 Apple_UFS", "property %p0 Startup true"},
         {"Reorder|reorder|", "Rename|rename|", "Change Type|change-type|Changing partition types can lead to data loss.",
          "Set Property|set|"},
         [](const Image& im) {
             // p1's entry is now the second (parted numbers entries from 1).
             const std::string parted = im.parted();
             // The newline ties the 2 to the start of a line, so an entry 12 would not match. The
             // queue's index 1 is parted's entry 2, since the queue counts from 0; the entry
             // before it is the map's own.
             EXPECT_NE(parted.find("\n2:8192s:16383s:8192s::p1:"), std::string::npos) << parted;
             EXPECT_NE(parted.find(":2048s:6143s:4096s::renamed:"), std::string::npos) << parted;
             const std::string mm = squeeze(im.judge("mmls -t mac"));
             EXPECT_NE(mm.find(" 001 0000008192 0000016383 0000008192 Apple_UFS"), std::string::npos) << mm;
             // The Startup flag (0x80000000) in the status word of renamed's entry.
             const size_t at = mm.find(" 0000002048 0000006143 0000004096 Apple_HFS");
             ASSERT_NE(at, std::string::npos) << mm;
             // The three characters before the match are mmls's slot number, counted from 0. The
             // map starts at block 1, so slot 2 is block 3, at byte 1536.
             const int slot = std::stoi(mm.substr(at - 3, 3));
             const std::vector<uint8_t> entry = readBytes(im.path, 512ull * (1 + slot), 512);
             // An Apple map entry holds its type from byte 48. Finding it there proves that the
             // right block was read before its flags are judged.
             EXPECT_EQ(std::string(entry.begin() + 48, entry.begin() + 57), "Apple_HFS");
             // The status word is big-endian and starts at byte 88, so its top bit is 0x80 in that
             // first byte.
             EXPECT_TRUE(entry[88] & 0x80) << "status " << int(entry[88]);
         }},
    };
    for (const Committed& c : cases) {
        SCOPED_TRACE(c.what);
        Image im(c.scheme);
        std::string args = "run " + q(im.path) + " --commit --json";
        // Each operation is quoted into a single shell argument. Quotes inside it, as around 'GPT
        // Visible In Windows', therefore reach qvdrive, which splits the words itself.
        for (const auto& op : c.ops) args += " " + q(withIDs(op, im.ids));
        std::string out;
        ASSERT_EQ(qvdrive(args, &out), 0) << args;
        EXPECT_EQ(queueOf(out), c.queue);
        c.judge(im);
        im.expectBytesKept();
    }
}

TEST(QVDriveMapEdit, SortAndExpandOnAppleMaps) {
    if (!requireJudges()) return;
    Image im(Scheme::Apple);
    std::string out;
    // Puts p1's entry before p0's, so that the sort below has something to undo; the parted check
    // confirms it before the image grows.
    ASSERT_EQ(qvdrive("run " + q(im.path) + " --commit " + q(withIDs("reorder %p1 1", im.ids)), &out), 0);
    ASSERT_NE(im.parted().find("\n2:8192s:16383s:8192s::p1:"), std::string::npos);
    // The image grows: the map takes the new space as free space.
    ASSERT_EQ(run("truncate -s 128M " + q(im.path)), 0);
    ASSERT_EQ(qvdrive("run " + q(im.path) + " --commit --json sort expand", &out), 0) << out;
    EXPECT_EQ(queueOf(out), (std::vector<std::string>{"Sort|sort|", "Expand P/map|expand-pmap|"}));
    const std::string parted = im.parted();
    // 128 MiB is 262144 sectors of 512 bytes.
    EXPECT_NE(parted.find(":262144s:file:512:512:mac:"), std::string::npos) << parted;
    // Sorted: entry numbers follow the partitions' starts.
    const size_t p0 = parted.find(":2048s:6143s:4096s::p0:"), p1 = parted.find(":8192s:16383s:8192s::p1:");
    ASSERT_NE(p0, std::string::npos) << parted;
    ASSERT_NE(p1, std::string::npos) << parted;
    // rfind goes back from each match to the start of its line, where stoi reads the entry number
    // up to the colon. Comparing the numbers avoids depending on how many entries come before
    // them.
    EXPECT_LT(std::stoi(parted.substr(parted.rfind('\n', p0) + 1)), std::stoi(parted.substr(parted.rfind('\n', p1) + 1)));
    const std::string mm = squeeze(im.judge("mmls -t mac"));
    // The free space starts right after p1, at 8192 + 8192 = 16384, and runs to the new end:
    // 262144 - 16384 = 245760 sectors.
    EXPECT_NE(mm.find("0000016384 0000262143 0000245760 Apple_Free"), std::string::npos) << mm;
    im.expectBytesKept();
}

// Edits the scheme refuses: exit 1 with the map's reason, nothing written.
TEST(QVDriveMapEdit, RefusedEditsLeaveTheDiskAsItWas) {
    if (!requireJudges()) return;
    struct Refused {
        Scheme scheme;
        std::string op;
        std::string reason;  // part of the message
    };
    // The long names are one past their limits, 37 against 36 and 33 against 32. Expand is refused
    // on the Apple image because its map already covers the whole disk; the test above grows the
    // image first.
    const std::vector<Refused> cases = {
        {Scheme::GUID, "rename %p0 " + std::string(37, 'n'), "at most 36 UTF-16 code units"},
        {Scheme::GUID, "rename %p0 ''", "empty name"},
        {Scheme::GUID, "settype %p0 NoSuchType", "cannot hold a partition of type \"NoSuchType\""},
        {Scheme::GUID, "reorder %p0 1", "cannot put this partition's entry"},
        {Scheme::GUID, "sort", "Only Apple partition maps are sorted"},
        {Scheme::GUID, "property %p0 'GPT Visible In Windows' maybe", "is not a value"},
        {Scheme::PC, "rename %p0 name", "cannot be renamed"},
        {Scheme::PC, "settype %p0 Windows_Extended", "cannot hold"},
        {Scheme::PC, "expand", "cannot be expanded"},
        {Scheme::Apple, "rename %p0 " + std::string(33, 'a'), "at most 32 bytes"},
        {Scheme::Apple, "reorder %p0 99", "Index 99 lies outside"},
        {Scheme::Apple, "expand", "cannot be expanded"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.op);
        Image im(c.scheme);
        const std::vector<uint8_t> before = im.whole();
        std::string out;
        // An edit that works comes first: the refusal stops the whole run.
        const std::string first = c.scheme == Scheme::GUID ? "settype %p1 Linux_Swap"
                                  : c.scheme == Scheme::PC ? "settype %p1 Windows_FAT_32"
                                                           : "settype %p1 Apple_UFS";
        // The good edit and the refused one share a run, so an unchanged image shows that the
        // commit does not write the part of the queue that worked. Standard error is included
        // because the reason is looked for in the output.
        EXPECT_EQ(qvdrive("run " + q(im.path) + " --commit " + q(withIDs(first, im.ids)) + " " +
                              q(withIDs(c.op, im.ids)),
                          &out, true),
                  1);
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_TRUE(im.whole() == before) << "nothing is written";
    }
}

TEST(QVDriveMapEdit, NewMapLeavesAnEmptyMapOrIsUndone) {
    if (!requireJudges()) return;
    {
        SCOPED_TRACE("GUID to GUID");
        Image im(Scheme::GUID);
        std::string out;
        ASSERT_EQ(qvdrive("run " + q(im.path) + " --commit --json " + q(withIDs("rename %p0 gone", im.ids)) +
                              " 'newmap gpt'",
                          &out),
                  0);
        // The rename queued first is gone from the list: a new map replaces the edits before it,
        // as there is no partition left for them to act on.
        EXPECT_EQ(queueOf(out), (std::vector<std::string>{"Make Map|makemap|All data on this device will be lost."}));
        EXPECT_NE(im.judge("sgdisk -v").find("No problems found"), std::string::npos);
        const std::string p = im.judge("sgdisk -p");
        EXPECT_EQ(p.find("p1"), std::string::npos) << p;
        EXPECT_NE(p.find("Number  Start (sector)    End (sector)  Size       Code  Name\n"), std::string::npos);
        // "Name\n" is five characters long and ends sgdisk's table heading, so an empty rest means
        // that no partition rows follow.
        EXPECT_EQ(p.substr(p.find("Name\n") + 5), "") << "no partitions";
    }
    {
        SCOPED_TRACE("PC to Apple");
        Image im(Scheme::PC);
        std::string out;
        ASSERT_EQ(qvdrive("run " + q(im.path) + " --commit 'newmap apple'", &out), 0);
        const std::string mm = squeeze(im.judge("mmls -t mac"));
        EXPECT_NE(mm.find("Apple_partition_map"), std::string::npos) << mm;
        EXPECT_EQ(mm.find("Apple_HFS"), std::string::npos) << mm;
        EXPECT_NE(mm.find("Apple_Free"), std::string::npos) << mm;
        std::string dos;
        // sfdisk has to fail here, so it is run directly and not through judge, which expects
        // success.
        EXPECT_NE(run("sfdisk --json " + q(im.path) + " 2>&1", &dos), 0) << "no PC map is left: " << dos;
    }
    {
        SCOPED_TRACE("Apple to PC");
        Image im(Scheme::Apple);
        std::string out;
        ASSERT_EQ(qvdrive("run " + q(im.path) + " --commit 'newmap pc'", &out), 0);
        const std::string sf = im.judge("sfdisk --json");
        EXPECT_NE(sf.find("\"label\": \"dos\""), std::string::npos) << sf;
        EXPECT_EQ(sf.find("\"partitions\""), std::string::npos) << sf;
        std::string mac;
        // The status is ignored because mmls may well fail once the Apple map is gone. What counts
        // is that neither output mentions an old partition.
        run("mmls -t mac " + q(im.path), &mac, true);
        EXPECT_EQ(mac.find("Apple_HFS"), std::string::npos) << mac;
    }
    {
        SCOPED_TRACE("undone before the commit");
        Image im(Scheme::GUID);
        std::string out;
        ASSERT_EQ(qvdrive("run " + q(im.path) + " --commit --json " + q(withIDs("rename %p0 kept", im.ids)) +
                              " 'newmap pc' undo",
                          &out),
                  0);
        // Undo takes back just the new map, the last step. The rename that the new map had pushed
        // out of the queue is there again and is the one edit committed, so p0 is renamed and p1
        // keeps its type 8300.
        EXPECT_EQ(queueOf(out), (std::vector<std::string>{"Rename|rename|"}));
        const std::string p = squeeze(im.judge("sgdisk -p"));
        EXPECT_NE(p.find(" 2048 6143 2.0 MiB 0700 kept"), std::string::npos) << p;
        EXPECT_NE(p.find(" 8192 16383 4.0 MiB 8300 p1"), std::string::npos) << p;
        im.expectBytesKept();
    }
}

}  // namespace
