#include "base/HVMainThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

namespace {

struct State {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<HVMainThread::Block> queue;
    HVMainThread::Dispatcher dispatcher;
    std::thread::id mainId = std::this_thread::get_id();
    bool shutDown = false;
};

// Never destroyed: a thread that posts while the process exits finds it.
State& state() {
    static State* s = new State;
    return *s;
}

// Ensure the main id is taken at load time, on the loading thread.
[[maybe_unused]] const bool g_init = (state(), true);

// Lets a waiting perform() go once its block has run, or when the block is
// dropped without running.
class DoneSignal {
public:
    DoneSignal() : future_(promise_.get_future()) {}
    ~DoneSignal() { fire(); }
    void fire() {
        if (!fired_.exchange(true)) promise_.set_value();
    }
    std::future<void>& future() { return future_; }

private:
    std::promise<void> promise_;
    std::future<void> future_;
    std::atomic<bool> fired_{false};
};

}  // namespace

namespace HVMainThread {

void markCurrentThreadAsMain() {
    std::lock_guard<std::mutex> g(state().lock);
    state().mainId = std::this_thread::get_id();
}

bool isMainThread() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().mainId == std::this_thread::get_id();
}

void setDispatcher(Dispatcher d) {
    std::lock_guard<std::mutex> g(state().lock);
    if (!state().shutDown) state().dispatcher = std::move(d);
}

void perform(Block block, bool waitUntilDone) {
    if (waitUntilDone && isMainThread()) {
        {
            std::lock_guard<std::mutex> g(state().lock);
            if (state().shutDown) return;
        }
        block();
        return;
    }
    std::shared_ptr<DoneSignal> done;
    std::shared_future<void> finished;
    Block run = std::move(block);
    if (waitUntilDone) {
        done = std::make_shared<DoneSignal>();
        finished = done->future().share();
        run = [inner = std::move(run), done] {
            inner();
            done->fire();
        };
        // From here on only the queued block holds the signal: when it is
        // dropped, the signal fires.
        done.reset();
    }
    Dispatcher d;
    {
        std::lock_guard<std::mutex> g(state().lock);
        if (state().shutDown) return;
        d = state().dispatcher;
        if (!d) state().queue.push_back(std::move(run));
    }
    if (d)
        d(std::move(run));
    else
        state().cv.notify_all();
    if (waitUntilDone) finished.wait();
}

size_t drain() {
    size_t n = 0;
    for (;;) {
        Block b;
        {
            std::lock_guard<std::mutex> g(state().lock);
            if (state().queue.empty()) return n;
            b = std::move(state().queue.front());
            state().queue.pop_front();
        }
        b();
        ++n;
    }
}

size_t drainWaiting(int timeoutMs) {
    {
        std::unique_lock<std::mutex> g(state().lock);
        state().cv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                            [] { return !state().queue.empty() || state().shutDown; });
    }
    return drain();
}

void shutDown() {
    std::deque<Block> dropped;
    Dispatcher d;
    {
        std::lock_guard<std::mutex> g(state().lock);
        state().shutDown = true;
        dropped.swap(state().queue);
        d = std::move(state().dispatcher);
        state().dispatcher = nullptr;
    }
    state().cv.notify_all();
    // The blocks and the dispatcher go outside the lock: what they hold may
    // post on its way out.
}

}  // namespace HVMainThread
