// diskgrant installed set-uid root and started by a user without rights:
// descriptors of loop devices come back with the device's number and the
// asked mode, nothing but a granted block device is ever opened (strace
// judges), and the test build takes its rules only from a root-only file.
// The copies live in the process's own mount namespace, in a folder only
// root and the client user may pass through.
#include <gtest/gtest.h>

#include <linux/fs.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <map>
#include <sstream>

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

// The files the traced processes opened, as `strace -y` names the
// descriptor each successful open answered.
std::vector<std::string> openedFiles(const std::string& log) {
    std::ifstream in(log);
    std::vector<std::string> opened;
    for (std::string l; std::getline(in, l);) {
        if (l.find("open") == std::string::npos) continue;
        const size_t eq = l.rfind(") = ");
        if (eq == std::string::npos || !isdigit(static_cast<unsigned char>(l[eq + 4]))) continue;
        const size_t lt = l.find('<', eq), gt = l.rfind('>');
        if (lt != std::string::npos && gt > lt) opened.push_back(l.substr(lt + 1, gt - lt - 1));
    }
    return opened;
}

TEST_F(SetuidTool, RefusedPathsAreNeverOpened) {
    if (!haveTool("strace")) GTEST_SKIP() << "strace (package strace) judges which files the tool opens";
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string link = (tmp.path / "disk").string();
    const std::string devLink = "/dev/shm/qvdg-suid-link";
    const std::string file = "/dev/shm/qvdg-suid-file";
    for (const char* old : {"/dev/shm/qvdg-suid-link", "/dev/shm/qvdg-suid-file", "/dev/shm/qvdg-suid-secret"})
        unlink(old);
    ASSERT_EQ(symlink(loop_->device.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(loop_->device.c_str(), devLink.c_str()), 0);
    { std::ofstream(file) << "secret"; }
    // A folder only root may read, reached through a link of the caller's:
    // what it holds must not show in the replies.
    TempDir secret;
    ASSERT_FALSE(secret.path.empty());
    { std::ofstream(secret.path / "present.key") << "key"; }
    const std::string secretLink = "/dev/shm/qvdg-suid-secret";
    ASSERT_EQ(symlink(secret.path.c_str(), secretLink.c_str()), 0);
    const std::string log = (tmp.path / "trace").string();
    const std::vector<std::string> refused = {"/etc/shadow", link, devLink, file, "/dev/shm", "/dev/../etc/shadow",
                                              secretLink + "/present.key", secretLink + "/absent.key",
                                              secret.path.string() + "/present.key"};
    std::vector<std::string> reqs = {"Z:authorise admin"};
    for (auto& p : refused) {
        reqs.push_back("Z:read " + p);
        reqs.push_back("Z:write " + p);
    }
    reqs.push_back("Z:read " + loop_->device);
    auto res = probe(*tool_, reqs, client() + " com.halvorn.repartition - yes",
                     {"strace", "-f", "-qq", "-y", "-e", "trace=open,openat,openat2,creat", "-o", log});
    std::vector<int> expected = {0};
    for (size_t i = 0; i < refused.size() * 2; i++) expected.push_back(ENOTBLK);
    expected.push_back(0);
    EXPECT_EQ(statuses(res), expected) << res.out << res.err;

    const auto opened = openedFiles(log);
    for (auto& f : opened) {
        EXPECT_NE(f.rfind("/dev/shm", 0), 0u) << f;
        EXPECT_NE(f.rfind(tmp.path.string(), 0), 0u) << f;
        EXPECT_NE(f.rfind(secret.path.string(), 0), 0u) << f;
        EXPECT_EQ(f.find("shadow"), std::string::npos) << f;
    }
    // The trace does see the tool's own open of the granted device.
    EXPECT_EQ(std::count(opened.begin(), opened.end(), loop_->device), 2) << "its node, then the descriptor passed";
}

// The attack of a caller who swaps a folder of its own between /dev and a
// root-only folder while it asks for a disk through that folder: the tool
// answers every such request alike and never opens anything outside /dev.
TEST_F(SetuidTool, ASwappedFolderNeverLeadsTheToolOutsideDev) {
    ASSERT_TRUE(haveTool("strace")) << "strace (package strace) judges which files the tool opens";
    TempDir secret, tmp;
    ASSERT_FALSE(secret.path.empty());
    ASSERT_FALSE(tmp.path.empty());
    const std::string name = loop_->device.substr(5);
    { std::ofstream(secret.path / name) << "not a disk"; }
    const std::string att = "/dev/shm/qvdg-att";
    std::filesystem::remove_all(att);
    ASSERT_EQ(mkdir(att.c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev", (att + "/cur").c_str()), 0);
    ASSERT_EQ(symlink(secret.path.c_str(), (att + "/alt").c_str()), 0);
    ASSERT_EQ(chown(att.c_str(), clientUid(), clientUid()), 0);
    ASSERT_EQ(lchown((att + "/cur").c_str(), clientUid(), clientUid()), 0);
    ASSERT_EQ(lchown((att + "/alt").c_str(), clientUid(), clientUid()), 0);
    // The swapper runs as the client and ends with the test however it ends.
    const pid_t swapper = fork();
    if (swapper == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (setresgid(clientUid(), clientUid(), clientUid()) != 0 || setresuid(clientUid(), clientUid(), clientUid()) != 0 ||
            chdir(att.c_str()) != 0)
            _exit(1);
        for (;;) syscall(SYS_renameat2, AT_FDCWD, "cur", AT_FDCWD, "alt", RENAME_EXCHANGE);
    }
    ASSERT_GT(swapper, 0);
    const std::string log = (tmp.path / "trace").string();
    std::vector<std::string> reqs = {"Z:read " + loop_->device};
    for (int i = 0; i < 3000; i++) reqs.push_back("Z:read " + att + "/cur/" + name);
    reqs.push_back("Z:read " + loop_->device);
    auto res = probe(*tool_, reqs, client() + " com.halvorn.readpartitionmap.disk " + loop_->device + " yes",
                     {"strace", "-f", "-qq", "-y", "-e", "trace=open,openat,openat2,creat", "-o", log});
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    const auto st = statuses(res);
    ASSERT_EQ(st.size(), 3002u) << res.err;
    EXPECT_EQ(st.front(), 0);
    EXPECT_EQ(st.back(), 0);
    EXPECT_EQ(std::count(st.begin(), st.end(), ENOTBLK), 3000);
    EXPECT_EQ(checks(res), 1) << "no swapped path ever reached the authority";
    for (auto& f : openedFiles(log)) {
        EXPECT_EQ(f.find(secret.path.string()), std::string::npos) << f;
        EXPECT_NE(f.rfind("/dev/shm", 0), 0u) << f;
    }
}

// The fields of /proc/<pid>/status, by name.
std::map<std::string, std::string> processStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);) {
        const size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        std::string v = l.substr(colon + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        for (auto& ch : v)
            if (ch == '\t') ch = ' ';
        fields[l.substr(0, colon)] = v;
    }
    return fields;
}

// Once it serves, the tool has the caller's user IDs, CAP_DAC_OVERRIDE
// and (permitted, raised only for a listing) CAP_SYS_PTRACE, nothing it
// could gain, and is closed to its caller's inspection; whether it was
// started set-uid by a user or by root.
TEST_F(SetuidTool, DuringASessionTheToolKeepsOnlyTheCapabilitiesItNeeds) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string d = loop_->device;
    struct Start {
        const char* name;
        std::vector<std::string> argv;
        std::string env;
        std::string uid;
    } starts[] = {
        {"set-uid, by the client", asClient(), tool_->rules(client() + " * * yes"), client()},
        {"by root", {}, "DISKGRANT_TEST_RULES=0 * * yes", "0"},
    };
    for (Start& s : starts) {
        SCOPED_TRACE(s.name);
        s.argv.insert(s.argv.end(), {programs().probe, s.uid == "0" ? programs().tool : tool_->path, "Z:read " + d,
                                     "P:look", "L:list processes using disk " + d, "Z:read " + d});
        ProbeSession session(s.argv, {s.env}, (tmp.path / "err").string());
        session.untilPause();
        // The tool is the probe's one child.
        std::ifstream children("/proc/" + std::to_string(session.pid()) + "/task/" + std::to_string(session.pid()) +
                               "/children");
        pid_t tool = 0;
        children >> tool;
        ASSERT_GT(tool, 0);
        auto st = processStatus(tool);
        const std::string ids = s.uid + " " + s.uid + " " + s.uid + " " + s.uid;
        EXPECT_EQ(st["Uid"], ids);
        EXPECT_EQ(st["Gid"], ids);
        EXPECT_EQ(st["CapInh"], "0000000000000000");
        EXPECT_EQ(st["CapPrm"], "0000000000080002");  // CAP_DAC_OVERRIDE, CAP_SYS_PTRACE
        EXPECT_EQ(st["CapEff"], "0000000000000002");  // CAP_DAC_OVERRIDE
        EXPECT_EQ(st["CapBnd"], "0000000000080002");
        EXPECT_EQ(st["CapAmb"], "0000000000000000");
        EXPECT_EQ(st["NoNewPrivs"], "1");
        // Nothing of it is the caller's to look into (for root, trivially).
        if (s.uid != "0") {
            std::vector<std::string> look = asClient();
            look.insert(look.end(), {"ls", "/proc/" + std::to_string(tool) + "/fd"});
            EXPECT_NE(run(look).status, 0) << "the caller reads the tool's descriptors";
        }
        session.resume();
        auto res = session.finish();
        EXPECT_EQ(statuses(res), (std::vector<int>{0, 0, 0})) << res.out << res.err;
        EXPECT_EQ(lastLine(res), "exit 0");
    }
}

// A user who may not open a disk, with diskgrant's rights to read and
// change it, commits a resize with qvdrive: the map is read and the disk
// claimed and written through diskgrant, and sgdisk finds the map sound.
TEST_F(SetuidTool, AUserWithTheRightsCommitsAResizeThroughDiskgrant) {
    ASSERT_TRUE(haveTool("sgdisk")) << "sgdisk (package gdisk) writes and judges the map";
    LoopDevice disk(16 << 20);
    ASSERT_FALSE(disk.device.empty()) << disk.why;
    const std::string d = disk.device;
    ASSERT_EQ(run({"sgdisk", "-n1:2048:+4M", "-n2:0:+2M", d}).status, 0);
    struct stat node;
    ASSERT_EQ(stat(d.c_str(), &node), 0);
    ASSERT_EQ(node.st_mode & 077, 0u) << "the client must not be able to open " << d << " itself";
    const std::vector<std::string> env = {"QVDRIVE_DISKGRANT=" + tool_->path,
                                          tool_->rules(client() + " com.halvorn.readpartitionmap.disk " + d + " yes;" +
                                                       client() + " com.halvorn.repartition.disk " + d + " yes")};
    auto asUser = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = asClient();
        argv.push_back(DG_QVDRIVE);
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, env);
    };
    // The partition at block 2048, as the user's qvdrive shows it.
    auto shown = asUser({"show", d});
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
    std::string id;
    for (auto& l : shown.lines()) {
        std::istringstream words(l);
        std::string first;
        uint64_t base = 0;
        if (words >> first >> base && base == 2048 && first != "-1") id = first;
    }
    ASSERT_FALSE(id.empty()) << shown.out;
    auto res = asUser({"run", d, "--commit", "resize " + id + " 12288"});
    EXPECT_EQ(res.status, 0) << res.out << res.err;
    // Every right came from the authority, for the user.
    EXPECT_NE(res.err.find("com.halvorn.repartition.disk " + d + " uid " + client()), std::string::npos) << res.err;
    auto judged = run({"sgdisk", "-v", d});
    EXPECT_NE(judged.out.find("No problems found"), std::string::npos) << judged.out;
    auto info = run({"sgdisk", "-i", "1", d});
    EXPECT_NE(info.out.find("Last sector: 14335"), std::string::npos) << info.out;
    // Without the write right nothing is written.
    const auto before = run({"sgdisk", "-p", d}).out;
    auto refused = run([&] {
        std::vector<std::string> argv = asClient();
        argv.insert(argv.end(), {DG_QVDRIVE, "run", d, "--commit", "resize " + id + " 8192"});
        return argv;
    }(), {"QVDRIVE_DISKGRANT=" + tool_->path, tool_->rules(client() + " com.halvorn.readpartitionmap.disk " + d + " yes")});
    EXPECT_NE(refused.status, 0) << refused.out << refused.err;
    EXPECT_EQ(run({"sgdisk", "-p", d}).out, before);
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
