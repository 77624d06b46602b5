// The delegate of every operation the window commits. The operations, the
// mover and the engines report on the commit thread, some of them for every
// chunk they copy; the delegate only keeps the latest of what they said, and
// the window takes it from the main thread on a timer of its own. A change
// worth showing is handed over at most once per 50 ms: a new operation or
// step, a switch between a known and an unknown length, or progress that
// moved by at least 1/80 (or by anything after 5 s without an update). So a
// long move costs the window a bounded number of updates whatever its size.
//
// The bad-block question blocks the commit thread until the main thread
// answers it; a question that cannot be put (the window is going away) is
// answered 2, fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/operations/PartOperation.h"

class QVCommitDelegate : public PartOperationDelegate {
public:
    using Clock = std::chrono::steady_clock;

    // What the window shows of the commit.
    struct Display {
        std::string operation;   // the running operation's statusString
        std::string step;        // the current step's title
        float progress = 0;      // 0 to 1
        bool indeterminate = true;
        // The running operation itself (for its control view), and its place
        // in the queue (1-based) and the queue's length.
        std::shared_ptr<PartOperation> running;
        size_t number = 0, count = 0;
    };

    // Runs on the main thread: puts the question to the user and calls the
    // answer (1 skip, 2 fail, 3 retry) once, from the main thread.
    using AskBadBlock = std::function<void(std::function<void(int)> answer)>;
    // Posts a block to the main thread (default: HVMainThread::perform).
    using Post = std::function<void(std::function<void()>)>;

    QVCommitDelegate(size_t operationCount, AskBadBlock ask, Post post = {});
    ~QVCommitDelegate() override;

    // ---- the commit thread ----
    void willCommitOperation(PartOperation& operation) override;
    void operationProgress(float fraction) override;
    void operationProgressIsIndeterminate() override;
    void willPerformSubOperation(const std::string& title) override;
    void willPerformHiddenOperation(PartOperation& operation) override;
    void operationComplete(PartOperation& operation) override;
    int badBlockHandling() override;

    // ---- the main thread ----
    // What changed enough to show since the last update, or none; `now`
    // stands for the clock (tests).
    std::optional<Display> takeUpdate(std::optional<Clock::time_point> now = std::nullopt);
    // The latest state, whatever the pacing (the commit's end).
    Display latest() const;
    // Updates taken so far.
    size_t updatesTaken() const { return updates_; }
    // Messages the commit thread sent.
    size_t messagesReceived() const { return messages_.load(); }
    // The user chose to skip unreadable blocks at least once.
    bool skippedUnreadableBlocks() const { return skipped_.load(); }
    // Questions still waiting are answered 2 and no more are put (the
    // window is going away).
    void cancelQuestions();

    static constexpr std::chrono::milliseconds kMinimumInterval{50};
    static constexpr float kProgressStep = 1.0f / 80;
    static constexpr std::chrono::seconds kStaleAfter{5};

private:
    void changed(bool significant);

    mutable std::mutex lock_;
    Display state_;
    // What was last handed over, and when.
    float shownProgress_ = -1;
    bool shownIndeterminate_ = true;
    uint64_t generation_ = 0, shownGeneration_ = 0;  // operations and steps
    bool dirty_ = false;
    std::optional<Clock::time_point> lastUpdate_;
    size_t updates_ = 0;
    std::atomic<size_t> messages_{0};
    std::atomic<bool> skipped_{false};
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    AskBadBlock ask_;
    Post post_;
};
