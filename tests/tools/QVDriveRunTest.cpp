// `qvdrive run`: the operation splitter, and the driver's answers to bad
// operations, unreadable disks and kinds not built yet (nothing written).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "shared/gpt/GPTTestSupport.h"
#include "tools/qvdrive/ShellWords.h"

using namespace gpttest;

namespace {

TEST(ShellWords, SplitsAsAShellDoes) {
    struct Row {
        std::string line;
        std::vector<std::string> words;
    };
    const std::vector<Row> rows = {
        {"rename 3 name", {"rename", "3", "name"}},
        {"  rename\t3   name  ", {"rename", "3", "name"}},
        {"rename 3 'two words'", {"rename", "3", "two words"}},
        {"rename 3 \"two words\"", {"rename", "3", "two words"}},
        {"rename 3 two\\ words", {"rename", "3", "two words"}},
        {"rename 3 a'b c'd", {"rename", "3", "ab cd"}},
        {"rename 3 ''", {"rename", "3", ""}},
        {"rename 3 \"say \\\"hi\\\" \\\\ \\$HOME \\n\"", {"rename", "3", "say \"hi\" \\ $HOME \\n"}},
        {"rename 3 '$(rm -rf /)' `id` *", {"rename", "3", "$(rm -rf /)", "`id`", "*"}},
        {"rename 3 'it'\\''s'", {"rename", "3", "it's"}},
        {"", {}},
    };
    for (auto& r : rows) {
        std::vector<std::string> words;
        std::string err;
        EXPECT_TRUE(hv_split_shell_words(r.line, &words, &err)) << r.line << ": " << err;
        EXPECT_EQ(words, r.words) << r.line;
    }
    for (const std::string bad : {"rename 3 'open", "rename 3 \"open", "rename 3 end\\"}) {
        std::vector<std::string> words;
        std::string err;
        EXPECT_FALSE(hv_split_shell_words(bad, &words, &err)) << bad;
        EXPECT_FALSE(err.empty());
    }
}

int qvdrive(const std::string& args, std::string* out = nullptr) {
    return run(std::string(QVDRIVE_PATH) + " " + args, out, true);
}

// The ID `show` prints for the partition of that name.
std::string idOf(const std::string& img, const std::string& name) {
    std::string out;
    EXPECT_EQ(qvdrive("show " + q(img), &out), 0);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id, base, size, type, n;
        if (words >> id >> base >> size >> type >> n && n == name) return id;
    }
    ADD_FAILURE() << "no partition " << name << "\n" << out;
    return "0";
}

TEST(QVDriveRun, RefusalsAndUsageErrorsWriteNothing) {
    GPT_REQUIRE_TOOL("sgdisk");
    TempDir d;
    const std::string img = d.path("d.img");
    makeImage(img, 8ull << 20);
    ASSERT_EQ(run("sgdisk -o -n1:2048:+1M -c1:alpha " + q(img) + " >/dev/null"), 0);
    const auto before = readBytes(img, 0, 8ull << 20);
    const std::string alpha = idOf(img, "alpha");
    struct Row {
        std::string ops;
        int status;
        std::string says;
    };
    const std::vector<Row> rows = {
        {q("rename 0 'new name'"), 1, "not supported yet"},
        {q("create 4096 200000 Linux_Filesystem"), 1, "leave no room to place the partitions"},
        {q("create 4096 2048 No_Such_Type"), 1, "Unable to create new partition with specified details."},
        {q("create 16400 2048 Linux_Filesystem"), 1, "The new partition would start past the end of the disk."},
        {q("delete 999"), 1, "Unable to delete the specified partition."},
        {q("resize 999 4096"), 1, "no partition has ID 999"},
        {q("format 0 NoSuchSupportClass"), 1, "no filesystem support named NoSuchSupportClass"},
        {q("delete " + alpha) + " " + q("undo") + " " + q("undo"), 1, "nothing to undo"},
        {"--commit " + q("create 4096 2048 Linux_Filesystem") + " " + q("create 4096 200000 Linux_Filesystem"), 1,
         "leave no room"},
        {q("undo"), 1, "nothing to undo"},
        {q("redo"), 1, "nothing to redo"},
        {q("resize x 10"), 2, "usage: resize ID SIZE"},
        {q("delete"), 2, "usage: delete ID"},
        {q("move 0 1 2"), 2, "usage: move ID BASE"},
        {q("rename 0 'open"), 2, "single quote is not closed"},
        {q("frobnicate 0"), 2, "unknown operation"},
        {q(""), 2, "an empty operation"},
        {"--commit " + q("wipe 0"), 1, "not supported yet"},
        {"--bogus " + q("wipe 0"), 2, ""},
    };
    for (auto& r : rows) {
        std::string out;
        EXPECT_EQ(qvdrive("run " + q(img) + " " + r.ops, &out), r.status) << r.ops << "\n" << out;
        EXPECT_NE(out.find(r.says), std::string::npos) << r.ops << "\n" << out;
        EXPECT_TRUE(readBytes(img, 0, 8ull << 20) == before) << r.ops;
    }
    std::string out;
    EXPECT_EQ(qvdrive("run " + q(d.path("missing.img")) + " undo", &out), 1);
    EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
}

// undo and redo step the controller's history, one step per OP.
TEST(QVDriveRun, UndoAndRedoStepTheQueue) {
    GPT_REQUIRE_TOOL("sgdisk");
    TempDir d;
    const std::string img = d.path("d.img");
    makeImage(img, 8ull << 20);
    ASSERT_EQ(run("sgdisk -o -n1:2048:+1M -c1:alpha " + q(img) + " >/dev/null"), 0);
    const std::string alpha = idOf(img, "alpha");
    struct Row {
        std::string ops;
        std::vector<std::string> present, absent;
    };
    const std::string x = q("create 6144 2048 Linux_Filesystem xx"), y = q("create 10240 2048 Linux_Filesystem yy");
    const std::vector<Row> rows = {
        {x + " undo", {"alpha"}, {"xx"}},
        {x + " undo redo", {"xx"}, {}},
        {x + " " + y + " undo", {"xx"}, {"yy"}},
        {x + " " + y + " undo undo redo", {"xx"}, {"yy"}},
        {q("delete " + alpha) + " undo", {"alpha"}, {}},
        {q("resize " + alpha + " 4096") + " undo redo", {"4096  Linux_Filesystem         alpha"}, {}},
    };
    for (auto& r : rows) {
        std::string out;
        EXPECT_EQ(qvdrive("run " + q(img) + " " + r.ops, &out), 0) << r.ops << "\n" << out;
        for (auto& p : r.present) EXPECT_NE(out.find(p), std::string::npos) << r.ops << ": " << p << "\n" << out;
        for (auto& a : r.absent) EXPECT_EQ(out.find(a), std::string::npos) << r.ops << ": " << a << "\n" << out;
    }
}

// Entry number (sgdisk's partition number) by first sector.
std::map<uint64_t, int> sgdiskNumbers(const std::string& img) {
    std::string out;
    EXPECT_EQ(run("sgdisk -p " + q(img), &out, false), 0);
    std::map<uint64_t, int> numbers;
    std::istringstream lines(out);
    bool table = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Number  Start") != std::string::npos) {
            table = true;
            continue;
        }
        std::istringstream words(line);
        int n;
        uint64_t start;
        if (table && words >> n >> start) numbers[start] = n;
    }
    return numbers;
}

std::string sgdiskGUID(const std::string& img, int n) {
    std::string out;
    run("sgdisk -i" + std::to_string(n) + " " + q(img), &out, false);
    const auto at = out.find("Partition unique GUID: ");
    return at == std::string::npos ? std::string() : out.substr(at + 23, 36);
}

// The preview of a GUID queue numbers the entries as the write will (used
// slots first), and a partition created where one was deleted gets a unique
// GUID of its own: sgdisk reads the same numbers, and no GUID twice.
TEST(QVDriveRun, ThePreviewShowsTheEntryNumbersAndNewPartitionsGetFreshGUIDs) {
    GPT_REQUIRE_TOOL("sgdisk");
    const std::vector<std::vector<std::string>> rows = {
        {"delete %C"},
        {"delete %A"},
        {"delete %C", "create 18432 8192 Linux_Filesystem N"},
        {"delete %A", "delete %C", "create 2048 4096 Linux_Filesystem N", "create 20480 4096 Linux_Filesystem M"},
    };
    for (const auto& row : rows) {
        TempDir d;
        const std::string img = d.path("g1.img");
        makeImage(img, 64ull << 20);
        ASSERT_EQ(run("sgdisk -o -n1:2048:+8192 -c1:A -n2:10240:+8192 -c2:B -n3:18432:+8192 -c3:C "
                      "-n4:26624:+8192 -c4:D " + q(img) + " >/dev/null"),
                  0);
        std::set<std::string> oldGUIDs;
        for (int n = 1; n <= 4; n++) oldGUIDs.insert(sgdiskGUID(img, n));
        std::string ops;
        for (std::string op : row) {
            for (const std::string name : {"A", "C"})
                if (auto at = op.find("%" + name); at != std::string::npos) op.replace(at, 2, idOf(img, name));
            ops += " " + q(op);
        }
        SCOPED_TRACE(ops);
        const std::string preview = d.path("preview.json");
        ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit --json" + ops + " > " + q(preview),
                      nullptr, false),
                  0);
        std::string listed;
        ASSERT_EQ(run("python3 -c " +
                          q("import json,sys\nfor p in json.load(open(sys.argv[1]))['partitions']:\n"
                            "  if 'mapIndex' in p: print(p['base'], p['mapIndex'])") +
                          " " + q(preview),
                      &listed, false),
                  0);
        std::map<uint64_t, int> shown;
        std::istringstream in(listed);
        uint64_t base;
        int index;
        while (in >> base >> index) shown[base] = index + 1;
        const std::map<uint64_t, int> onDisk = sgdiskNumbers(img);
        EXPECT_EQ(shown, onDisk) << listed;
        std::set<std::string> guids;
        for (const auto& [start, n] : onDisk) {
            const std::string g = sgdiskGUID(img, n);
            EXPECT_TRUE(guids.insert(g).second) << "GUID " << g << " twice";
            const bool kept = start == 10240 || start == 26624 || (start == 2048 && row[0] != "delete %A") ||
                              (start == 18432 && row.size() == 1 && row[0] != "delete %C");
            if (!kept) {
                EXPECT_EQ(oldGUIDs.count(g), 0u) << "the new partition at " << start << " took GUID " << g;
            }
        }
    }
}

// Every queued operation's warnings are printed after the map (and listed
// with --json); a move on a PC disk warns that an interruption cannot be
// repaired, a move on a GUID disk (which keeps a record) does not.
TEST(QVDriveRun, PrintsTheWarningsOfEveryQueuedOperation) {
    GPT_REQUIRE_TOOL("sgdisk");
    GPT_REQUIRE_TOOL("sfdisk");
    const std::string unrepairable = "An interruption cannot be repaired";
    struct Row {
        const char* what;
        std::string make;  // partitions the image ("%s": its path); 8 MiB
        std::string op;    // "%1": the ID of the first partition
        std::vector<std::string> says, never;
    };
    const std::string gpt = "sgdisk -o -n1:2048:+4096 -n2:0:+4096 %s >/dev/null";
    const std::string pc = "printf 'label: dos\\nstart=2048,size=4096,type=83\\nstart=6144,size=4096,type=83\\n' "
                           "| sfdisk -q %s";
    const std::vector<Row> rows = {
        {"PC move", pc, "resize %1 8192", {"warning: Move: Moving partitions", unrepairable}, {}},
        {"GUID move", gpt, "resize %1 8192", {"warning: Move: Moving partitions"}, {unrepairable}},
        {"unnamed create", gpt, "create 12288 2048 Linux_Filesystem",
         {"warning: Create: Empty partition names are confusing"}, {"warning: Move"}},
        {"delete", gpt, "delete %1", {"warning: Destroy: Partition will be deleted."}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TempDir d;
        const std::string img = d.path("d.img");
        makeImage(img, 8ull << 20);
        std::string make = r.make;
        make.replace(make.find("%s"), 2, q(img));
        ASSERT_EQ(run(make), 0) << make;
        std::string show;
        ASSERT_EQ(qvdrive("show " + q(img), &show), 0);
        std::string first;
        std::istringstream lines(show);
        for (std::string line; std::getline(lines, line) && first.empty();) {
            std::istringstream words(line);
            std::string id, base;
            if (words >> id >> base && base == "2048") first = id;
        }
        std::string op = r.op;
        if (auto at = op.find("%1"); at != std::string::npos) op.replace(at, 2, first);
        std::string out;
        ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " " + q(op), &out, false), 0) << out;
        for (const auto& s : r.says) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
        for (const auto& s : r.never) EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;

        // --json: the same warnings in the map's object, read by python's json.
        TempDir j;
        ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --json " + q(op) + " > " + q(j.path("o.json")),
                      nullptr, false),
                  0);
        std::string listed;
        ASSERT_EQ(run("python3 -c " +
                          q("import json,sys\nfor w in json.load(open(sys.argv[1]))['warnings']: "
                            "print('warning: '+w['operation']+': '+w['warning'])") +
                          " " + q(j.path("o.json")),
                      &listed, false),
                  0);
        for (const auto& s : r.says) EXPECT_NE(listed.find(s), std::string::npos) << s << "\n" << listed;
        for (const auto& s : r.never) EXPECT_EQ(listed.find(s), std::string::npos) << s << "\n" << listed;
    }
}

}  // namespace
