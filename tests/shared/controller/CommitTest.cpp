// Committing a queue on GUID disk images, judged by sgdisk; failures and
// aborts leave the disk as the operations before them left it.
#include <gtest/gtest.h>

#include "ControllerTestSupport.h"
#include <sys/stat.h>
#include <unistd.h>

#include "base/HVMainThread.h"
#include "disk/HVDiskArbitration.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "testkit/LoopDevice.h"
#include "testkit/PrivateMounts.h"

using namespace ctltest;

namespace {

class ProgressDelegate : public PartOperationDelegate {
public:
    void operationProgress(float) override {}
    void operationProgressIsIndeterminate() override { indeterminate++; }
    void willPerformSubOperation(const std::string&) override {}
    void willPerformHiddenOperation(PartOperation&) override {}
    void operationComplete(PartOperation&) override {
        completed++;
        if (abortAfter && completed == abortAfter) controller->abortAfterCurrentOperation();
    }
    int badBlockHandling() override { return 2; }
    std::atomic<int> indeterminate{0}, completed{0};
    int abortAfter = 0;
    PartMapController* controller = nullptr;
};

// A controller whose commit runs a hook once the disk is claimed and found
// as read, before its first operation writes.
class HookedController : public PartMapController {
public:
    bool diskStillAsRead(const PartitionMapDeviceRef& disk, HVError* error) override {
        const bool ok = PartMapController::diskStillAsRead(disk, error);
        if (beforeFirstWrite) beforeFirstWrite();
        return ok;
    }
    std::function<void()> beforeFirstWrite;
};

class CommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("sgdisk")) GTEST_SKIP() << "sgdisk (gdisk) is not installed";
        controller = PartMapController::make();
        controller->setDelegate(&delegate);
        progress.controller = controller.get();
    }
    void TearDown() override {
        if (controller) controller->waitForCommitThread();
        HVMainThread::drain();
        if (controller) controller->setDelegate(nullptr);
    }
    std::shared_ptr<ImageDevice> gptImage(const std::string& name) {
        auto dev = makeImage(tmp.path(name), 16384);
        EXPECT_EQ(run({"sgdisk", "-o", "-n1:2048:+1M", "-c1:alpha", "-n2:0:+1M", "-c2:beta",
                       dev->rawDiskDeviceName()})
                      .status,
                  0);
        return dev;
    }
    int32_t idOf(const PartitionMapDeviceRef& dev, const std::string& name) {
        PartMapValue m = controller->partitionMapForDevice(dev);
        for (auto& p : m.map->partitions())
            if (p->name() == name) return p->partitionID();
        ADD_FAILURE() << "no partition " << name;
        return -1;
    }
    std::shared_ptr<TestOperation> rename(const PartitionMapDeviceRef& dev, const std::string& from,
                                          const std::string& to) {
        auto op = std::make_shared<TestOperation>(dev, idOf(dev, from), to);
        op->commits = &commits;
        return op;
    }
    bool commit() {
        std::optional<bool> result;
        controller->commitInBackground(&progress, [&](bool ok) { result = ok; });
        EXPECT_TRUE(drainUntil([&] { return result.has_value(); }));
        HVMainThread::drain();
        return result.value_or(false);
    }
    static bool sgdiskClean(const std::string& path) {
        RunResult r = run({"sgdisk", "-v", path});
        return r.status == 0 && r.out.find("No problems found") != std::string::npos;
    }
    static std::string sgdiskName(const std::string& path, int n) {
        RunResult r = run({"sgdisk", "-i" + std::to_string(n), path});
        auto at = r.out.find("Partition name: '");
        if (at == std::string::npos) return "";
        at += 17;
        return r.out.substr(at, r.out.find('\'', at) - at);
    }
    TempDir tmp;
    std::shared_ptr<PartMapController> controller;
    RecordingDelegate delegate;
    ProgressDelegate progress;
    std::atomic<int> commits{0};
};

TEST_F(CommitTest, CommittedQueueLeavesAValidMap) {
    auto dev = gptImage("d.img");
    ASSERT_TRUE(controller->addOperation(rename(dev, "alpha", "one")));
    ASSERT_TRUE(controller->addOperation(rename(dev, "beta", "two")));
    EXPECT_EQ(sgdiskName(dev->rawDiskDeviceName(), 1), "alpha") << "queueing writes nothing";
    delegate.clear();
    ASSERT_TRUE(commit()) << controller->failureReason();
    EXPECT_EQ(commits, 2);
    EXPECT_EQ(progress.indeterminate, 2);
    EXPECT_EQ(progress.completed, 2);
    EXPECT_TRUE(sgdiskClean(dev->rawDiskDeviceName())) << run({"sgdisk", "-v", dev->rawDiskDeviceName()}).out;
    EXPECT_EQ(sgdiskName(dev->rawDiskDeviceName(), 1), "one");
    EXPECT_EQ(sgdiskName(dev->rawDiskDeviceName(), 2), "two");
    // Afterwards the queue is empty and the disk is read anew.
    EXPECT_TRUE(controller->operations()->empty());
    EXPECT_FALSE(controller->undoManager()->canUndo());
    EXPECT_EQ(controller->openHolderCount(), 0u);
    EXPECT_NE(idOf(dev, "two"), -1);
    EXPECT_GE(delegate.count("changed"), 1u);
    EXPECT_TRUE(delegate.allOnMainThread());
}

// Another program changes the disk between queueing and commit: the commit
// reads the disk again once it is claimed, refuses with the difference and
// writes nothing (the queue was planned on the map as read). An unchanged
// disk commits.
TEST_F(CommitTest, ADiskChangedSinceItWasReadIsRefusedAndNotWritten) {
    struct Row {
        std::vector<std::string> change;  // sgdisk arguments, the image last
        std::string says;                 // a part of the refusal
    };
    const std::vector<Row> rows = {
        {{"-n3:8192:+1M", "-c3:other"}, "it now has a partition of type"},
        {{"-c1:renamed"}, "named \"renamed\""},
        {{"-d1"}, "it no longer has a partition"},
        {{"-t1:8200"}, "it now has a partition of type \"Linux_Swap\""},
        {{"-u1:R"}, "with GUID"},
        // Another tool's attribute bits and hybrid records are not reverted.
        {{"-A1:set:2"}, "attributes 0000000000000004"},
        {{"-h", "1"}, "its first block changed"},
        {{}, ""},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.change.empty() ? std::string("unchanged") : r.change[0]);
        auto dev = gptImage("changed" + std::to_string(n++) + ".img");
        ASSERT_TRUE(controller->addOperation(PartDestroyOperation::destroyOperationForDevice(dev, idOf(dev, "beta"))))
            << controller->failureReason();
        if (!r.change.empty()) {
            std::vector<std::string> argv = {"sgdisk"};
            argv.insert(argv.end(), r.change.begin(), r.change.end());
            argv.push_back(dev->rawDiskDeviceName());
            ASSERT_EQ(run(argv).status, 0) << run(argv).out;
        }
        const std::string changed = fileContents(dev->rawDiskDeviceName());
        if (r.says.empty()) {
            ASSERT_TRUE(commit()) << controller->failureReason();
            EXPECT_EQ(sgdiskName(dev->rawDiskDeviceName(), 2), "");
            continue;
        }
        EXPECT_FALSE(commit());
        EXPECT_NE(controller->failureReason().find(r.says), std::string::npos) << controller->failureReason();
        EXPECT_NE(controller->failureReason().find("Nothing was written"), std::string::npos);
        EXPECT_TRUE(fileContents(dev->rawDiskDeviceName()) == changed) << "the commit wrote to a changed disk";
        EXPECT_TRUE(controller->operations()->empty());
        EXPECT_EQ(controller->openHolderCount(), 0u);
    }
}

// Background analyses of the disk (a volume's last-block search) and a
// commit: one still running when the commit starts is cancelled and ends
// before the first write; one that ends while the queue commits (scheduled
// by then) leaves a status update on the main thread that reads no map of
// the disk being written and replays no queue over it. Either way the grow
// writes its partition. (A grow that found its partition grown already by
// such a replay answered success having written nothing.)
TEST_F(CommitTest, AnalysesRunningAroundACommitLeaveItsWorkAlone) {
    for (const bool runningAtStart : {true, false}) {
        SCOPED_TRACE(runningAtStart ? "an analysis running as the commit starts" : "an analysis ending during it");
        auto hooked = std::make_shared<HookedController>();
        controller->setDelegate(nullptr);
        controller = hooked;
        controller->setDelegate(&delegate);
        progress.controller = controller.get();
        auto dev = gptImage(runningAtStart ? "d.img" : "e.img");
        PartMapValue map = controller->partitionMapForDevice(dev);
        ASSERT_TRUE(map.isMap());
        PartitionObjRef beta = partitionNamed(*map.map, "beta");
        ASSERT_TRUE(beta);
        ASSERT_TRUE(drainUntil([&] { return !controller->backgroundJobsRunning(); }));
        HVMainThread::drain();
        delegate.clear();
        std::atomic<bool> hookRan{false}, sawCancel{false}, wroteUnderIt{false};
        if (runningAtStart) {
            // Runs until cancelled; a commit that writes meanwhile ends it too.
            ASSERT_TRUE(controller->scheduleJob(
                [&] {
                    waitUntil([&] { return controller->currentJobCanceled() || hookRan.load(); });
                    sawCancel = controller->currentJobCanceled();
                    wroteUnderIt = hookRan.load();
                },
                dev));
            ASSERT_TRUE(drainUntil([&] { return delegate.count("running") == 1; }));
        }
        ASSERT_TRUE(controller->addOperation(PartResizeOperation::resizeOperationForDevice(dev, *beta, 6144)))
            << controller->failureReason();
        bool handled = true;
        hooked->beforeFirstWrite = [&] {
            hookRan = true;
            if (runningAtStart) return;
            // Until the main thread has handled the analysis's end.
            Gate gate;
            handled = waitUntil([&] { return controller->scheduleJob([&] { gate.wait(); }, dev); }) &&
                      waitUntil([&] { return delegate.count("running") == 1; });
            gate.open();
            handled = waitUntil([&] { return delegate.count("finished") == 1; }) && handled;
        };
        const bool committed = commit();
        EXPECT_TRUE(handled) << "the analysis's end was never reported";
        if (runningAtStart) {
            EXPECT_TRUE(sawCancel) << "the commit left the analysis running";
            EXPECT_FALSE(wroteUnderIt) << "the commit wrote while the analysis ran";
        }
        ASSERT_TRUE(committed) << controller->failureReason();
        const RunResult info = run({"sgdisk", "-i2", dev->rawDiskDeviceName()});
        EXPECT_NE(info.out.find("Partition size: 6144 sectors"), std::string::npos)
            << "the grow reported success without growing:\n" << info.out;
        EXPECT_TRUE(sgdiskClean(dev->rawDiskDeviceName())) << run({"sgdisk", "-v", dev->rawDiskDeviceName()}).out;
        ASSERT_TRUE(drainUntil([&] { return !controller->backgroundJobsRunning(); }));
        HVMainThread::drain();
    }
}

TEST_F(CommitTest, AFailedOperationStopsItsDiskAndLeavesItUntouched) {
    auto dev = gptImage("d.img");
    auto other = gptImage("e.img");
    const std::string before = fileContents(dev->rawDiskDeviceName());
    auto failing = rename(dev, "alpha", "one");
    failing->failCommit = true;
    ASSERT_TRUE(controller->addOperation(failing));
    ASSERT_TRUE(controller->addOperation(rename(other, "alpha", "elsewhere")));
    ASSERT_TRUE(controller->addOperation(rename(dev, "beta", "two")));
    EXPECT_FALSE(commit());
    EXPECT_EQ(commits, 2) << "the later operation of the failed disk did not run";
    EXPECT_EQ(controller->failureReason(), "forced failure");
    EXPECT_TRUE(fileContents(dev->rawDiskDeviceName()) == before) << "the disk is byte-identical";
    EXPECT_EQ(sgdiskName(other->rawDiskDeviceName(), 1), "elsewhere") << "another disk goes on";
    EXPECT_TRUE(sgdiskClean(other->rawDiskDeviceName()));
    EXPECT_EQ(controller->openHolderCount(), 0u);
}

TEST_F(CommitTest, FailedFirstOperationJudgedByCmp) {
    if (!haveTool("cmp")) GTEST_SKIP() << "cmp is not installed";
    auto dev = gptImage("d.img");
    ASSERT_EQ(run({"cp", "--sparse=always", dev->rawDiskDeviceName(), tmp.path("copy.img")}).status, 0);
    auto failing = rename(dev, "alpha", "one");
    failing->failCommit = true;
    ASSERT_TRUE(controller->addOperation(failing));
    ASSERT_TRUE(controller->addOperation(rename(dev, "beta", "two")));
    EXPECT_FALSE(commit());
    EXPECT_EQ(run({"cmp", dev->rawDiskDeviceName(), tmp.path("copy.img")}).status, 0);
}

TEST_F(CommitTest, AbortStopsBeforeTheNextOperation) {
    auto dev = gptImage("d.img");
    progress.abortAfter = 1;
    ASSERT_TRUE(controller->addOperation(rename(dev, "alpha", "one")));
    ASSERT_TRUE(controller->addOperation(rename(dev, "beta", "two")));
    EXPECT_FALSE(commit());
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(sgdiskName(dev->rawDiskDeviceName(), 1), "one");
    EXPECT_EQ(sgdiskName(dev->rawDiskDeviceName(), 2), "beta");
    EXPECT_TRUE(sgdiskClean(dev->rawDiskDeviceName()));
}

TEST_F(CommitTest, ABusyDiskFailsWithTheBusyText) {
    auto dev = gptImage("d.img");
    const std::string before = fileContents(dev->rawDiskDeviceName());
    ASSERT_TRUE(controller->addOperation(rename(dev, "alpha", "one")));
    delegate.openError = 16;  // from now on every open finds the disk busy
    EXPECT_FALSE(commit());
    EXPECT_EQ(commits, 0);
    EXPECT_EQ(controller->failureError()->code, 1);
    EXPECT_EQ(controller->failureReason(),
              "Unable to get access to device \"" + dev->rawDiskDeviceName() +
                  "\" because it is in use by something else. Please quit all other applications and try again.");
    EXPECT_TRUE(fileContents(dev->rawDiskDeviceName()) == before);
}

// On a block device the kernel learns the new layout after the commit.
TEST_F(CommitTest, TheKernelLearnsTheLayoutOfALoopDisk) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    auto img = gptImage("d.img");
    testkit::LoopDevice attached(img->rawDiskDeviceName());
    ASSERT_FALSE(attached.path().empty()) << attached.error();
    const std::string loop = attached.path();
    const std::string name = loop.substr(5);
    auto dev = std::make_shared<ImageDevice>(loop, 16384 * 512);
    auto op = std::make_shared<TestOperation>(dev, idOf(dev, "beta"));
    op->newSize = 1024;
    ASSERT_TRUE(controller->addOperation(op)) << op->failureReason();
    ASSERT_TRUE(commit()) << controller->failureReason();
    EXPECT_EQ(fileContents("/sys/class/block/" + name + "p2/size"), "1024\n");
    EXPECT_TRUE(sgdiskClean(loop)) << run({"sgdisk", "-v", loop}).out;
    EXPECT_EQ(controller->openHolderCount(), 0u);
}

// With a disk-arbitration session the disk is claimed (an exclusive open)
// while it is committed and released afterwards; a disk with a mounted
// partition is busy and nothing is written.
TEST_F(CommitTest, ClaimsTheDiskAndReportsAMountedOneBusy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    for (const char* tool : {"partx", "mkfs.ext4", "mount", "umount"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/controller.txt lists it)";
    // The mount stays in the test's own mount namespace, so a killed test
    // leaves none holding the loop device.
    ASSERT_EQ(testkit::private_mount_namespace(), "");
    const std::string image = tmp.path("big.img");
    makeImage(image, 65536);
    ASSERT_EQ(run({"sgdisk", "-n1:2048:+8M", "-c1:alpha", "-n2:0:+4M", "-c2:beta", image}).status, 0);
    ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", "-E", "offset=1048576", image, "8M"}).status, 0);
    testkit::LoopDevice attached(image);
    ASSERT_FALSE(attached.path().empty()) << attached.error();
    const std::string loop = attached.path();
    const std::string name = loop.substr(5);
    const std::string mnt = tmp.path("mnt");
    struct Cleanup {
        std::string mnt;
        ~Cleanup() { run({"umount", mnt}); }
    } cleanup{mnt};
    if (access((loop + "p1").c_str(), F_OK) != 0) run({"partx", "-a", loop});
    HVDiskArbitration::Options o;
    o.actions = HVDiskActions::Backend::SystemCalls;
    std::shared_ptr<HVDiskArbitration> session;
    try {
        session = HVDiskArbitration::create(o);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no disk-arbitration session: " << e.what();
    }
    controller->setDiskArbitration(session);
    auto dev = std::make_shared<ImageDevice>(loop, 65536 * 512);

    auto grow = std::make_shared<TestOperation>(dev, idOf(dev, "beta"), "");
    grow->newSize = 16384;
    ASSERT_TRUE(controller->addOperation(grow));
    ASSERT_TRUE(commit()) << controller->failureReason();
    EXPECT_EQ(fileContents("/sys/class/block/" + name + "p2/size"), "16384\n");
    EXPECT_EQ(session->claimDescriptor(name), -1) << "the claim is released after the commit";
    EXPECT_TRUE(sgdiskClean(loop));

    mkdir(mnt.c_str(), 0700);
    ASSERT_EQ(run({"mount", loop + "p1", mnt}).status, 0);
    const std::string before = fileContents(image);
    auto shrink = std::make_shared<TestOperation>(dev, idOf(dev, "beta"), "");
    shrink->newSize = 4096;
    ASSERT_TRUE(controller->addOperation(shrink));
    EXPECT_FALSE(commit());
    EXPECT_EQ(controller->failureReason(),
              "Unable to get access to device \"" + loop +
                  "\" because it is in use by something else. Please quit all other applications and try again.");
    EXPECT_TRUE(fileContents(image) == before) << "nothing written";
    EXPECT_EQ(fileContents("/sys/class/block/" + name + "p2/size"), "16384\n");
    controller->setDiskArbitration(nullptr);
}

}  // namespace
