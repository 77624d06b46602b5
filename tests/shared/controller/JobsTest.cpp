// Background jobs: order, cancellation and discarded results, identifiers
// that wrap, and the delegate's status messages on the main thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "ControllerTestSupport.h"
#include "base/HVMainThread.h"

using namespace ctltest;

namespace {

class JobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev = makeImage(tmp.path("d.img"), 2048);
        other = makeImage(tmp.path("e.img"), 2048);
        controller = PartMapController::make();
        controller->setDelegate(&delegate);
        partition = PartitionObj::partitionWithBase(2048, 100, "Apple_HFS", std::nullopt, 42);
    }
    void TearDown() override {
        drainUntil([&] { return !controller->backgroundJobsRunning(); });
        HVMainThread::drain();
        controller->setDelegate(nullptr);
    }
    // Until the jobs have run and the status update that follows is done.
    void waitIdle() {
        ASSERT_TRUE(drainUntil([&] { return !controller->backgroundJobsRunning(); }));
        HVMainThread::drainWaiting(50);
        HVMainThread::drain();
    }
    TempDir tmp;
    std::shared_ptr<ImageDevice> dev, other;
    std::shared_ptr<PartMapController> controller;
    RecordingDelegate delegate;
    PartitionObjRef partition;
};

TEST_F(JobsTest, JobsRunInOrderAndTheirResultsAreKept) {
    std::vector<int> order;
    std::mutex m;
    for (int i = 0; i < 3; i++)
        controller->scheduleJob(
            [&, i] {
                std::lock_guard<std::mutex> g(m);
                order.push_back(i);
                controller->setValue(Value(i), "k" + std::to_string(i), *partition, dev);
            },
            dev);
    waitIdle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(controller->valueForKey("k2", *partition, dev)->int64Value(), 2);
    controller->setValue(std::nullopt, "k2", *partition, dev);
    EXPECT_FALSE(controller->valueForKey("k2", *partition, dev));
    EXPECT_FALSE(controller->valueForKey("k0", *partition, other));
    // A busy period the main thread never saw is reported by neither message.
    EXPECT_LE(delegate.count("running"), 1u);
    EXPECT_EQ(delegate.count("running"), delegate.count("finished"));
    EXPECT_TRUE(delegate.allOnMainThread());
}

TEST_F(JobsTest, FlushingDetailsCancelsTheRunningJobAndDiscardsItsResults) {
    Gate started, proceed;
    std::atomic<int> canceledSeen{-1};
    std::atomic<bool> laterRan{false}, otherCanceled{true};
    controller->scheduleJob(
        [&] {
            started.open();
            proceed.wait();
            canceledSeen = controller->currentJobCanceled();
            controller->setValue(Value(1), "late", *partition, dev);
            controller->addWarning("late warning", dev);
        },
        dev);
    controller->scheduleJob([&] { laterRan = controller->currentJobCanceled(); }, dev);
    controller->scheduleJob([&] { otherCanceled = controller->currentJobCanceled(); }, other);
    started.wait();
    controller->flushAllCachedDetailsForDevice(dev);
    proceed.open();
    waitIdle();
    EXPECT_EQ(canceledSeen, 1);
    EXPECT_TRUE(laterRan) << "a queued job of the disk still runs, cancelled";
    EXPECT_FALSE(otherCanceled) << "another disk's job is not cancelled";
    EXPECT_FALSE(controller->valueForKey("late", *partition, dev));
    EXPECT_FALSE(controller->warningsForDevice(dev));
}

TEST_F(JobsTest, IdentifiersWrap) {
    controller->setJobCountersForTesting(0xFFFFFFFEu);
    Gate started, proceed;
    std::vector<int> canceled(4, -1);
    for (int i = 0; i < 4; i++)
        controller->scheduleJob(
            [&, i] {
                if (i == 1) {
                    started.open();
                    proceed.wait();
                }
                canceled[static_cast<size_t>(i)] = controller->currentJobCanceled();
            },
            i < 2 ? dev : other);  // ids 0xFFFFFFFE, 0xFFFFFFFF (dev), 0, 1 (other)
    started.wait();
    controller->flushAllCachedDetailsForDevice(dev);  // running id 0xFFFFFFFF: valid from 0 on
    proceed.open();
    waitIdle();
    EXPECT_EQ(canceled, (std::vector<int>{0, 1, 0, 0}));

    // cancelBackgroundJobs with nothing scheduled only moves the counters.
    delegate.clear();
    controller->cancelBackgroundJobs();
    HVMainThread::drain();
    EXPECT_TRUE(delegate.messages().empty());
    EXPECT_FALSE(controller->backgroundJobsRunning());
    bool ran = false, wasCanceled = true;
    controller->scheduleJob(
        [&] {
            ran = true;
            wasCanceled = controller->currentJobCanceled();
        },
        dev);
    waitIdle();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(wasCanceled);
}

TEST_F(JobsTest, CancelBackgroundJobsCancelsQueuedAndRunning) {
    Gate started, proceed;
    std::atomic<int> first{-1}, second{-1};
    controller->scheduleJob(
        [&] {
            started.open();
            proceed.wait();
            first = controller->currentJobCanceled();
        },
        dev);
    controller->scheduleJob([&] { second = controller->currentJobCanceled(); }, other);
    started.wait();
    controller->cancelBackgroundJobs();
    proceed.open();
    ASSERT_TRUE(drainUntil([&] { return second != -1 && !controller->backgroundJobsRunning(); }));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST_F(JobsTest, StatusOncePerBusyPeriodAndTheOldDelegateHearsTheEnd) {
    Gate started, proceed;
    controller->scheduleJob(
        [&] {
            started.open();
            proceed.wait();
        },
        dev);
    started.wait();
    ASSERT_TRUE(drainUntil([&] { return delegate.count("running") == 1; }));
    RecordingDelegate second;
    controller->setDelegate(&second);
    EXPECT_EQ(delegate.count("finished"), 1u) << "replacing the delegate ends its busy period";
    proceed.open();
    ASSERT_TRUE(drainUntil([&] { return !controller->backgroundJobsRunning(); }));
    HVMainThread::drainWaiting(50);
    EXPECT_EQ(delegate.count("running"), 1u);
    EXPECT_EQ(delegate.count("finished"), 1u);
    controller->setDelegate(&delegate);

    // A second busy period: one more pair.
    delegate.clear();
    Gate started2, proceed2;
    controller->scheduleJob(
        [&] {
            started2.open();
            proceed2.wait();
        },
        dev);
    controller->scheduleJob([] {}, dev);
    started2.wait();
    ASSERT_TRUE(drainUntil([&] { return delegate.count("running") == 1; }));
    proceed2.open();
    waitIdle();
    HVMainThread::drainWaiting(50);
    EXPECT_EQ(delegate.count("running"), 1u);
    EXPECT_EQ(delegate.count("finished"), 1u);
    EXPECT_TRUE(delegate.allOnMainThread());
}

TEST_F(JobsTest, WarningsFromTheJobThreadReachTheDelegateOnTheMainThread) {
    controller->scheduleJob([&] { controller->addWarning("careful", dev); }, dev);
    waitIdle();
    EXPECT_GE(delegate.count("warnings"), 1u);
    EXPECT_EQ(*controller->warningsForDevice(dev), std::vector<std::string>{"careful"});
    EXPECT_TRUE(delegate.allOnMainThread());
}

}  // namespace

namespace {

size_t threadCount() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, n++;
    return n;
}

// Holds the controller's lock from the thread that reads a map: its open of
// the disk waits at a gate.
class GatedDelegate : public RecordingDelegate {
public:
    std::optional<int> authOpenDisk(const PartitionMapDevice& disk, bool writable, bool interactive) override {
        entered.open();
        proceed.wait();
        return RecordingDelegate::authOpenDisk(disk, writable, interactive);
    }
    Gate entered, proceed;
};

}  // namespace

TEST_F(JobsTest, AStatusRetryEndsWithTheControllerAndNoJobIsTakenAfterwards) {
    // A status update that finds the controller's lock held tries again a
    // little later from a thread of its own. Shutting the controller down
    // wakes and joins that thread at once: nothing is left to post to a
    // main-thread queue the exit takes down.
    GatedDelegate gated;
    controller->setDelegate(&gated);
    std::thread reader([&] { controller->partitionMapForDevice(dev); });
    gated.entered.wait();
    const size_t withReader = threadCount();
    controller->updateBackgroundJobsStatus();
    EXPECT_EQ(threadCount(), withReader + 1) << "the retry waits on a thread of its own";
    gated.proceed.open();
    reader.join();
    controller->shutDown();
    EXPECT_EQ(threadCount(), withReader - 1) << "the retry's thread outlived the shut-down";
    EXPECT_FALSE(controller->scheduleJob([] {}, dev));
    EXPECT_FALSE(controller->backgroundJobsRunning());
    controller->setDelegate(&delegate);
}
