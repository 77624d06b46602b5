// The session over a fake sysfs tree: the first burst, appear, disappear and
// change reports with their keys, HVDiskDisappeared, scheduling records and
// the approval session.
#include <gtest/gtest.h>

#include "base/HVMainThread.h"
#include "base/HVNotificationCenter.h"
#include "disk/DiskTestSupport.h"
#include "platform/diskarbitration/DiskDescriptionKeys.h"

using namespace disktest;

namespace {

// Runs a disk session over a temporary fake sysfs tree with its own mountinfo and swaps files, and
// checks what reaches a recording delegate and a notification observer. The tests that change the
// tree do so by hand, call rescan() and then drain the main thread, which is where the reports
// arrive. Delegate lines collect in rec and HVDiskDisappeared names in posted, so the two routes
// can be compared. The last test needs no session and feeds two snapshots straight to
// HVDiskEvents::diff.
class DiskArbSessionOnFakeTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs off whatever an earlier test left queued, so it cannot arrive in the middle of this
        // one.
        HVMainThread::drain();
        sys = std::make_unique<FakeSysfs>(tmp.path / "sys");
        sys->addDisk("sdc", 8, 32, 204800, "virtual", "3");
        sys->addPartition("sdc", "sdc1", 1, 8, 33, 2048, 100000);
        sys->addDisk("vdb", 254, 16, 409600, "virtual", "4");
        // 254:16 is vdb's device number, so this line makes vdb the root device that the first
        // test expects.
        writeFile(tmp.path / "mountinfo", "21 1 254:16 / / rw - ext4 /dev/vdb rw\n");
        writeFile(tmp.path / "swaps", "Filename Type Size Used Priority\n");
        HVDiskArbitration::Options o;
        o.paths.sysfs = (tmp.path / "sys").string();
        o.paths.mountinfo = (tmp.path / "mountinfo").string();
        o.paths.swaps = (tmp.path / "swaps").string();
        // An empty property set for every node keeps the descriptions to what the fake files say.
        o.properties = [](const HVBlockNode&, bool) { return HVDeviceProperties{}; };
        o.rescanIntervalMs = 60000;  // the tests rescan by hand
        session = HVDiskArbitration::create(o);
        observer = HVObserverRegistration(
            HVNotificationCenter::defaultCenter(),
            HVNotificationCenter::defaultCenter().addObserver(HVDiskDisappeared, nullptr, [this](const HVNotification& n) {
                // A notification without a disk is recorded as "?", which fails the comparison
                // instead of dereferencing null.
                auto* disk = static_cast<const HVDisk*>(n.object);
                posted.push_back(disk ? disk->mediaBSDName() : "?");
            }));
    }
    void TearDown() override {
        // The delegate goes first, then the session, and the last drain runs what is still queued
        // while rec and posted exist.
        session->setDelegate(nullptr);
        session.reset();
        HVMainThread::drain();
    }
    // Both steps are needed before anything is reported; NoReportsBeforeScheduling shows that a
    // delegate alone hears nothing.
    void start() {
        session->setDelegate(&rec);
        session->scheduleInRunLoop(HVDiskArbitration::mainRunLoop(), "default");
    }

    TempDir tmp;
    std::unique_ptr<FakeSysfs> sys;
    std::shared_ptr<HVDiskArbitration> session;
    RecordingDelegate rec;
    std::vector<std::string> posted;
    // Declared after posted and so destroyed before it, because the callback writes to posted.
    HVObserverRegistration observer;
};

TEST_F(DiskArbSessionOnFakeTree, FirstBurstArrivesAfterRegistrationReturns) {
    start();
    EXPECT_TRUE(rec.lines.empty());  // nothing during setDelegate / schedule
    HVMainThread::drain();
    // A disk comes ahead of its partitions. rec.disks runs parallel to these lines, so index 2
    // below is vdb.
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"appeared sdc", "appeared sdc1", "appeared vdb"}));
    EXPECT_TRUE(rec.disks[2]->isRootDevice());
    EXPECT_FALSE(rec.disks[0]->isRootDevice());
}

TEST_F(DiskArbSessionOnFakeTree, AppearDisappearAndChangeWithExactKeys) {
    start();
    HVMainThread::drain();
    // Only the lines are cleared; rec.disks keeps growing, which the count further down relies on.
    rec.lines.clear();

    sys->addPartition("sdc", "sdc2", 2, 8, 34, 102048, 50000);
    // vdb's first partition means it is no longer a leaf, hence the extra change report. sdc
    // already had sdc1, so sdc2 changes nothing about it.
    sys->addPartition("vdb", "vdb1", 1, 254, 17, 2048, 50000);
    session->rescan();
    HVMainThread::drain();
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"appeared sdc2", "appeared vdb1", "changed vdb DAMediaLeaf"}));
    rec.lines.clear();

    // The added line mounts 8:33, which is sdc1, and only its volume path differs from the last
    // scan.
    writeFile(tmp.path / "mountinfo", "21 1 254:16 / / rw - ext4 /dev/vdb rw\n"
                                      "30 21 8:33 / /media/data rw - ext4 /dev/sdc1 rw\n");
    session->rescan();
    HVMainThread::drain();
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"changed sdc1 DAVolumePath"}));
    // One entry for each report so far: 3 in the first burst, 3 after the new partitions and 1 for
    // the mount.
    ASSERT_EQ(rec.disks.size(), 7u);
    EXPECT_EQ(rec.disks.back()->volumePath(), "/media/data");
    rec.lines.clear();

    sys->remove("sdc2");
    sys->remove("sdc1");
    sys->remove("sdc");
    session->rescan();
    HVMainThread::drain();
    // The reverse of the order of appearance: partitions leave before the disk that holds them.
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"disappeared sdc2", "disappeared sdc1", "disappeared sdc"}));
    EXPECT_EQ(posted, (std::vector<std::string>{"sdc2", "sdc1", "sdc"}));
    // a disappeared disk still answers from the description it had
    EXPECT_EQ(rec.disks.back()->mediaSize(), 204800ull * 512);
}

TEST_F(DiskArbSessionOnFakeTree, ReusedNameIsADisappearanceAndAnAppearance) {
    start();
    HVMainThread::drain();
    rec.lines.clear();
    // Name and device number stay the same; the new sequence number alone marks it as another
    // disk.
    sys->set("vdb", "diskseq", "12");
    session->rescan();
    HVMainThread::drain();
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"disappeared vdb", "appeared vdb"}));
    EXPECT_EQ(posted, (std::vector<std::string>{"vdb"}));
}

TEST_F(DiskArbSessionOnFakeTree, DisappearancePostedWithoutTheDelegateMessage) {
    // The recorder answers to appearances only, so the removal adds no line, yet the notification
    // is still posted.
    rec.answers = {HVDAMessage::DiskAppeared};
    start();
    HVMainThread::drain();
    sys->remove("vdb");
    session->rescan();
    HVMainThread::drain();
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"appeared sdc", "appeared sdc1", "appeared vdb"}));
    EXPECT_EQ(posted, (std::vector<std::string>{"vdb"}));
}

TEST_F(DiskArbSessionOnFakeTree, NoReportsBeforeScheduling) {
    session->setDelegate(&rec);
    HVMainThread::drain();
    // vdb goes before scheduling, so the first burst describes the tree without it and reports no
    // disappearance either.
    sys->remove("vdb");
    session->rescan();
    HVMainThread::drain();
    EXPECT_TRUE(rec.lines.empty());
    session->scheduleInRunLoop(HVDiskArbitration::mainRunLoop(), "default");
    HVMainThread::drain();
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"appeared sdc", "appeared sdc1"}));
}

TEST_F(DiskArbSessionOnFakeTree, ApprovalSessionFollowsTheDelegate) {
    RecordingDelegate appearedOnly;
    appearedOnly.answers = {HVDAMessage::DiskAppeared};
    RecordingDelegate approver;
    approver.answers = {HVDAMessage::ShouldEject};
    const int otherLoop = 0;
    // The address of a local int serves as a second run loop that differs from the main one.
    HVRunLoop main = HVDiskArbitration::mainRunLoop(), other = &otherLoop;

    session->setDelegate(&appearedOnly);
    session->scheduleInRunLoop(main, "default");
    session->scheduleInRunLoop(other, "modal");
    EXPECT_FALSE(session->hasApprovalSession());
    EXPECT_EQ(session->scheduledRunLoops().size(), 2u);

    // An approving delegate adds one approval record for each existing one: 2 ordinary and 2
    // approval make 4.
    session->setDelegate(&approver);
    EXPECT_TRUE(session->hasApprovalSession());
    auto& recs = session->scheduledRunLoops();
    ASSERT_EQ(recs.size(), 4u);
    int approvals = 0;
    for (auto& r : recs) approvals += r.approval;
    EXPECT_EQ(approvals, 2);

    session->setDelegate(&appearedOnly);
    EXPECT_FALSE(session->hasApprovalSession());
    EXPECT_EQ(session->scheduledRunLoops().size(), 2u);

    // scheduling twice in one mode, unscheduling once, removes both
    session->scheduleInRunLoop(main, "default");
    // The 2 records left plus the repeated one; unscheduling then takes both "default" records and
    // leaves "modal".
    EXPECT_EQ(session->scheduledRunLoops().size(), 3u);
    session->unscheduleFromRunLoop(main, "default");
    ASSERT_EQ(session->scheduledRunLoops().size(), 1u);
    EXPECT_EQ(session->scheduledRunLoops()[0].mode, "modal");
    HVMainThread::drain();
    EXPECT_TRUE(approver.lines.empty());  // approval messages are never sent
}

TEST(DiskArbDiskEventsDiff, KeysOfAChangedDescription) {
    HVBlockNode n;
    n.name = "sdz";
    n.devno = 77;
    HVDiskEvents::Record a{n, ValueDict{{"DAMediaSize", 10}, {"DAVolumeName", "A"}, {"QVMediaDiskSeq", "1"}}};
    HVDiskEvents::Record b{n, ValueDict{{"DAMediaSize", 10}, {"DAVolumeName", "B"}, {"DAVolumeKind", "ext4"},
                                        {"QVMediaDiskSeq", "1"}}};
    auto ev = HVDiskEvents::diff({a}, {b});
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, HVDiskEvent::Kind::Changed);
    // A key found only in the new description counts as changed, equal values such as DAMediaSize
    // do not, and the names come sorted.
    EXPECT_EQ(ev[0].changedKeys, (std::vector<std::string>{"DAVolumeKind", "DAVolumeName"}));
    EXPECT_TRUE(HVDiskEvents::diff({a}, {a}).empty());
    b.node.devno = 78;  // same name, another device
    ev = HVDiskEvents::diff({a}, {b});
    // A different device number replaces the change report altogether, with the old disk leaving
    // before the new one arrives.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, HVDiskEvent::Kind::Disappeared);
    EXPECT_EQ(ev[1].kind, HVDiskEvent::Kind::Appeared);
}

}  // namespace
