// `qvdrive run`: the operation splitter, and the driver's answers to bad
// operations, unreadable disks and kinds not built yet (nothing written).
#include <gtest/gtest.h>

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
        {q("rename 0 'new name'"), 1, "No partition has ID 0."},
        {q("create 4096 200000 Linux_Filesystem"), 1, "leave no room to place the partitions"},
        {q("create 4096 2048 No_Such_Type"), 1, "Unable to create new partition with specified details."},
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
        {"--commit " + q("wipe 0"), 1, "no partition has ID 0"},
        {"--bogus " + q("wipe 0"), 2, ""},
        {q("convert dos"), 2, "usage: convert gpt|pc|apple"},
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

}  // namespace
