// The installed tool's polkit decisions against pkcheck's, on a polkit
// daemon of the test's own (polkit_compare.sh: a private mount namespace
// with its own system bus, the project's action file, and a rule that grants
// nobody the read right of one disk only).
#include <gtest/gtest.h>

#include <map>

#include "DiskgrantTestSupport.h"

using namespace dgtest;

namespace {

const char* kPolkitd = "/usr/lib/polkit-1/polkitd";

TEST(Polkit, TheToolDecidesAsPkcheckDoes) {
    if (geteuid() != 0) GTEST_SKIP() << "a private polkit daemon needs root (a mount namespace of its own)";
    if (access(kPolkitd, X_OK) != 0 || !haveTool("pkcheck") || !haveTool("dbus-daemon") || !haveTool("unshare"))
        GTEST_SKIP() << "no polkit daemon to ask: polkitd, pkcheck, dbus-daemon or unshare missing";
    LoopDevice one, two;
    ASSERT_FALSE(one.device.empty()) << one.why;
    ASSERT_FALSE(two.device.empty()) << two.why;
    // polkitd reads the rules and nobody starts the tool: both pass through.
    SetuidCopy tool(DG_TOOL, 0711);
    ASSERT_FALSE(tool.path.empty()) << tool.why;

    TempDir work(0755);
    ASSERT_FALSE(work.path.empty());
    const std::string rules = (work.path / "test.rules").string();
    std::ofstream(rules) << "polkit.addRule(function(action, subject) {\n"
                            "  if (action.id == \"com.halvorn.readpartitionmap.disk\" && subject.user == \"nobody\" &&\n"
                            "      action.lookup(\"device\") == \""
                         << one.device << "\") return polkit.Result.YES;\n"
                         << "});\n";

    struct Case {
        std::string query;
        bool granted;
    };
    const std::string r = "com.halvorn.readpartitionmap.disk", w = "com.halvorn.repartition.disk",
                      all = "com.halvorn.repartition";
    const std::vector<Case> cases = {
        {"nobody|" + r + "|authorise read|" + one.device, true},
        {"nobody|" + r + "|authorise read|" + two.device, false},
        {"nobody|" + w + "|authorise write|" + one.device, false},
        {"nobody|" + r + "|interactive authorise read|" + two.device, false},  // no agent runs
        {"nobody|" + all + "|authorise admin|", false},
        {"root|" + w + "|authorise write|" + two.device, true},
        {"root|" + all + "|authorise admin|", true},
    };
    // The script and what it starts end with the test, however it ends.
    std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL", "unshare", "--mount", "sh", DG_POLKIT_SCRIPT,
                                     (work.path / "ns").string(),
                                     DG_POLICY, rules, tool.path, programs().probe, kPolkitd};
    for (auto& c : cases) argv.push_back(c.query);
    auto res = run(argv);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    std::map<std::string, std::pair<int, int>> got;
    for (auto& l : res.lines()) {
        if (l.rfind("case ", 0) != 0) continue;
        const size_t t = l.rfind(" tool="), p = l.rfind(" pkcheck=");
        got[l.substr(5, t - 5)] = {std::atoi(l.c_str() + t + 6), std::atoi(l.c_str() + p + 9)};
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.query);
        ASSERT_TRUE(got.count(c.query)) << res.out << res.err;
        auto [toolStatus, pk] = got[c.query];
        EXPECT_EQ(toolStatus == 0, pk == 0) << "tool " << toolStatus << ", pkcheck " << pk;
        EXPECT_EQ(toolStatus == 0, c.granted) << "tool " << toolStatus;
        if (!c.granted) {
            EXPECT_EQ(toolStatus, EACCES);
        }
    }
}

}  // namespace
