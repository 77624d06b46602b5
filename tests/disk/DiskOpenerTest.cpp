// The device opener's order of attempts and its busy retries, with a fake
// open and a fake diskgrant; and the operations controller reading a loop
// device's map, and committing to it, through the opener and the real tool
// (its test build).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <deque>

#include "DiskTestSupport.h"
#include "base/HVMainThread.h"
#include "disk/QVAuthorisationController.h"
#include "disk/QVDiskOpener.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionMap.h"
#include "shared/operations/PartResizeOperation.h"
#include "testkit/LoopDevice.h"

using namespace disktest;

namespace {

// Answers from a script: a descriptor (>= 0) or an error number (< 0);
// the last answer repeats.
struct Script {
    // Must hold at least one answer before next() is called, since front() on an empty deque is
    // undefined.
    std::deque<int> answers;
    int calls = 0;
    // Imitates open(2): success returns the descriptor, failure returns -1 with errno set. With
    // {-EBUSY, 43} the first call fails with EBUSY, and the second and all later calls return 43.
    int next() {
        calls++;
        const int a = answers.front();
        if (answers.size() > 1) answers.pop_front();
        if (a >= 0) return a;
        errno = -a;
        return -1;
    }
};

// Stands in for the diskgrant client. Requests are recorded as text, such as "interactive write
// /dev/sdz", so tests can compare both their content and their order.
class FakeGrant : public QVAuthorisationController {
public:
    Script script;
    std::vector<std::string> requests;
    int fdForReadAccessToDisk(const std::string& disk, bool interactive) override {
        requests.push_back(std::string(interactive ? "interactive " : "") + "read " + disk);
        return script.next();
    }
    int fdForWriteAccessToDisk(const std::string& disk, bool interactive) override {
        requests.push_back(std::string(interactive ? "interactive " : "") + "write " + disk);
        return script.next();
    }
    // Revocations are only recorded; they do not use up an answer from the script.
    void revokeReadAccessForDisk(const std::string& disk) override { requests.push_back("revoke read " + disk); }
    void revokeWriteAccessForDisk(const std::string& disk) override { requests.push_back("revoke write " + disk); }
};

TEST(DiskOpener, AttemptsAndBusyRetries) {
    struct Case {
        const char* name;
        std::deque<int> direct, granted;
        bool interactive;
        int result;  // descriptor, or -errno
        // Direct and diskgrant attempts share one limit of five rounds, with a pause between
        // rounds. In the second case two direct opens are busy, the third is refused and passes to
        // diskgrant, which is busy in that round and the next two: 3 direct calls, 3 grant calls,
        // 4 pauses. After the refusal the direct open is not tried again.
        int directCalls, grantCalls, pauses;
        const char* log;  // the one line logged, or ""
    } cases[] = {
        {"direct open", {40}, {-EIO}, false, 40, 1, 0, 0, ""},
        {"busy twice, then diskgrant busy for good", {-EBUSY, -EBUSY, -EPERM}, {-EBUSY}, true, -EBUSY, 3, 3, 4, ""},
        {"busy for good, direct", {-EBUSY}, {41}, false, -EBUSY, 5, 0, 4,
         "unexpected error 16 whilst trying to open \"/dev/sdz\"."},
        {"other errors are not retried", {-ENOENT}, {41}, false, -ENOENT, 1, 0, 0,
         "unexpected error 2 whilst trying to open \"/dev/sdz\"."},
        {"permission: diskgrant opens", {-EACCES}, {42}, false, 42, 1, 1, 0, ""},
        {"diskgrant busy once", {-EACCES}, {-EBUSY, 43}, true, 43, 1, 2, 1, ""},
        {"a refusal is silent", {-EACCES}, {-EACCES}, false, -EACCES, 1, 1, 0, ""},
        {"other failures logged when not interactive", {-EPERM}, {-EIO}, false, -EIO, 1, 1, 0,
         "unable to gain access to \"/dev/sdz\" (error 5)."},
        {"and not when interactive", {-EPERM}, {-EIO}, true, -EIO, 1, 1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        // The sink is static and captures this iteration's log by reference, so it has to be
        // replaced at the end of the loop body, before log is destroyed.
        QVAuthorisationController::setLogSink([&](const std::string& l) { log.push_back(l); });
        FakeGrant grant;
        grant.script.answers = c.granted;
        // The script takes its own copy of the answers, because next() removes them as it goes.
        Script direct{c.direct};
        int pauses = 0;
        std::vector<int> flags;
        // The opener gets its open call and its pause as functions. Here the pause only counts, so
        // the busy cases run without waiting.
        QVDiskOpener opener(
            &grant,
            [&](const std::string&, int f) {
                flags.push_back(f);
                return direct.next();
            },
            [&] { pauses++; });
        errno = 0;
        // The descriptors in the table are plain numbers that were not opened by anyone, so there
        // is nothing to close afterwards.
        const int fd = opener.authOpenDisk("/dev/sdz", "disk-z", true, c.interactive);
        // Folds both outcomes into one number, the descriptor or the negated errno, to match the
        // result column.
        EXPECT_EQ(fd >= 0 ? fd : -errno, c.result);
        EXPECT_EQ(direct.calls, c.directCalls);
        EXPECT_EQ(grant.script.calls, c.grantCalls);
        EXPECT_EQ(pauses, c.pauses);
        // Write access was asked for, so each direct attempt, retries included, must use
        // read-write and close-on-exec.
        for (int f : flags) EXPECT_EQ(f, O_RDWR | O_CLOEXEC);
        for (auto& r : grant.requests) EXPECT_EQ(r, std::string(c.interactive ? "interactive " : "") + "write /dev/sdz");
        EXPECT_EQ(log, c.log[0] ? std::vector<std::string>{c.log} : std::vector<std::string>{});
        // Access counts as authorised only when diskgrant supplied the descriptor. A successful
        // direct open, as in the first case, leaves this false.
        EXPECT_EQ(opener.haveAuthorisedAccessFor("disk-z"), c.grantCalls > 0 && c.result >= 0);
        QVAuthorisationController::setLogSink({});
    }
}

TEST(DiskOpener, DeauthorisingForgetsTheDiskAndDropsItsMaps) {
    FakeGrant grant;
    grant.script.answers = {50};
    // The comma expression sets errno and then returns -1, so the direct open is refused and the
    // request has to go to diskgrant.
    QVDiskOpener opener(&grant, [](const std::string&, int) { return errno = EACCES, -1; }, [] {});
    ASSERT_EQ(opener.authOpenDisk("/dev/sdy", "disk-y", false, false), 50);
    EXPECT_TRUE(opener.haveAuthorisedAccessFor("disk-y"));
    int flushed = 0;
    // With true as the third argument the call succeeds but changes nothing: the disk stays
    // authorised and the callback is not run.
    EXPECT_TRUE(opener.deauthoriseAccessTo("/dev/sdy", "disk-y", true, [&] { flushed++; }));
    EXPECT_TRUE(opener.haveAuthorisedAccessFor("disk-y"));
    EXPECT_EQ(flushed, 0);
    // With false the disk is forgotten and the callback runs once.
    EXPECT_TRUE(opener.deauthoriseAccessTo("/dev/sdy", "disk-y", false, [&] { flushed++; }));
    EXPECT_FALSE(opener.haveAuthorisedAccessFor("disk-y"));
    EXPECT_EQ(flushed, 1);
    // Both rights are revoked, write before read, although only read access was requested. A
    // single pair of revocations also shows that the earlier call sent none.
    EXPECT_EQ(grant.requests,
              (std::vector<std::string>{"read /dev/sdy", "revoke write /dev/sdy", "revoke read /dev/sdy"}));
}

// The main window's part: the controller's hook answered by the opener.
class OpeningDelegate : public PartMapControllerDelegate {
public:
    explicit OpeningDelegate(QVDiskOpener& o) : opener(o) {}
    // Carries the error in the return value as a negated errno, so the caller does not depend on
    // errno staying untouched.
    std::optional<int> authOpenDisk(const PartitionMapDevice& disk, bool writable, bool interactive) override {
        const int fd = opener.authOpenDisk(disk.rawDiskDeviceName(), disk.identity(), writable, interactive);
        return fd >= 0 ? fd : -errno;
    }
    // Held by reference, so the opener has to outlive the delegate.
    QVDiskOpener& opener;
};

TEST(DiskOpener, TheControllerReadsAMapThroughDiskgrant) {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    if (!haveTool("sfdisk")) GTEST_SKIP() << "sfdisk (package fdisk) writes the map";
    TempDir dir;
    const std::string image = (dir.path / "disk.img").string();
    { std::ofstream(image).close(); }
    ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
    // An MBR map with two partitions: one of 4096 sectors at 2048, and one from 8192 to the end of
    // the disk, because its size is left blank.
    ASSERT_EQ(run({"sh", "-c", "printf 'label: dos\\n2048,4096,83\\n8192,,7\\n' | sfdisk -q " + image}).status, 0);
    std::unique_ptr<testkit::LoopDevice> holder;
    std::string why;
    const std::string loop = attachLoop(holder, image, &why);
    ASSERT_FALSE(loop.empty()) << why;

    // The rules are in the environment only while the client is created, so processes started
    // later do not inherit them.
    setenv("DISKGRANT_TEST_RULES", ("0 com.halvorn.readpartitionmap.disk " + loop + " yes").c_str(), 1);
    auto client = QVAuthorisationController::create(DG_TEST_TOOL);
    unsetenv("DISKGRANT_TEST_RULES");
    ASSERT_NE(client, nullptr);
    // Root opens every device itself: the direct open is refused here, so
    // the descriptor has to come from diskgrant.
    int direct = 0;
    // Counts the attempt, then refuses it. The counter proves below that the direct open really
    // was tried before diskgrant.
    QVDiskOpener opener(client.get(), [&](const std::string&, int) { return direct++, errno = EACCES, -1; }, [] {});
    OpeningDelegate delegate(opener);
    auto controller = PartMapController::make();
    controller->setDelegate(&delegate);
    auto dev = std::make_shared<FixedMapDevice>(loop, 16u << 20, 512);
    auto map = controller->readPartitionMapForDevice(dev, false);
    controller->setDelegate(nullptr);
    // The map is already in memory, so the loop device can go before the checks.
    holder.reset();
    ASSERT_TRUE(map.isMap());
    // The map read through diskgrant is the one sfdisk wrote (past the map's
    // own block).
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    for (auto& p : map.map->partitions())
        if (p->base() > 0) extents.emplace_back(p->base(), p->size());
    // The 16 MiB disk has 32768 sectors, so the second partition, starting at 8192, is 24576
    // sectors long.
    EXPECT_EQ(extents, (std::vector<std::pair<uint64_t, uint64_t>>{{2048, 4096}, {8192, (16u << 11) - 8192}}));
    EXPECT_GE(direct, 1);
    EXPECT_TRUE(opener.haveAuthorisedAccessFor(dev->identity()));
}

}  // namespace

// A commit on a disk its user may not open (every direct open of it is
// refused here): the map is read, the disk's busy probe and claim made and
// the disk written through diskgrant (its test build), judged by sgdisk; a
// claim that fails ends the commit at once with its own reason, and a disk
// someone else holds is busy.
class Committing : public PartOperationDelegate {
public:
    // The progress callbacks are empty because the test judges the commit by its result, its
    // failure reason and the map left on the disk.
    void operationProgress(float) override {}
    void operationProgressIsIndeterminate() override {}
    void willPerformSubOperation(const std::string&) override {}
    void willPerformHiddenOperation(PartOperation&) override {}
    void operationComplete(PartOperation&) override {}
    int badBlockHandling() override { return 2; }
};

TEST(DiskOpener, TheCommitClaimsADiskItMayNotOpenThroughDiskgrant) {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    ASSERT_TRUE(haveTool("sgdisk")) << "sgdisk (package gdisk) writes and judges the map";
    TempDir dir;
    const std::string image = (dir.path / "disk.img").string();
    { std::ofstream(image).close(); }
    ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
    // Partition 1 starts at sector 2048 and takes 4 MiB, which is 8192 sectors, so it ends at
    // sector 10239.
    ASSERT_EQ(run({"sgdisk", "-n1:2048:+4M", "-n2:0:+2M", image}).status, 0);
    testkit::LoopDevice loop(image);
    ASSERT_FALSE(loop.path().empty()) << loop.error();
    const std::string node = loop.path();
    // Refuses only the loop device itself; other paths open normally.
    auto refuse = [node](const std::string& path, int flags) {
        if (path == node) return errno = EACCES, -1;
        return ::open(path.c_str(), flags);
    };
    // Two rules joined by a semicolon, one for reading the map and one for writing the disk. The
    // second case passes just the first, so its map can be read but its commit is denied.
    const std::string both = "0 com.halvorn.readpartitionmap.disk " + node + " yes;0 com.halvorn.repartition.disk " +
                             node + " yes";
    struct Case {
        const char* name;
        std::string rules;
        bool held;  // another holds the disk exclusively
        std::string failure;
    } cases[] = {
        {"with the rights", both, false, ""},
        {"without the write right", "0 com.halvorn.readpartitionmap.disk " + node + " yes", false,
         "Unable to get access to device \"" + node + "\" (reason: Permission denied)"},
        {"held by another", both, true,
         "Unable to get access to device \"" + node +
             "\" because it is in use by something else. Please quit all other applications and try again."},
    };
    // Both values carry over between cases, which share one disk. size grows by 2048 in every
    // case, giving 14336, 16384 and 18432 sectors, so each resize asks for a new length.
    // lastSector follows only when a commit succeeds.
    uint64_t size = 12288, lastSector = 10239;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("DISKGRANT_TEST_RULES", c.rules.c_str(), 1);
        auto client = QVAuthorisationController::create(DG_TEST_TOOL);
        unsetenv("DISKGRANT_TEST_RULES");
        ASSERT_NE(client, nullptr);
        QVDiskOpener opener(client.get(), refuse, [] {});
        HVDiskArbitration::Options o;
        o.actions = HVDiskActions::Backend::SystemCalls;
        // The arbitration session's own opens are refused as well, so it has to use the exclusive
        // opener set below.
        o.openDevice = refuse;
        auto session = HVDiskArbitration::create(o);
        int asked = 0;
        session->setExclusiveOpener([&](const std::string& n) {
            asked++;
            // The node path serves as both the device name and the identity here.
            return opener.claimDisk(n, n);
        });
        OpeningDelegate delegate(opener);
        auto controller = PartMapController::make();
        controller->setDelegate(&delegate);
        controller->setDiskArbitration(session);
        auto dev = std::make_shared<FixedMapDevice>(node, 16u << 20, 512);
        PartMapValue map = controller->readPartitionMapForDevice(dev, false);
        ASSERT_TRUE(map.isMap());
        PartitionObjRef first;
        for (auto& p : map.map->partitions())
            if (p->base() == 2048) first = p;
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(controller->addOperation(PartResizeOperation::resizeOperationForDevice(dev, *first, size += 2048)));
        // On Linux, O_EXCL without O_CREAT on a block device takes an exclusive hold, and another
        // exclusive open then fails with EBUSY. It is taken after the map was read and the
        // operation added, so it is the commit that meets it.
        const int held = c.held ? ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC) : -1;
        Committing progress;
        std::optional<bool> done;
        // The callback only stores the result; the loop below keeps the main thread's queue
        // running until it has arrived.
        controller->commitInBackground(&progress, [&](bool ok) { done = ok; });
        while (!done) HVMainThread::drainWaiting(50);
        // The commit uses progress and the callback's captured locals, so its thread must have
        // finished before they go out of scope.
        controller->waitForCommitThread();
        if (held >= 0) close(held);
        EXPECT_EQ(*done, c.failure.empty()) << controller->failureReason();
        EXPECT_EQ(controller->failureReason(), c.failure);
        // The probe asked diskgrant, and then the claim, unless the probe found the disk busy.
        EXPECT_EQ(asked, c.held ? 1 : 2);
        // The session knows the disk by its name without "/dev/", hence substr(5). A result of -1
        // means no claim is held, which must be true after failed commits too.
        EXPECT_EQ(session->claimDescriptor(node.substr(5)), -1) << "released after the commit";
        controller->setDelegate(nullptr);
        // The partition starts at 2048, so its last sector is 2048 + size - 1. The first case
        // gives 2047 + 14336 = 16383.
        if (c.failure.empty()) lastSector = 2047 + size;
        const std::string expected = "Last sector: " + std::to_string(lastSector);
        // After a failed commit lastSector still has its earlier value, so this also checks that
        // the partition on the disk was left unchanged. sgdisk runs as a separate process, which
        // the refusing open function does not affect.
        EXPECT_NE(run({"sgdisk", "-i", "1", node}).out.find(expected), std::string::npos) << expected;
        EXPECT_NE(run({"sgdisk", "-v", node}).out.find("No problems found"), std::string::npos);
    }
}
