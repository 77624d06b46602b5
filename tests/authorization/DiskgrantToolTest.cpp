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
         {"N:authorise admin x", "N:revoke read $A", "N:interactive authorise admin now"}, {22, ENOENT, 22}, 0},
        {"no command matched", "", {"N:READ $A", "N:frobnicate", "Z:reads $A", "N: read $A"}, {22, 22, 22, 22}, 0},
        {"read after a granted write opens without a new check", "0 com.halvorn.repartition.disk $A yes",
         {"Z:write $A", "Z:read $A", "Z:authorise write $A"}, {0, 0, 0}, 1},
        {"revoke write asks the write right again, revoke read both",
         "0 com.halvorn.readpartitionmap.disk $A yes;0 com.halvorn.repartition.disk $A yes",
         {"Z:write $A", "N:revoke write $A", "Z:read $A", "Z:write $A", "N:revoke read $A", "Z:read $A", "Z:write $A"},
         {0, 0, 0, 0, 0, 0, 0}, 4},
        // All disks remember no disk: a revoke has nothing to drop and says so.
        {"all disks: no check, also after revoke read", "0 com.halvorn.repartition - yes",
         {"Z:authorise admin", "Z:read $A", "Z:write $B", "N:revoke read $A", "Z:read $A", "Z:interactive write $A"},
         {0, 0, 0, ENOENT, 0, 0}, 1},
        {"revoke without an entry, and with an empty path", "", {"N:revoke read $A", "N:revoke write $B", "N:revoke read "},
         {ENOENT, ENOENT, ENOENT}, 0},
        {"claim: the write right, then an exclusive descriptor", "0 com.halvorn.repartition.disk $A yes",
         {"Z:claim $A", "Z:claim $B", "Z:write $A"}, {0, 13, 0}, 2},
        {"revoke write of a read right drops nothing", "0 com.halvorn.readpartitionmap.disk $A yes",
         {"Z:read $A", "N:revoke write $A", "Z:read $A", "N:revoke read $A", "N:revoke read $A"},
         {0, ENOENT, 0, 0, ENOENT}, 1},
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
    auto res = probe(tool(), {sub("Z:read $A"), sub("Z:write $A"), sub("Z:authorise read $B"), sub("Z:claim $B")}, rules);
    auto l = res.lines();
    ASSERT_EQ(l.size(), 5u) << res.out << res.err;
    EXPECT_EQ(l[0], "0 fd=" + l[0].substr(5, l[0].find(' ', 5) - 5) + " rdev=" + a_->rdev() + " acc=ro cloexec=1 blk=1");
    EXPECT_NE(l[1].find("rdev=" + a_->rdev() + " acc=rw cloexec=1 blk=1"), std::string::npos) << l[1];
    EXPECT_EQ(l[2], "0 fd=-");
    EXPECT_NE(l[3].find("rdev=" + b_->rdev() + " acc=rw cloexec=1 blk=1"), std::string::npos) << l[3];
    // A disk someone holds exclusively cannot be claimed: the open's own error.
    const int held = open(b_->device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(held, 0);
    auto busy = probe(tool(), {sub("Z:claim $B"), sub("Z:write $B")}, rules);
    close(held);
    EXPECT_EQ(statuses(busy), (std::vector<int>{EBUSY, 0}));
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

// Only "/dev/" and the kernel's own name of a block device is taken, and
// everything else is refused alike before any right is asked for: a reply
// says nothing of what a path names, even to a root-only folder.
TEST_F(DiskgrantTool, OnlyTheKernelNameOfABlockDeviceIsTakenAndRefusalsAreAlike) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string name = a_->device.substr(5);
    const std::string tmpLink = (tmp.path / "disk").string();
    ASSERT_EQ(symlink(a_->device.c_str(), tmpLink.c_str()), 0);
    // Under /dev/shm (another mount, writable by all): a link to the device,
    // a plain file, a link to /dev itself, and one to a root-only folder.
    const std::string shm = "/dev/shm/qvdg-paths";
    std::filesystem::remove_all(shm);
    ASSERT_EQ(mkdir(shm.c_str(), 0755), 0);
    ASSERT_EQ(symlink(a_->device.c_str(), (shm + "/link").c_str()), 0);
    { std::ofstream(shm + "/file") << "x"; }
    ASSERT_EQ(symlink("/dev", (shm + "/dev").c_str()), 0);
    TempDir secret;
    ASSERT_FALSE(secret.path.empty());
    { std::ofstream(secret.path / "present.key") << "key"; }
    ASSERT_EQ(symlink(secret.path.c_str(), (shm + "/secret").c_str()), 0);
    const std::vector<std::string> paths = {
        "/etc/shadow", "/dev/../etc/shadow", tmpLink, shm + "/link", shm + "/file", shm + "/dev/" + name,
        shm + "/secret/present.key", shm + "/secret/absent.key", "/dev/shm", "/dev/null", "/dev/zero",
        "dev/" + name, "/dev//" + name, "/dev/./" + name, "/dev/" + name + "/", "/dev/qvdg-none", "/dev/",
        "/dev", "/dev/" + name + "/../" + name,
    };
    for (const std::string& p : paths) {
        for (const char* cmd : {"read ", "write ", "claim ", "authorise read ", "list processes using disk "}) {
            auto res = probe(tool(), {"Z:" + std::string(cmd) + p}, "* * * yes;0 com.halvorn.repartition - yes");
            EXPECT_EQ(statuses(res), std::vector<int>{ENOTBLK}) << cmd << p << res.out;
            EXPECT_EQ(checks(res), 0) << cmd << p;
        }
    }
    // Not even with every disk granted; the kernel's name itself is taken.
    auto res = probe(tool(), {"Z:authorise admin", "Z:write /etc/shadow", "Z:read " + shm + "/link", "Z:read " + a_->device},
                     "0 com.halvorn.repartition - yes");
    EXPECT_EQ(statuses(res), (std::vector<int>{0, ENOTBLK, ENOTBLK, 0}));
}

// An image of 8 MiB with one partition from sector 2048 of 4096 sectors
// (written by sfdisk), its first bytes `mark`.
std::string partitionedImage(const TempDir& dir, const std::string& name, const std::string& mark) {
    const std::string image = (dir.path / name).string();
    {
        std::ofstream out(image, std::ios::binary);
        out.seekp(2048 * 512);
        out << mark;
    }
    if (truncate(image.c_str(), 8 << 20) != 0) return {};
    if (run({"sh", "-c", "printf 'label: dos\\n2048,4096,83\\n' | sfdisk -q " + image}).status != 0) return {};
    return image;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A right is bound to the medium it was granted for: the same partition name
// on another image asks again; revoke finds a right by its name after the
// node has gone, and answers an error when it drops nothing.
TEST_F(DiskgrantTool, ARightDiesWithItsMediumAndRevokeSaysWhatItDropped) {
    ASSERT_TRUE(haveTool("sfdisk")) << "sfdisk (package fdisk) writes the images' maps";
    ASSERT_TRUE(haveTool("partx")) << "partx (package util-linux) adds the partitions";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string mine = partitionedImage(dir, "mine.img", "part-mine.."), other = partitionedImage(dir, "other.img", "PART-SECRET");
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(other.empty());
    testkit::LoopDevice::Options partitioned;
    auto loop = std::make_unique<testkit::LoopDevice>(mine, partitioned);
    ASSERT_FALSE(loop->path().empty()) << loop->error();
    const std::string node = loop->path(), part = node + "p1";
    // A kernel without table parsers is told the partitions by partx.
    auto scanned = [&] {
        if (!exists(part)) run({"partx", "-a", node});
        return testkit::wait_until([&] { return exists(part); });
    };
    ASSERT_TRUE(scanned()) << part;
    // Detaches, then attaches `image` at the same node again.
    auto reattach = [&](const std::string& image) {
        loop.reset();
        if (!testkit::wait_until([&] { return !exists(part); })) return std::string("the old partition stayed");
        if (image.empty()) return std::string();
        testkit::LoopDevice::Options at = partitioned;
        at.node = node;
        loop = std::make_unique<testkit::LoopDevice>(image, at);
        if (loop->path().empty()) return "taken meanwhile: " + loop->error();
        return scanned() ? std::string() : std::string("no partition");
    };
    const auto rules = dir.path / "rules";
    auto decide = [&](const std::string& verdict) {
        std::ofstream(rules) << kRulesHeader << "0 " << kRead << " " << part << " " << verdict << "\n";
    };
    decide("yes");
    ProbeSession session({programs().probe, tool(), "Z:read " + part, "P:gone", "N:revoke read " + part,
                          "N:revoke read " + part, "Z:read " + part, "P:mine again", "Z:read " + part, "P:other",
                          "Z:read " + part, "N:revoke read " + part},
                         {"DISKGRANT_TEST_RULES_FILE=" + rules.string()}, (dir.path / "err").string());
    // At each pause the world changes; "taken" means another test attached
    // a loop device at that node meanwhile.
    for (const std::string image : {"", mine.c_str(), other.c_str()}) {
        session.untilPause();
        if (image == other) decide("no");
        const std::string why = reattach(image);
        if (why.rfind("taken", 0) == 0) GTEST_SKIP() << node << " " << why;
        ASSERT_EQ(why, "");
        session.resume();
    }
    Result res = session.finish();
    // Granted; dropped by name with the node gone; nothing left; no node;
    // granted for the new attach; refused when asked for the other image;
    // and that right was dropped with its medium.
    EXPECT_EQ(statuses(res), (std::vector<int>{0, 0, ENOENT, ENOTBLK, 0, EACCES, ENOENT})) << res.out << res.err;
    EXPECT_EQ(checks(res), 3) << res.err;
    EXPECT_EQ(lastLine(res), "exit 0");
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
    // Other tests attach free loop devices at the same time: a node someone
    // opened while it was listed is no unused disk, and another is taken.
    std::string unused;
    Result empty;
    for (int attempt = 0; attempt < 20; attempt++) {
        unused = freeLoopNode();
        ASSERT_FALSE(unused.empty());
        if (!lsofHolders(unused).empty()) continue;
        empty = probe(tool(), {"L:list processes using disk " + unused}, "0 * * yes");
        if (lsofHolders(unused).empty() && freeLoopNode() == unused) break;
    }
    EXPECT_EQ(empty.lines(), (std::vector<std::string>{"0 fd=-", "end", "exit 0"})) << unused << "\n" << empty.out;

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

// The usual reason a disk is busy: a mounted partition. Its users are the
// processes with a working folder, an open file or a running program on it;
// the disk's listing holds them and the disk's own holders, as lsof lists
// them for the partition and the disk.
TEST_F(DiskgrantTool, ListingOfADiskWithAMountedPartitionEqualsLsof) {
    for (const char* judge : {"lsof", "sfdisk", "partx", "mkfs.ext2", "mount", "umount"})
        ASSERT_TRUE(haveTool(judge)) << judge << " (packages lsof, fdisk, util-linux, e2fsprogs) is needed";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string image = partitionedImage(dir, "fs.img", "");
    ASSERT_FALSE(image.empty());
    testkit::LoopDevice::Options partitioned;
    testkit::LoopDevice loop(image, partitioned);
    ASSERT_FALSE(loop.path().empty()) << loop.error();
    const std::string part = loop.path() + "p1", mnt = (dir.path / "mnt").string();
    if (!exists(part)) run({"partx", "-a", loop.path()});
    ASSERT_TRUE(testkit::wait_until([&] { return exists(part); })) << part;
    ASSERT_EQ(run({"mkfs.ext2", "-q", part}).status, 0);
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // The mount is the test's own (its mount namespace): it goes with it.
    ASSERT_EQ(run({"mount", "-t", "ext2", part, mnt}).status, 0);
    struct Unmount {
        std::string mnt;
        std::vector<pid_t> users;
        ~Unmount() {
            for (pid_t p : users) kill(p, SIGKILL);
            for (pid_t p : users) waitpid(p, nullptr, 0);
            run({"umount", mnt});
        }
    } unmount{mnt, {}};
    { std::ofstream(mnt + "/file") << "held"; }
    std::filesystem::copy_file("/bin/sleep", mnt + "/sleeper");
    chmod((mnt + "/sleeper").c_str(), 0755);
    // A working folder there, a file open there, a program running from there.
    for (int i = 0; i < 3; i++) {
        const pid_t p = fork();
        if (p == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (i == 0 && chdir(mnt.c_str()) != 0) _exit(127);
            if (i == 1 && dup2(open((mnt + "/file").c_str(), O_RDONLY), 5) != 5) _exit(127);
            const std::string program = i == 2 ? mnt + "/sleeper" : "/bin/sleep";
            execl(program.c_str(), program.c_str(), "600", nullptr);
            _exit(127);
        }
        unmount.users.push_back(p);
    }
    std::set<std::string> onPartition;
    ASSERT_TRUE(testkit::wait_until([&] {
        onPartition = lsofHolders(part);
        for (size_t i = 0; i < 3; i++)
            if (!onPartition.count(std::to_string(unmount.users[i]) + (i == 2 ? " sleeper" : " sleep"))) return false;
        return true;
    })) << testing::PrintToString(onPartition);
    std::set<std::string> onDisk = lsofHolders(loop.path());
    EXPECT_EQ(onDisk.size(), 1u) << "the test holds the disk itself: " << testing::PrintToString(onDisk);
    onDisk.insert(onPartition.begin(), onPartition.end());

    auto listed = probe(tool(), {"L:list processes using disk " + loop.path(), "L:list processes using disk " + part},
                        "0 * * yes");
    auto records = listed.lines();
    ASSERT_EQ(records.size(), 5u + 3 * (onDisk.size() + onPartition.size())) << listed.out;  // statuses, ends, exit
    const auto second = std::find(records.begin() + 1, records.end(), "end") + 1;
    Result disk, partition;
    for (auto it = records.begin(); it != records.end(); ++it) ((it < second ? disk : partition).out += *it) += "\n";
    EXPECT_EQ(listedHolders(disk), onDisk) << listed.out;
    EXPECT_EQ(listedHolders(partition), onPartition) << listed.out;
    EXPECT_EQ(statuses(listed), (std::vector<int>{0, 0}));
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
