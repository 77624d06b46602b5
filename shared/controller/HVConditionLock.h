// A condition lock: a mutex with an integer condition that lockers may wait
// for, and unlockers set.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

class HVConditionLock {
public:
    explicit HVConditionLock(int condition = 0) : condition_(condition) {}
    void lock() { m_.lock(); }
    void lockWhenCondition(int c) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return condition_ == c; });
        l.release();
    }
    // Waits for the condition, or until stop() answers true.
    bool lockWhenCondition(int c, const std::function<bool()>& stop) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return condition_ == c || stop(); });
        l.release();
        return condition_ == c;
    }
    void unlock() { m_.unlock(); }
    void unlockWithCondition(int c) {
        condition_ = c;
        m_.unlock();
        cv_.notify_all();
    }
    void wake() { cv_.notify_all(); }
    int condition() const { return condition_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int condition_;
};
