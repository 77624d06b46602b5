// Threads an object starts and must not outlive: the owner stops the group
// (at the latest in its destructor, before what the threads use goes), which
// wakes their waits and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class HVThreadGroup {
public:
    HVThreadGroup() = default;
    ~HVThreadGroup() { stop(); }
    HVThreadGroup(const HVThreadGroup&) = delete;
    HVThreadGroup& operator=(const HVThreadGroup&) = delete;

    // Runs `work` on a thread of its own; answers false, and runs nothing,
    // once the group has stopped.
    bool start(std::function<void()> work);

    // For the group's threads: waits `delay` unless the group stops first;
    // answers whether the whole delay passed.
    bool waitFor(std::chrono::milliseconds delay);

    // Takes no more threads, wakes every waitFor() and joins every thread.
    // Called on one of the group's own threads, it lets that one go on
    // (detached) and joins the others.
    void stop();

private:
    struct Member {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex lock_;
    std::condition_variable wake_;
    std::list<Member> members_;
    bool stopped_ = false;
};
