// Threads an object must not outlive (HVThreadGroup), and the main-thread
// queue's shut-down: what is queued or posted afterwards never runs, and no
// waiting poster is left hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/HVMainThread.h"
#include "base/HVThreadGroup.h"

namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, StopWakesWaitsJoinsAndRefusesNewThreads) {
    HVThreadGroup group;
    std::atomic<int> woken{0}, finished{0};
    std::promise<void> waiting[3];
    for (auto& w : waiting)
        group.start([&, ready = &w] {
            ready->set_value();
            // A delay far beyond any test run: only stop() ends it.
            if (!group.waitFor(24h)) woken++;
            finished++;
        });
    for (auto& w : waiting) w.get_future().wait();
    group.stop();
    // Joined: every thread has finished by the time stop() returns.
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(woken, 3);
    bool ran = false;
    EXPECT_FALSE(group.start([&] { ran = true; }));
    group.stop();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(group.waitFor(1h)) << "a stopped group does not wait";
}

TEST(ThreadGroup, AThreadMayEndItsOwnGroup) {
    // The owner may go on one of its group's threads (its last reference
    // dropped there): that thread is let go, the others are joined.
    auto group = std::make_unique<HVThreadGroup>();
    std::promise<void> other;
    std::atomic<bool> otherDone{false};
    group->start([&] {
        other.get_future().wait();
        otherDone = true;
    });
    std::promise<void> ended;
    group->start([&] {
        other.set_value();
        group.reset();
        ended.set_value();
    });
    ended.get_future().wait();
    EXPECT_TRUE(otherDone) << "the other thread was joined";
    EXPECT_EQ(group, nullptr);
}

TEST(MainThreadDeathTest, AfterShutDownNothingRunsAndNoPosterWaits) {
    EXPECT_EXIT(
        {
            std::atomic<int> ran{0};
            HVMainThread::perform([&] { ran += 1; });
            // A poster on another thread waiting for its block: whether the
            // block is queued and then dropped, or finds the queue shut, the
            // poster goes on and the block never runs.
            std::promise<void> posting;
            std::thread waiter([&] {
                posting.set_value();
                HVMainThread::perform([&] { ran += 10; }, true);
            });
            posting.get_future().wait();
            HVMainThread::shutDown();
            waiter.join();
            HVMainThread::perform([&] { ran += 100; });
            HVMainThread::perform([&] { ran += 1000; }, true);
            std::thread late([&] { HVMainThread::perform([&] { ran += 10000; }, true); });
            late.join();
            HVMainThread::drain();
            std::exit(ran == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
