// diskgrant installed set-uid root and started by nobody: descriptors of
// loop devices come back with the device's number and the asked mode, and
// nothing but a granted block device is ever opened (strace judges).
#include <gtest/gtest.h>

#include "DiskgrantTestSupport.h"

using namespace dgtest;

namespace {

class SetuidTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a set-uid root copy and loop devices need root";
        loop_ = std::make_unique<LoopDevice>();
        ASSERT_FALSE(loop_->device.empty()) << "losetup failed";
        tool_ = std::make_unique<SetuidCopy>(DG_TEST_TOOL);
        ASSERT_FALSE(tool_->path.empty());
    }
    std::unique_ptr<LoopDevice> loop_;
    std::unique_ptr<SetuidCopy> tool_;
};

TEST_F(SetuidTool, ReadAndWriteOfAGrantedLoopDeviceAnswerItsDescriptor) {
    const std::string d = loop_->device;
    auto res = probe(tool_->path, {"Z:read " + d, "Z:write " + d},
                     "65534 com.halvorn.readpartitionmap.disk " + d + " yes;65534 com.halvorn.repartition.disk " + d +
                         " yes",
                     true);
    auto l = res.lines();
    ASSERT_EQ(l.size(), 3u) << res.out << res.err;
    EXPECT_NE(l[0].find(" rdev=" + loop_->rdev() + " acc=ro cloexec=1 blk=1"), std::string::npos) << l[0];
    EXPECT_EQ(l[0].substr(0, 2), "0 ");
    EXPECT_NE(l[1].find(" rdev=" + loop_->rdev() + " acc=rw cloexec=1 blk=1"), std::string::npos) << l[1];
    EXPECT_EQ(l[2], "exit 0");
    // The tool saw nobody as its caller.
    EXPECT_NE(res.err.find("uid 65534: yes"), std::string::npos) << res.err;
}

TEST_F(SetuidTool, ACallerWithoutTheRightIsRefusedWhateverItsForm) {
    const std::string d = loop_->device;
    // Root has every right; nobody has none.
    const std::string rules = "0 * * yes;0 com.halvorn.repartition - yes";
    auto res = probe(tool_->path,
                     {"Z:read " + d, "Fff:read " + d, "F0a:write " + d, "F80:authorise admin", "F00:read " + d,
                      "L:list processes using disk " + d},
                     rules, true);
    EXPECT_EQ(statuses(res), (std::vector<int>{13, 13, 13, 13, 13, 13})) << res.out << res.err;
    EXPECT_EQ(checks(res), 6);
}

TEST_F(SetuidTool, ASocketMadeByAnotherUserNamesNoCaller) {
    // Root makes the socket pair and nobody starts the tool on it: the peer
    // is not the user who ran the tool, so no right is granted, not even
    // the ones root has.
    TempDir tmp;
    const std::string wrapper = (tmp.path / "as-nobody").string();
    std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups " << tool_->path
                           << "\n";
    chmod(wrapper.c_str(), 0755);
    const std::string d = loop_->device;
    auto res = probe(wrapper, {"Z:read " + d, "Z:authorise admin"}, "* * * yes", false);
    EXPECT_EQ(statuses(res), (std::vector<int>{13, 13})) << res.out << res.err;
    EXPECT_NE(res.err.find("uid -1: no"), std::string::npos) << res.err;
}

TEST_F(SetuidTool, RefusedPathsAreNeverOpened) {
    ASSERT_TRUE(haveTool("strace")) << "strace (package strace) judges which files the tool opens";
    TempDir tmp;
    const std::string link = (tmp.path / "disk").string();
    const std::string devLink = "/dev/qvdg-suid-" + std::to_string(getpid());
    const std::string file = "/dev/shm/qvdg-suid-" + std::to_string(getpid());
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
    auto res = probe(tool_->path, reqs, "65534 com.halvorn.repartition - yes", true,
                     {"strace", "-f", "-qq", "-e", "trace=open,openat,openat2,creat", "-o", log});
    unlink(devLink.c_str());
    unlink(file.c_str());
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
    ASSERT_FALSE(real.path.empty());
    TempDir tmp;
    const std::string fake = (tmp.path / "bus").string();
    auto res = probe(real.path, {"Z:read " + loop_->device}, "", true,
                     {"env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + fake});
    EXPECT_EQ(statuses(res), std::vector<int>{13}) << res.out << res.err;
    EXPECT_EQ(res.err.find(fake), std::string::npos) << res.err;
}

}  // namespace
