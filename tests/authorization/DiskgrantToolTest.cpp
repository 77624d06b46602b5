// The test build of diskgrant run by the probe client as root: the command
// table, the access cache seen from outside, path checks and the listing.
// Everything runs in the process's own mount namespace, so links and files
// under /dev/shm are the test's own.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <algorithm>
#include <set>

#include "DiskgrantTestSupport.h"

using namespace dgtest;

namespace {

const std::string kRead = "com.halvorn.readpartitionmap.disk";
const std::string kWrite = "com.halvorn.repartition.disk";
const std::string kAll = "com.halvorn.repartition";

const std::string& tool() { return programs().tool; }

class DiskgrantTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the tool opens devices and loop devices are attached as root only";
        ASSERT_EQ(programs().why, "");
        a_ = std::make_unique<LoopDevice>();
        b_ = std::make_unique<LoopDevice>();
        ASSERT_FALSE(a_->device.empty()) << a_->why;
        ASSERT_FALSE(b_->device.empty()) << b_->why;
    }
    // "$A" and "$B" in a text stand for the two devices.
    std::string sub(std::string s) const {
        for (auto [key, value] : {std::pair{"$A", a_->device}, std::pair{"$B", b_->device}})
            for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, 2, value);
        return s;
    }
    std::unique_ptr<LoopDevice> a_, b_;
};

struct Case {
    const char* name;
    const char* rules;
    std::vector<const char*> requests;
    std::vector<int> statuses;
    int checks;
};

TEST_F(DiskgrantTool, RequestTable) {
    const std::string r = "0 " + kRead + " $A yes;0 " + kWrite + " $A yes;";
    const Case cases[] = {
        {"a longer admin line is no command and reads no form", "",
         {"N:authorise admin x", "N:revoke read $A", "N:interactive authorise admin now"}, {22, 0, 22}, 0},
        {"no command matched", "", {"N:READ $A", "N:frobnicate", "Z:reads $A", "N: read $A"}, {22, 22, 22, 22}, 0},
        {"read after a granted write opens without a new check", "0 com.halvorn.repartition.disk $A yes",
         {"Z:write $A", "Z:read $A", "Z:authorise write $A"}, {0, 0, 0}, 1},
        {"revoke write asks the write right again, revoke read both",
         "0 com.halvorn.readpartitionmap.disk $A yes;0 com.halvorn.repartition.disk $A yes",
         {"Z:write $A", "N:revoke write $A", "Z:read $A", "Z:write $A", "N:revoke read $A", "Z:read $A", "Z:write $A"},
         {0, 0, 0, 0, 0, 0, 0}, 4},
        {"all disks: no check, also after revoke read", "0 com.halvorn.repartition - yes",
         {"Z:authorise admin", "Z:read $A", "Z:write $B", "N:revoke read $A", "Z:read $A", "Z:interactive write $A"},
         {0, 0, 0, 0, 0, 0}, 1},
        {"revoke without an entry, and with an empty path", "", {"N:revoke read $A", "N:revoke write $B", "N:revoke read "},
         {0, 0, 0}, 0},
        {"authorise read answers without a descriptor", "0 com.halvorn.readpartitionmap.disk $A yes",
         {"Z:authorise read $A", "Z:interactive authorise read $A"}, {0, 0}, 1},
        {"refusals", "",
         {"Z:read $A", "Z:write $A", "Z:interactive read $A", "Z:authorise write $A", "Z:authorise admin",
          "Z:interactive authorise admin"},
         {13, 13, 13, 13, 13, 13}, 6},
        {"a cancelled check is a refusal and is asked again", "0 com.halvorn.readpartitionmap.disk $A cancel",
         {"Z:interactive read $A", "Z:interactive read $A"}, {13, 13}, 2},
        {"a right for one disk is not one for another", r.c_str(), {"Z:read $B", "Z:write $B", "Z:read $A"},
         {13, 13, 0}, 3},
        {"another user's right, whatever the form holds", "4242 * * yes;4242 com.halvorn.repartition - yes",
         {"Z:read $A", "Fff:read $A", "F5a:write $A", "F01:authorise admin", "Z:read $A"}, {13, 13, 13, 13, 13}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reqs;
        for (auto q : c.requests) reqs.push_back(sub(q));
        auto res = probe(tool(), reqs, sub(c.rules));
        EXPECT_EQ(statuses(res), c.statuses) << res.out << res.err;
        EXPECT_EQ(checks(res), c.checks) << res.err;
        EXPECT_EQ(lastLine(res), "exit 0");
    }
}

TEST_F(DiskgrantTool, DescriptorsRideOnTheirRepliesWithTheirModes) {
    const std::string rules = "0 * * yes";
    auto res = probe(tool(), {sub("Z:read $A"), sub("Z:write $A"), sub("Z:authorise read $B")}, rules);
    auto l = res.lines();
    ASSERT_EQ(l.size(), 4u) << res.out << res.err;
    EXPECT_EQ(l[0], "0 fd=" + l[0].substr(5, l[0].find(' ', 5) - 5) + " rdev=" + a_->rdev() + " acc=ro cloexec=1 blk=1");
    EXPECT_NE(l[1].find("rdev=" + a_->rdev() + " acc=rw cloexec=1 blk=1"), std::string::npos) << l[1];
    EXPECT_EQ(l[2], "0 fd=-");
}

TEST_F(DiskgrantTool, MissingFormAnswersEioAndTheEndOfInputEndsTheTool) {
    for (const char* q : {"T:read $A", "T:authorise write $A", "T:authorise admin", "T:list processes using disk $A"}) {
        auto res = probe(tool(), {sub(q)}, "0 * * yes;0 com.halvorn.repartition - yes");
        EXPECT_EQ(statuses(res), std::vector<int>{5}) << q << res.out;
        EXPECT_NE(res.err.find("diskgrant: unable to read authorization reference (0).\n"), std::string::npos) << q;
        EXPECT_EQ(lastLine(res), "exit 0");
        EXPECT_EQ(checks(res), 0);
    }
}

TEST_F(DiskgrantTool, OnlyBlockDevicesNamedPlainlyUnderDevAreConsidered) {
    TempDir tmp;
    const std::string tmpLink = (tmp.path / "disk").string();
    const std::string devLink = "/dev/shm/qvdg-link";
    const std::string devFile = "/dev/shm/qvdg-file";
    ASSERT_EQ(symlink(a_->device.c_str(), tmpLink.c_str()), 0);
    ASSERT_EQ(symlink(a_->device.c_str(), devLink.c_str()), 0);
    { std::ofstream(devFile) << "x"; }
    const std::string name = a_->device.substr(5);
    struct Path {
        std::string path;
        int status;
    } paths[] = {
        {"/etc/shadow", ENOTBLK},     {"/dev/../etc/shadow", ENOTBLK}, {tmpLink, ENOTBLK},
        {devLink, ENOTBLK},           {devFile, ENOTBLK},              {"/dev/shm", ENOTBLK},
        {"/dev/null", ENOTBLK},       {"dev/" + name, ENOTBLK},        {"/dev//" + name, ENOTBLK},
        {"/dev/./" + name, ENOTBLK},  {"/dev/" + name + "/", ENOTBLK}, {"/dev/qvdg-none", ENOENT},
    };
    for (const Path& p : paths) {
        for (const char* cmd : {"read ", "write ", "authorise read ", "list processes using disk "}) {
            auto res = probe(tool(), {"Z:" + std::string(cmd) + p.path}, "* * * yes;0 com.halvorn.repartition - yes");
            EXPECT_EQ(statuses(res), std::vector<int>{p.status}) << cmd << p.path << res.out;
            EXPECT_EQ(checks(res), 0) << cmd << p.path;
        }
    }
    // Not even with every disk granted.
    auto res = probe(tool(), {"Z:authorise admin", "Z:write /etc/shadow", "Z:read " + devLink},
                     "0 com.halvorn.repartition - yes");
    EXPECT_EQ(statuses(res), (std::vector<int>{0, ENOTBLK, ENOTBLK}));
}

// p and c lines of `lsof -Fpc -- device`, as "pid command".
std::set<std::string> lsofHolders(const std::string& device) {
    std::set<std::string> holders;
    auto r = run({"lsof", "-Fpc", "--", device});
    std::string pid;
    for (auto& l : r.lines()) {
        if (l[0] == 'p') pid = l.substr(1);
        if (l[0] == 'c') holders.insert(pid + " " + l.substr(1));
    }
    return holders;
}

std::set<std::string> listedHolders(const Result& r, std::set<std::string>* logins = nullptr) {
    std::set<std::string> holders;
    std::string pid, comm;
    for (auto& l : r.lines()) {
        if (l.rfind("field ", 0) != 0) continue;
        const std::string f = l.substr(6);
        if (f[0] == 'p') pid = f.substr(1);
        if (f[0] == 'c') holders.insert(pid + " " + f.substr(1));
        if (f[0] == 'L' && logins) logins->insert(f.substr(1));
    }
    return holders;
}

TEST_F(DiskgrantTool, ListingMatchesLsofAndAnUnusedDiskIsAnEmptyList) {
    if (!haveTool("lsof")) GTEST_SKIP() << "lsof (package lsof) judges the listing";
    // A loop device no one has attached nor holds: an empty, complete list
    // (lsof itself exits 1 here).
    const std::string unused = freeLoopNode();
    ASSERT_FALSE(unused.empty());
    auto empty = probe(tool(), {"L:list processes using disk " + unused}, "0 * * yes");
    EXPECT_EQ(empty.lines(), (std::vector<std::string>{"0 fd=-", "end", "exit 0"})) << empty.out;
    EXPECT_TRUE(lsofHolders(unused).empty());

    // Two more holders of A (the test holds it too), one of them by a
    // descriptor above 2; they end with the test however it ends.
    const char* names[2] = {"tail", "sleep"};
    pid_t holders[2];
    for (int i = 0; i < 2; i++) {
        holders[i] = fork();
        if (holders[i] == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = open(a_->device.c_str(), O_RDONLY);
            if (i == 1) dup2(fd, 7);
            execlp(names[i], names[i], i ? "600" : "-f", i ? nullptr : "/dev/null", nullptr);
            _exit(127);
        }
    }
    // Ready once both run their program with the device open.
    std::set<std::string> expected;
    ASSERT_TRUE(testkit::wait_until([&] {
        expected = lsofHolders(a_->device);
        return expected.count(std::to_string(holders[0]) + " tail") && expected.count(std::to_string(holders[1]) + " sleep");
    })) << testing::PrintToString(expected);
    auto listed = probe(tool(), {sub("L:list processes using disk $A"), sub("Z:read $B")}, "0 * * yes");
    for (pid_t p : holders) kill(p, SIGKILL);
    for (pid_t p : holders) waitpid(p, nullptr, 0);
    std::set<std::string> logins;
    EXPECT_EQ(expected.size(), 3u) << testing::PrintToString(expected);
    EXPECT_EQ(listedHolders(listed, &logins), expected) << listed.out;
    EXPECT_EQ(logins, std::set<std::string>{"root"});
    // The stream goes on after the end marker.
    EXPECT_EQ(statuses(listed), (std::vector<int>{0, 0})) << listed.out;
    EXPECT_EQ(checks(listed), 2);
}

TEST_F(DiskgrantTool, ListingNeedsTheReadRight) {
    auto res = probe(tool(), {sub("L:list processes using disk $A")}, "0 com.halvorn.repartition.disk $A yes");
    EXPECT_EQ(res.lines(), (std::vector<std::string>{"13 fd=-", "exit 0"})) << res.out;
}

TEST_F(DiskgrantTool, SelfRepairWorksOnlyOnTheRunningFileAndOnlyForRoot) {
    // Root runs a copy that others could write, or that another user owns,
    // only in a folder no one else may enter.
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string copy = (dir.path / "diskgrant").string();
    std::filesystem::copy_file(tool(), copy);
    struct Start {
        uid_t owner;
        mode_t mode;
        mode_t repaired;
    } starts[] = {{clientUid(), 0775, 04755}, {0, 0757, 04755}, {0, 0700, 04700}};
    for (const Start& s : starts) {
        ASSERT_EQ(chown(copy.c_str(), s.owner, 0), 0);
        ASSERT_EQ(chmod(copy.c_str(), s.mode), 0);
        auto res = run({copy, "--self-repair", "--self-repair"});
        struct stat st;
        ASSERT_EQ(stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, s.repaired) << std::oct << s.mode;
        size_t n = 0;
        for (size_t at = 0; (at = res.err.find("diskgrant: self-repair complete.\n", at)) != std::string::npos; at++) n++;
        EXPECT_EQ(n, 2u) << res.err;
        EXPECT_EQ(res.status, 0);
    }
    // A user who starts the set-uid file gets a message and no change.
    SetuidCopy suid(tool());
    ASSERT_FALSE(suid.path.empty()) << suid.why;
    std::vector<std::string> argv = asClient();
    argv.insert(argv.end(), {suid.path, "--self-repair"});
    auto res = run(argv, {suid.rules("")});
    EXPECT_NE(res.err.find("diskgrant: self-repair needs root; reinstall the package instead.\n"), std::string::npos)
        << res.err;
    struct stat st;
    ASSERT_EQ(stat(suid.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(DiskgrantTool, WithoutRootTheToolAsksForAReinstall) {
    // The test build run as the client without set-uid: what needs root
    // answers the authentication error; what only checks works as before.
    TempDir dir(0710, clientUid());
    ASSERT_FALSE(dir.path.empty());
    const std::string copy = (dir.path / "diskgrant").string();
    std::filesystem::copy_file(tool(), copy);
    auto res = probe(copy,
                     {sub("Z:interactive read $A"), sub("Z:interactive write $A"), "Z:authorise admin",
                      "Z:interactive authorise admin", sub("L:list processes using disk $A"), sub("Z:authorise read $A"),
                      sub("Z:read $A")},
                     client() + " * * yes", true);
    EXPECT_EQ(statuses(res), (std::vector<int>{80, 80, 80, 80, 80, 0, EACCES})) << res.out << res.err;
    EXPECT_NE(res.err.find("does not run as root; reinstall the package that provides it."), std::string::npos);
    // Without a form these fail as refused pre-authorizations.
    auto noForm = probe(copy, {sub("T:interactive read $A")}, client() + " * * yes", true);
    EXPECT_EQ(statuses(noForm), std::vector<int>{EACCES});
}

}  // namespace
