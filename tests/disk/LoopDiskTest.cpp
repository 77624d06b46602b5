// The session on real loop disks (root only): every field against lsblk,
// blkid and findmnt; the reports for attach, mount, unmount and detach;
// claims, and scans that leave a claimed disk closed; the kernel partition
// sync after a map rewrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/HVMainThread.h"
#include "base/HVNotificationCenter.h"
#include "disk/DiskTestSupport.h"
#include "platform/diskarbitration/DAStatus.h"
#include "platform/diskarbitration/KernelPartitionSync.h"

using namespace disktest;

namespace {

// Flattens lsblk -J into "kname<TAB>key<TAB>json value" lines.
const char* kFlatten = R"(
import json, sys
def walk(devs):
    for d in devs:
        for k, v in d.items():
            if k != 'children':
                print(d['kname'] + '\t' + k + '\t' + json.dumps(v))
        walk(d.get('children', []))
walk(json.load(sys.stdin)['blockdevices'])
)";

std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// name -> key -> JSON text
std::map<std::string, std::map<std::string, std::string>> lsblk(const std::string& dev) {
    std::map<std::string, std::map<std::string, std::string>> out;
    auto j = run({"lsblk", "-J", "-b", "-O", dev});
    TempDir t;
    writeFile(t.path / "in.json", j.out);
    writeFile(t.path / "flat.py", kFlatten);
    auto flat = run({"sh", "-c", python() + " '" + (t.path / "flat.py").string() + "' < '" + (t.path / "in.json").string() + "'"});
    std::istringstream in(flat.out);
    std::string line;
    while (std::getline(in, line)) {
        auto a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        out[line.substr(0, a)][line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
    }
    return out;
}

std::map<std::string, std::string> blkid(const std::string& dev) {
    std::map<std::string, std::string> out;
    std::istringstream in(run({"blkid", "-p", "-o", "export", dev}).out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::string q(const std::string& s) { return "\"" + s + "\""; }

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> mountTargets(const Value& mounts) {
    std::vector<std::string> out;
    if (auto* a = mounts.arrayIf())
        for (auto& m : *a) out.push_back(m.get("Mounted At")->string());
    return out;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds cap = testkit::kReadyCap) {
    auto end = std::chrono::steady_clock::now() + cap;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        HVMainThread::drainWaiting(50);
    }
    return true;
}

class DiskArbLoopDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        for (const char* tool : {"losetup", "sgdisk", "mkfs.ext4", "lsblk", "findmnt", "blkid", "partx", "mount"})
            if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        HVMainThread::drain();
        image = (tmp.path / "disk.img").string();
        mnt = (tmp.path / "mnt").string();
        std::filesystem::create_directories(mnt);
        // 64 MiB: an ext4 partition "qvdata" at 1 MiB and a spare one.
        ASSERT_EQ(run({"truncate", "-s", "64M", image}).status, 0);
        ASSERT_EQ(run({"sgdisk", "-n1:2048:+24M", "-t1:8300", "-c1:qvdata", "-n2:0:+16M", "-t2:0700", "-c2:spare", image}).status, 0);
        ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", "-L", "QVDATA", "-E", "offset=1048576", image, "24M"}).status, 0);
    }
    void TearDown() override {
        session.reset();
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        loopDevice.reset();
        HVMainThread::drain();
    }
    void attach() {
        std::string why;
        loop = attachLoop(loopDevice, image, &why);
        ASSERT_FALSE(loop.empty()) << why;
        name = loop.substr(5);
        if (!waitForNodes(200)) run({"partx", "-a", loop});
        ASSERT_TRUE(waitForNodes(120000)) << "no partition nodes for " << loop;
    }
    bool waitForNodes(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!(std::filesystem::exists(loop + "p1") && std::filesystem::exists(loop + "p2"))) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    void mountTool() {
        ASSERT_EQ(run({"mount", loop + "p1", mnt}).status, 0);
        mounted.push_back(mnt);
    }
    // A session over the real devices that reports this disk to `rec`.
    void startSession(RecordingDelegate& rec) {
        HVDiskArbitration::Options o;
        o.actions = HVDiskActions::Backend::SystemCalls;
        session = HVDiskArbitration::create(o);
        rec.only = [this](const std::string& n) { return ours(n); };
        session->setDelegate(&rec);
    }
    bool ours(const std::string& n) const { return !name.empty() && (n == name || n.compare(0, name.size() + 1, name + "p") == 0); }

    TempDir tmp;
    std::unique_ptr<testkit::LoopDevice> loopDevice;
    std::string image, mnt, loop, name;
    std::vector<std::string> mounted;
    std::shared_ptr<HVDiskArbitration> session;
};

TEST_F(DiskArbLoopDisk, EveryFieldMatchesLsblkBlkidAndFindmnt) {
    attach();
    mountTool();
    session = HVDiskArbitration::create();
    auto table = lsblk(loop);
    ASSERT_EQ(table.size(), 3u) << "lsblk lists the disk and two partitions";
    for (auto& [kname, l] : table) {
        SCOPED_TRACE(kname);
        auto d = session->diskFromBSDName(kname);
        ASSERT_TRUE(d);
        EXPECT_EQ(q(d->diskDeviceName()), l["path"]);
        EXPECT_EQ(q(d->mediaBSDName()), l["kname"]);
        EXPECT_EQ(std::to_string(d->mediaSize()), l["size"]);
        EXPECT_EQ(d->mediaIsWritable() ? "false" : "true", l["ro"]);
        EXPECT_EQ(d->mediaIsRemovable() ? "true" : "false", l["rm"]);
        EXPECT_EQ(q(std::to_string(d->mediaBSDMajor()) + ":" + std::to_string(d->mediaBSDMinor())), l["maj:min"]);
        EXPECT_EQ(std::to_string(d->mediaBlockSize()), l["log-sec"]);
        EXPECT_EQ(d->mediaIsWhole(), l["type"] != q("part"));
        auto whole = d->wholeDisk();
        ASSERT_TRUE(whole);
        if (!d->mediaIsWhole()) {
            EXPECT_EQ(q(whole->mediaBSDName()), l["pkname"]);
        }
        EXPECT_EQ(d->mediaIsLeaf(), !d->mediaIsWhole());

        // What lsblk gets from udev, blkid reads from the disk.
        auto b = blkid(d->diskDeviceName());
        auto expect = [&](const std::string& ours, const char* lsblkKey, const char* blkidKey) {
            if (l[lsblkKey] != "null") {
                EXPECT_EQ(q(ours), l[lsblkKey]) << lsblkKey;
            }
            EXPECT_EQ(ours, b[blkidKey]) << blkidKey;
        };
        expect(d->volumeKind(), "fstype", "TYPE");
        expect(d->volumeName(), "label", "LABEL");
        if (!d->mediaIsWhole()) {
            expect(d->mediaName(), "partlabel", "PART_ENTRY_NAME");
            // GPT type GUIDs are shown in upper case
            if (l["parttype"] != "null") {
                EXPECT_EQ(q(d->mediaContent()), upper(l["parttype"]));
            }
            EXPECT_EQ(d->mediaContent(), upper(b["PART_ENTRY_TYPE"]));
        } else {
            EXPECT_EQ(d->mediaContent(), "GUID_partition_scheme");
            EXPECT_EQ(b["PTTYPE"], "gpt");
        }
        EXPECT_EQ(d->volumeUUID().size(), b.count("UUID") ? 16u : 0u);

        // lsblk shows each device's own mounts; a disk's list has its partitions'.
        std::string own;
        for (auto& t : mountTargets(d->currentMounts())) own += (own.empty() ? "" : ",") + q(t);
        if (kname == name + "p1") {
            EXPECT_EQ("[" + own + "]", l["mountpoints"]);
        } else if (kname == name) {
            EXPECT_EQ(own, q(mnt));
        } else {
            EXPECT_EQ(own, "");
        }
        EXPECT_FALSE(d->isRootDevice());
    }

    auto p1 = session->diskFromBSDName(name + "p1");
    auto f = run({"findmnt", "-J", "-n", "-o", "SOURCE,TARGET,FSTYPE", "--source", loop + "p1"});
    EXPECT_NE(f.out.find("\"target\": " + q(p1->volumePath())), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("\"source\": " + q(p1->diskDeviceName())), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("\"fstype\": " + q(p1->volumeKind())), std::string::npos) << f.out;
    EXPECT_EQ(p1->bestName(), "qvdata");
}

TEST_F(DiskArbLoopDisk, DriverListsTheDiskAsLsblkDoes) {
#ifndef QVDRIVE_PATH
    GTEST_SKIP() << "qvdrive is not built";
#else
    attach();
    mountTool();
    auto j = run({QVDRIVE_PATH, "disks", "--json"});
    ASSERT_EQ(j.status, 0);
    TempDir t;
    writeFile(t.path / "in.json", j.out);
    writeFile(t.path / "pick.py",
              "import json, sys\n"
              "for d in json.load(sys.stdin)['disks']:\n"
              "    n = d['bsdName']\n"
              "    if n == sys.argv[1] or n.startswith(sys.argv[1] + 'p'):\n"
              "        print(d['bsdName'], d['device'], d['size'], d['whole'], d['writable'], d['removable'],\n"
              "              d['isRootDevice'], ','.join(d['mounts']) or '-', d['bestName'] or '-')\n");
    auto picked = run({"sh", "-c", python() + " '" + (t.path / "pick.py").string() + "' " + name + " < '" +
                                       (t.path / "in.json").string() + "'"});
    auto table = lsblk(loop);
    std::string want;
    for (auto& n : {name, name + "p1", name + "p2"}) {
        auto& l = table[n];
        std::string mounts = n == name || n == name + "p1" ? mnt : "-";
        std::string best = n == name + "p1" ? "qvdata" : n == name + "p2" ? "spare" : "-";
        want += n + " " + loop.substr(0, 5) + n + " " + l["size"] + " " + (n == name ? "True" : "False") + " " +
                (l["ro"] == "false" ? "True" : "False") + " " + (l["rm"] == "true" ? "True" : "False") + " False " +
                mounts + " " + best + "\n";
    }
    EXPECT_EQ(picked.out, want);
#endif
}

TEST_F(DiskArbLoopDisk, TextFromTheDiskIsValidUtf8) {
#ifndef QVDRIVE_PATH
    GTEST_SKIP() << "qvdrive is not built";
#else
    if (!haveTool("tune2fs")) GTEST_SKIP() << "tune2fs is not installed (scripts/packages/disk.txt lists it)";
    attach();
    // A label with a quote, a backslash, a control character and a stray
    // byte; a mount point whose name holds another stray byte.
    ASSERT_EQ(run({"tune2fs", "-L", "q\"\\\x01\xFF", loop + "p1"}).status, 0);
    std::string odd = (tmp.path / "m\xFEnt").string();
    std::filesystem::create_directories(odd);
    ASSERT_EQ(run({"mount", loop + "p1", odd}).status, 0);
    mounted.push_back(odd);
    const std::string oddValid = (tmp.path / "m\xEF\xBF\xBDnt").string();

    // Python reads the listing strictly: invalid UTF-8 would fail the parse.
    auto j = run({QVDRIVE_PATH, "disks", "--json"});
    ASSERT_EQ(j.status, 0);
    TempDir t;
    writeFile(t.path / "in.json", j.out);
    writeFile(t.path / "pick.py",
              "import json, sys\n"
              "for d in json.loads(open(sys.argv[2], 'rb').read().decode('utf-8')) ['disks']:\n"
              "    if d['bsdName'] == sys.argv[1]:\n"
              "        print(json.dumps([d['volumeName'], d['mounts']]))\n");
    auto picked = run({python(), (t.path / "pick.py").string(), name + "p1", (t.path / "in.json").string()});
    ASSERT_EQ(picked.status, 0) << j.out;
    EXPECT_EQ(picked.out, "[\"q\\\"\\\\\\u0001\\ufffd\", [" +
                              std::string("\"") + tmp.path.string() + "/m\\ufffdnt\"]]\n");

    // The disk objects carry the same text.
    session = HVDiskArbitration::create();
    auto p1 = session->diskFromBSDName(name + "p1");
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->volumeName(), "q\"\\\x01\xEF\xBF\xBD");
    EXPECT_EQ(p1->volumePath(), oddValid);
    EXPECT_EQ(mountTargets(p1->currentMounts()), std::vector<std::string>{oddValid});
#endif
}

TEST_F(DiskArbLoopDisk, StartUpDiskIsRecognised) {
    auto f = run({"findmnt", "-n", "-o", "MAJ:MIN", "/"});
    auto devno = HVSysfsTree::parseDevno(trim(f.out));
    if (!devno || major(*devno) == 0) GTEST_SKIP() << "/ is not on a block device here";
    session = HVDiskArbitration::create();
    HVSysfsTree t;
    auto node = t.blockDeviceForDevno(*devno);
    if (!node) GTEST_SKIP() << "the root device is not in sysfs";
    // The whole disk holding / (through partitions or holders) is the start-up disk.
    auto disk = session->diskFromBSDName(node->isPartition ? node->parentName : node->name);
    ASSERT_TRUE(disk);
    if (!node->isPartition && !t.holders(node->name).empty()) GTEST_SKIP() << "/ is on a holder";
    EXPECT_TRUE(disk->isRootDevice());
    auto targets = mountTargets(disk->currentMounts());
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/"), targets.end());
}

TEST_F(DiskArbLoopDisk, AttachMountUnmountDetachReports) {
    HVDiskArbitration::Options o;
    o.actions = HVDiskActions::Backend::SystemCalls;
    o.rescanIntervalMs = 100;
    session = HVDiskArbitration::create(o);
    RecordingDelegate rec;
    rec.only = [this](const std::string& n) { return ours(n); };
    std::vector<std::string> posted;
    HVObserverRegistration obs(HVNotificationCenter::defaultCenter(),
                               HVNotificationCenter::defaultCenter().addObserver(
                                   HVDiskDisappeared, nullptr, [&](const HVNotification& n) {
                                       auto* d = static_cast<const HVDisk*>(n.object);
                                       if (ours(d->mediaBSDName())) posted.push_back(d->mediaBSDName());
                                   }));
    session->setDelegate(&rec);
    session->scheduleInRunLoop(HVDiskArbitration::mainRunLoop(), "default");
    HVMainThread::drain();

    attach();
    auto appeared = [&] {
        std::vector<std::string> a;
        for (auto& l : rec.lines)
            if (l.rfind("appeared ", 0) == 0) a.push_back(l);
        return a;
    };
    ASSERT_TRUE(waitFor([&] { return appeared().size() >= 3; })) << ::testing::PrintToString(rec.lines);
    EXPECT_EQ(appeared(), (std::vector<std::string>{"appeared " + name, "appeared " + name + "p1", "appeared " + name + "p2"}));
    // The kernel may add the disk before it has read its partitions: the
    // disk then stops being a leaf, and says so.
    for (auto& l : rec.lines)
        if (l.rfind("appeared ", 0) != 0) {
            EXPECT_EQ(l, "changed " + name + " DAMediaLeaf");
        }
    std::shared_ptr<HVDisk> p1;
    for (auto& d : rec.disks)
        if (d->mediaBSDName() == name + "p1") p1 = d;
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->volumeKind(), "ext4");
    EXPECT_EQ(p1->volumeName(), "QVDATA");
    rec.lines.clear();

    p1->mountAtPath(mnt, 0);
    ASSERT_TRUE(waitFor([&] { return rec.lines.size() >= 2; })) << ::testing::PrintToString(rec.lines);
    mounted.push_back(mnt);
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"changed " + name + "p1 DAVolumePath", "mounted " + name + "p1"}));
    EXPECT_EQ(rec.disks.back()->volumePath(), mnt);
    rec.lines.clear();

    p1->mountAtPath(mnt, 0);  // mounted already: the kernel says busy
    ASSERT_TRUE(waitFor([&] { return !rec.lines.empty(); }));
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"mount-failed " + name + "p1 Device busy"}));
    rec.lines.clear();

    {
        // A file open on the volume: the kernel refuses, and that is a
        // failure, the volume still mounted.
        const int held = ::open((mnt + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        p1->unmount();
        ASSERT_TRUE(waitFor([&] { return !rec.lines.empty(); }));
        ::close(held);
        EXPECT_EQ(rec.lines, (std::vector<std::string>{"unmount-failed " + name + "p1 Device busy"}));
        p1->flushCachedInformation();
        EXPECT_EQ(p1->volumePath(), mnt);
        rec.lines.clear();
    }

    p1->unmount();
    ASSERT_TRUE(waitFor([&] { return rec.lines.size() >= 2; })) << ::testing::PrintToString(rec.lines);
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"changed " + name + "p1 DAVolumePath", "unmounted " + name + "p1"}));
    rec.lines.clear();

    // Not mounted already: what the request asks for holds, no failure.
    p1->unmount();
    ASSERT_TRUE(waitFor([&] { return !rec.lines.empty(); }));
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"unmounted " + name + "p1"}));
    rec.lines.clear();

    // Detached as a user would; the kernel lets it go once the test's own
    // hold on it goes too.
    ASSERT_EQ(run({"losetup", "-d", loop}).status, 0);
    loopDevice.reset();
    loop.clear();
    // Another program may take the freed name at once, and reports about its
    // disk then mingle with ours: each of our nodes is reported gone, and
    // posted, the partitions before the disk.
    const std::vector<std::string> nodes{name + "p2", name + "p1", name};
    auto firstAt = [](const std::vector<std::string>& v, const std::string& s) {
        return size_t(std::find(v.begin(), v.end(), s) - v.begin());
    };
    auto allGone = [&] {
        for (const std::string& n : nodes)
            if (firstAt(rec.lines, "disappeared " + n) == rec.lines.size() || firstAt(posted, n) == posted.size())
                return false;
        return true;
    };
    ASSERT_TRUE(waitFor(allGone)) << ::testing::PrintToString(rec.lines);
    for (size_t i = 1; i < nodes.size(); i++) {
        EXPECT_LT(firstAt(rec.lines, "disappeared " + nodes[i - 1]), firstAt(rec.lines, "disappeared " + nodes[i]))
            << ::testing::PrintToString(rec.lines);
        EXPECT_LT(firstAt(posted, nodes[i - 1]), firstAt(posted, nodes[i])) << ::testing::PrintToString(posted);
    }
    // With the name left alone, those are all the reports.
    if (rec.lines.size() == 3) {
        EXPECT_EQ(rec.lines, (std::vector<std::string>{"disappeared " + nodes[0], "disappeared " + nodes[1],
                                                       "disappeared " + nodes[2]}));
    }
    session->setDelegate(nullptr);
}

TEST_F(DiskArbLoopDisk, ClaimIsAnExclusiveOpenOfTheWholeDisk) {
    attach();
    mountTool();
    RecordingDelegate rec;
    startSession(rec);
    auto p2 = session->diskFromBSDName(name + "p2");
    auto disk = session->diskFromBSDName(name);

    p2->claim();  // claims the whole disk, which has a mounted partition
    ASSERT_TRUE(waitFor([&] { return !rec.lines.empty(); }));
    EXPECT_EQ(rec.lines.back(), "claim-failed " + name + "p2 Locked for exclusive access");

    ASSERT_EQ(umount2(mnt.c_str(), 0), 0);
    mounted.clear();
    p2->claim();
    ASSERT_TRUE(waitFor([&] { return rec.lines.size() >= 2; }));
    EXPECT_EQ(rec.lines.back(), "claimed " + name + "p2");
    EXPECT_GE(session->claimDescriptor(name), 0);

    // While claimed, the kernel refuses the mount and a second claim.
    EXPECT_NE(run({"mount", loop + "p1", mnt}).status, 0);
    disk->claim();
    ASSERT_TRUE(waitFor([&] { return rec.lines.size() >= 3; }));
    EXPECT_EQ(rec.lines.back(), "claim-failed " + name + " Locked for exclusive access");

    disk->unclaim();
    EXPECT_EQ(session->claimDescriptor(name), -1);
    ASSERT_EQ(run({"mount", loop + "p1", mnt}).status, 0);
    mounted.push_back(mnt);

    // Eject unmounts every partition and detaches the loop device.
    rec.lines.clear();
    disk->eject();
    ASSERT_TRUE(waitFor([&] { return !rec.lines.empty() && rec.lines.back().rfind("eject", 0) == 0; }));
    EXPECT_EQ(rec.lines.back(), "ejected " + name);
    mounted.clear();
    EXPECT_NE(run({"findmnt", "--source", loop + "p1"}).status, 0);
    // The kernel detaches the device once the test's own hold goes too.
    loopDevice.reset();
    EXPECT_TRUE(waitFor([&] { return trim(run({"cat", "/sys/block/" + name + "/size"}).out) == "0"; }));
    if (rec.lines.back() == "ejected " + name) loop.clear();  // the name is free for others now
    session->setDelegate(nullptr);
}

// While the disk is claimed (as for a commit) a scan leaves the disk and its
// partitions closed, keeping what it read before: udev's lock, which the
// claim holds, says so. A partition a scan holds open is one the kernel can
// neither drop nor change, so a scan after each partition event of a commit
// left the kernel with the old table ("Device or resource busy"). Released,
// the disk is read again.
TEST_F(DiskArbLoopDisk, AClaimedDiskIsLeftClosedByScans) {
    attach();
    RecordingDelegate rec;
    startSession(rec);
    auto disk = session->diskFromBSDName(name);
    ASSERT_TRUE(disk);

    // A scanner of the test's own, counting what it opens.
    HVDiskRegistry counted;
    int opened = 0;
    counted.setProber([&](const std::string&) {
        opened++;
        return HVDeviceProperties{{"ID_FS_TYPE", "ext4"}, {"ID_FS_LABEL", "QVDATA"}};
    });
    const auto p1 = counted.device(name + "p1"), whole = counted.device(name);
    ASSERT_TRUE(p1 && whole);
    const Value before = counted.describe(*p1, nullptr, HVProbe::Fresh);
    ASSERT_EQ(opened, 1);

    disk->claim();
    ASSERT_TRUE(waitFor([&] { return !rec.lines.empty(); }));
    ASSERT_EQ(rec.lines.back(), "claimed " + name);
    {
        const int fd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_NE(flock(fd, LOCK_SH | LOCK_NB), 0) << "the claim holds no exclusive lock";
        EXPECT_EQ(errno, EWOULDBLOCK);
        close(fd);
    }
    EXPECT_EQ(counted.describe(*p1, nullptr, HVProbe::Fresh), before);
    counted.describe(*whole, nullptr, HVProbe::Fresh);
    EXPECT_EQ(opened, 1) << "a scan opened the claimed disk";

    disk->unclaim();
    counted.describe(*p1, nullptr, HVProbe::Fresh);
    EXPECT_EQ(opened, 2) << "the released disk is not read again";
    session->setDelegate(nullptr);
}

TEST_F(DiskArbLoopDisk, KernelLearnsARewrittenMapWhilePartitionOneIsMounted) {
    attach();
    mountTool();
    // New map on the device: p1 kept, p2 shrunk and moved, p3 added.
    ASSERT_EQ(run({"sgdisk", "-d2", "-n2:51200:+8M", "-t2:0700", "-n3:0:+4M", loop}).status, 0);
    std::vector<HVKernelPartition> expected;
    std::istringstream in(run({"partx", "-g", "-o", "NR,START,SECTORS", "-s", loop}).out);
    unsigned nr;
    uint64_t start, sectors;
    while (in >> nr >> start >> sectors) expected.push_back({nr, start, sectors});
    ASSERT_EQ(expected.size(), 3u) << "partx reads the new map";
    HVSysfsTree t;
    ASSERT_NE(hv_kernel_partitions(t, name), expected) << "the kernel still has the old map";

    HVError err;
    ASSERT_TRUE(hv_sync_kernel_partition_table(loop, expected, t, &err)) << err.localizedDescription;
    EXPECT_EQ(hv_kernel_partitions(t, name), expected);
    EXPECT_EQ(run({"findmnt", "-n", "-o", "TARGET", "--source", loop + "p1"}).out, mnt + "\n");

    // A layout that moves the mounted partition is refused, and says so.
    auto moved = expected;
    moved[0].start += 2048;
    EXPECT_FALSE(hv_sync_kernel_partition_table(loop, moved, t, &err, 200));
    EXPECT_EQ(err.code, EBUSY) << err.localizedDescription;
    EXPECT_EQ(hv_kernel_partitions(t, name)[0], expected[0]);
}

}  // namespace
