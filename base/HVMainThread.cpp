#include "base/HVMainThread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <future>
#include <mutex>

namespace {

struct State {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<HVMainThread::Block> queue;
    HVMainThread::Dispatcher dispatcher;
    std::thread::id mainId = std::this_thread::get_id();
};

State& state() {
    static State s;
    return s;
}

// Ensure the main id is taken at load time, on the loading thread.
[[maybe_unused]] const bool g_init = (state(), true);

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
    state().dispatcher = std::move(d);
}

void perform(Block block, bool waitUntilDone) {
    if (waitUntilDone && isMainThread()) {
        block();
        return;
    }
    std::shared_ptr<std::promise<void>> done;
    std::future<void> finished;
    Block run = std::move(block);
    if (waitUntilDone) {
        done = std::make_shared<std::promise<void>>();
        finished = done->get_future();
        run = [inner = std::move(run), done] {
            struct Signal {
                std::shared_ptr<std::promise<void>> p;
                ~Signal() { p->set_value(); }
            } signal{done};
            inner();
        };
    }
    Dispatcher d;
    {
        std::lock_guard<std::mutex> g(state().lock);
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
        state().cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [] { return !state().queue.empty(); });
    }
    return drain();
}

}  // namespace HVMainThread
