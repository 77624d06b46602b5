// diskgrant installed set-uid root and started by a user without rights:
// descriptors of loop devices come back with the device's number and the
// asked mode, nothing but a granted block device is ever opened (strace
// judges), and the test build takes its rules only from a root-only file.
// The copies live in the process's own mount namespace, in a folder only
// root and the client user may pass through.
#include <gtest/gtest.h>

#include "DiskgrantTestSupport.h"

using namespace dgtest;

namespace {

const std::string kRead = "com.halvorn.readpartitionmap.disk";
const std::string kWrite = "com.halvorn.repartition.disk";

class SetuidTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a set-uid root copy and loop devices need root";
        loop_ = std::make_unique<LoopDevice>();
        ASSERT_FALSE(loop_->device.empty()) << loop_->why;
        tool_ = std::make_unique<SetuidCopy>(DG_TEST_TOOL);
        ASSERT_FALSE(tool_->path.empty()) << tool_->why;
    }
    std::unique_ptr<LoopDevice> loop_;
    std::unique_ptr<SetuidCopy> tool_;
};

TEST_F(SetuidTool, ReadAndWriteOfAGrantedLoopDeviceAnswerItsDescriptor) {
    const std::string d = loop_->device;
    auto res = probe(*tool_, {"Z:read " + d, "Z:write " + d},
                     client() + " " + kRead + " " + d + " yes;" + client() + " " + kWrite + " " + d + " yes");
    auto l = res.lines();
    ASSERT_EQ(l.size(), 3u) << res.out << res.err;
    EXPECT_NE(l[0].find(" rdev=" + loop_->rdev() + " acc=ro cloexec=1 blk=1"), std::string::npos) << l[0];
    EXPECT_EQ(l[0].substr(0, 2), "0 ");
    EXPECT_NE(l[1].find(" rdev=" + loop_->rdev() + " acc=rw cloexec=1 blk=1"), std::string::npos) << l[1];
    EXPECT_EQ(l[2], "exit 0");
    // The tool saw the client as its caller.
    EXPECT_NE(res.err.find("uid " + client() + ": yes"), std::string::npos) << res.err;
}

TEST_F(SetuidTool, ACallerWithoutTheRightIsRefusedWhateverItsForm) {
    const std::string d = loop_->device;
    // Root has every right; the client has none.
    const std::string rules = "0 * * yes;0 com.halvorn.repartition - yes";
    auto res = probe(*tool_,
                     {"Z:read " + d, "Fff:read " + d, "F0a:write " + d, "F80:authorise admin", "F00:read " + d,
                      "L:list processes using disk " + d},
                     rules);
    EXPECT_EQ(statuses(res), (std::vector<int>{13, 13, 13, 13, 13, 13})) << res.out << res.err;
    EXPECT_EQ(checks(res), 6);
}

TEST_F(SetuidTool, TheTestBuildTakesItsRulesOnlyFromARootOnlyFile) {
    // Whatever the caller puts in its environment, a set-uid copy grants
    // only what a plain file of root's, closed to everyone else and with the
    // header, says; anything else stops the tool before it serves.
    const std::string grantAll = "* * * yes";
    const std::string good = tool_->rules(grantAll).substr(strlen("DISKGRANT_TEST_RULES_FILE="));
    TempDir files(0710, clientUid());
    ASSERT_FALSE(files.path.empty());
    auto make = [&](const std::string& name, const std::string& text, uid_t owner, mode_t mode) {
        const std::string path = (files.path / name).string();
        std::ofstream(path) << text;
        EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    };
    const std::string link = (files.path / "link").string();
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    struct Case {
        std::string name;
        std::vector<std::string> env;
        bool serves;
    } cases[] = {
        {"rules in the environment only", {"DISKGRANT_TEST_RULES=" + grantAll}, false},
        {"a file the client owns",
         {"DISKGRANT_TEST_RULES_FILE=" + make("own", kRulesHeader + grantAll, clientUid(), 0600)}, false},
        {"a file others may read",
         {"DISKGRANT_TEST_RULES_FILE=" + make("open", kRulesHeader + grantAll, 0, 0644)}, false},
        {"a file without the header", {"DISKGRANT_TEST_RULES_FILE=" + make("bare", grantAll, 0, 0600)}, false},
        {"a link to the good file", {"DISKGRANT_TEST_RULES_FILE=" + link}, false},
        {"a folder", {"DISKGRANT_TEST_RULES_FILE=" + files.path.string()}, false},
        {"the good file", {"DISKGRANT_TEST_RULES_FILE=" + good, "DISKGRANT_TEST_RULES=* * * no"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = asClient();
        argv.insert(argv.end(), {programs().probe, tool_->path, "Z:read " + loop_->device});
        auto res = run(argv, c.env);
        if (c.serves) {
            EXPECT_EQ(statuses(res), std::vector<int>{0}) << res.out << res.err;
            EXPECT_EQ(lastLine(res), "exit 0");
        } else {
            // No reply (the probe may or may not see the end before it sends).
            EXPECT_TRUE(statuses(res).empty()) << res.out << res.err;
            EXPECT_EQ(lastLine(res), "exit 1");
            EXPECT_NE(res.err.find("diskgrant: the test build runs set-uid only with a root-only rules file.\n"),
                      std::string::npos)
                << res.err;
            EXPECT_EQ(checks(res), 0);
        }
    }
}

TEST_F(SetuidTool, ASocketMadeByAnotherUserNamesNoCaller) {
    // Root makes the socket pair and the client starts the tool on it: the
    // peer is not the user who ran the tool, so no right is granted, not
    // even the ones root has.
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string wrapper = (tmp.path / "as-client").string();
    std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --reuid=" << client() << " --regid=" << client()
                           << " --clear-groups " << tool_->path << "\n";
    chmod(wrapper.c_str(), 0755);
    const std::string d = loop_->device;
    auto res = probe(wrapper, {"Z:read " + d, "Z:authorise admin"}, "", false, {},
                     tool_->rules("0 * * yes;0 com.halvorn.repartition - yes"));
    EXPECT_EQ(statuses(res), (std::vector<int>{13, 13})) << res.out << res.err;
    EXPECT_NE(res.err.find("uid -1: no"), std::string::npos) << res.err;
}

TEST_F(SetuidTool, RefusedPathsAreNeverOpened) {
    if (!haveTool("strace")) GTEST_SKIP() << "strace (package strace) judges which files the tool opens";
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string link = (tmp.path / "disk").string();
    const std::string devLink = "/dev/shm/qvdg-suid-link";
    const std::string file = "/dev/shm/qvdg-suid-file";
    ASSERT_EQ(symlink(loop_->device.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(loop_->device.c_str(), devLink.c_str()), 0);
    { std::ofstream(file) << "secret"; }
    const std::string log = (tmp.path / "trace").string();
    const std::vector<std::string> refused = {"/etc/shadow", link, devLink, file, "/dev/shm", "/dev/../etc/shadow"};
    std::vector<std::string> reqs = {"Z:authorise admin"};
    for (auto& p : refused) {
        reqs.push_back("Z:read " + p);
        reqs.push_back("Z:write " + p);
    }
    reqs.push_back("Z:read " + loop_->device);
    auto res = probe(*tool_, reqs, client() + " com.halvorn.repartition - yes",
                     {"strace", "-f", "-qq", "-e", "trace=open,openat,openat2,creat", "-o", log});
    std::vector<int> expected = {0};
    for (size_t i = 0; i < refused.size() * 2; i++) expected.push_back(ENOTBLK);
    expected.push_back(0);
    EXPECT_EQ(statuses(res), expected) << res.out << res.err;

    std::ifstream in(log);
    std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& p : refused) EXPECT_EQ(trace.find("\"" + p + "\""), std::string::npos) << p;
    EXPECT_EQ(trace.find("shadow"), std::string::npos);
    // The trace does see the tool's own open of the granted device.
    EXPECT_NE(trace.find("\"" + loop_->device + "\", O_RDONLY|O_NOCTTY|O_NOFOLLOW|O_CLOEXEC"), std::string::npos)
        << trace;
}

TEST_F(SetuidTool, TheInstalledToolIgnoresABusNamedByItsCaller) {
    // Set-uid, the polkit build never takes the caller's bus address: with
    // no system bus it refuses, and it never connects to the named one.
    SetuidCopy real(DG_TOOL);
    ASSERT_FALSE(real.path.empty()) << real.why;
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string fake = (tmp.path / "bus").string();
    auto res = probe(real.path, {"Z:read " + loop_->device}, "", true,
                     {"env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + fake});
    EXPECT_EQ(statuses(res), std::vector<int>{13}) << res.out << res.err;
    EXPECT_EQ(res.err.find(fake), std::string::npos) << res.err;
}

}  // namespace
