#include "base/HVThreadGroup.h"

bool HVThreadGroup::start(std::function<void()> work) {
    std::list<Member> ended;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stopped_) return false;
        // Threads that have finished are joined here, so the list stays short.
        for (auto it = members_.begin(); it != members_.end();) {
            auto next = std::next(it);
            if (*it->finished) ended.splice(ended.end(), members_, it);
            it = next;
        }
        // The thread touches nothing of the group: one that stopped it from
        // inside goes on after the group may be gone.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        members_.push_back(Member{std::thread([work = std::move(work), finished] {
                                      work();
                                      *finished = true;
                                  }),
                                  finished});
    }
    for (auto& m : ended) m.thread.join();
    return true;
}

bool HVThreadGroup::waitFor(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> g(lock_);
    return !wake_.wait_for(g, delay, [this] { return stopped_; });
}

void HVThreadGroup::stop() {
    std::list<Member> members;
    {
        std::lock_guard<std::mutex> g(lock_);
        stopped_ = true;
        members.swap(members_);
    }
    wake_.notify_all();
    for (auto& m : members) {
        if (m.thread.get_id() == std::this_thread::get_id())
            m.thread.detach();
        else
            m.thread.join();
    }
}
