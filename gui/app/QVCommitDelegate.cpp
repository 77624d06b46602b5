/*
 * Carries a commit's progress from the commit thread to the window without making the commit wait
 * for drawing. The callbacks overwrite one shared state under lock_, and takeUpdate() copies it
 * out when enough has changed. badBlockHandling() goes the other way: it posts a question to the
 * main thread and waits for the answer, polling a cancel flag.
 */
#include "gui/app/QVCommitDelegate.h"

#include <algorithm>
#include <cmath>
#include <future>

#include "base/HVMainThread.h"

QVCommitDelegate::QVCommitDelegate(size_t operationCount, AskBadBlock ask, Post post)
    : ask_(std::move(ask)), post_(std::move(post)) {
    state_.count = operationCount;
    if (!post_) post_ = [](std::function<void()> block) { HVMainThread::perform(std::move(block)); };
}

QVCommitDelegate::~QVCommitDelegate() { cancelQuestions(); }

// The flag is shared, so a posted question that runs after the delegate is destroyed can still
// read it.
void QVCommitDelegate::cancelQuestions() { *cancelled_ = true; }

// The caller holds lock_. A significant change also raises generation_, which lets takeUpdate()
// show it even if the progress has not moved.
void QVCommitDelegate::changed(bool significant) {
    ++messages_;
    dirty_ = true;
    if (significant) ++generation_;
}

// ---- the commit thread ----

void QVCommitDelegate::willCommitOperation(PartOperation& operation) {
    std::lock_guard g(lock_);
    // weak_from_this() yields null for an operation that no shared_ptr owns, where
    // shared_from_this() would throw.
    state_.running = operation.weak_from_this().lock();
    state_.operation = operation.statusString();
    state_.step.clear();
    state_.progress = 0;
    state_.indeterminate = true;
    state_.number++;
    changed(true);
}

void QVCommitDelegate::operationProgress(float fraction) {
    std::lock_guard g(lock_);
    // std::clamp() would let a NaN through, so fractions that are not finite become 0 first.
    if (!std::isfinite(fraction)) fraction = 0;
    state_.progress = std::clamp(fraction, 0.0f, 1.0f);
    state_.indeterminate = false;
    changed(false);
}

void QVCommitDelegate::operationProgressIsIndeterminate() {
    std::lock_guard g(lock_);
    state_.indeterminate = true;
    changed(false);
}

void QVCommitDelegate::willPerformSubOperation(const std::string& title) {
    std::lock_guard g(lock_);
    state_.step = title;
    changed(true);
}

void QVCommitDelegate::willPerformHiddenOperation(PartOperation& operation) {
    std::lock_guard g(lock_);
    state_.step = operation.statusString();
    changed(true);
}

void QVCommitDelegate::operationComplete(PartOperation&) {
    std::lock_guard g(lock_);
    state_.progress = 1;
    state_.indeterminate = false;
    changed(true);
}

int QVCommitDelegate::badBlockHandling() {
    // lock_ is not taken here: holding it during the wait would block the main thread in
    // takeUpdate(), and the question could never be answered. The counter is atomic for that
    // reason.
    ++messages_;
    auto cancelled = cancelled_;
    if (*cancelled || !ask_) return 2;
    auto answer = std::make_shared<std::promise<int>>();
    std::future<int> future = answer->get_future();
    // Only the block and the question hold the promise: a block dropped
    // unrun breaks it, which counts as "fail".
    post_([ask = ask_, answer, cancelled]() mutable {
        if (*cancelled) {
            answer->set_value(2);
            return;
        }
        // Setting a promise twice throws, so only the first answer counts; values other than 1 and
        // 3 become 2.
        auto once = std::make_shared<std::atomic<bool>>(false);
        ask([answer, once](int choice) {
            if (once->exchange(true)) return;
            answer->set_value(choice == 1 || choice == 3 ? choice : 2);
        });
    });
    int choice = 2;
    for (;;) {
        // Waiting in slices of 100 ms lets a cancel end the wait soon, even if the posted block
        // never runs.
        if (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
            try {
                choice = future.get();
            } catch (const std::future_error&) {
                choice = 2;
            }
            break;
        }
        if (*cancelled) break;
    }
    if (choice == 1) skipped_ = true;
    return choice;
}

// ---- the main thread ----

std::optional<QVCommitDelegate::Display> QVCommitDelegate::takeUpdate(std::optional<Clock::time_point> when) {
    std::lock_guard g(lock_);
    const Clock::time_point now = when.value_or(Clock::now());
    if (!dirty_) return std::nullopt;
    // dirty_ stays set on this return and on the one below, so a change held back now is
    // considered again at the next call.
    if (lastUpdate_ && now - *lastUpdate_ < kMinimumInterval) return std::nullopt;
    const bool structural = generation_ != shownGeneration_ || state_.indeterminate != shownIndeterminate_;
    const float moved = std::fabs(state_.progress - shownProgress_);
    const bool stale = !lastUpdate_ || now - *lastUpdate_ >= kStaleAfter;
    // Progress is compared with what was last shown, so small steps add up. After 0.50, a move to
    // 0.51 is below 1/80 (0.0125) and waits until 5 s have passed, while 0.52 goes out once 50 ms
    // are over. While the length is unknown, the fraction is ignored.
    if (!structural && !(state_.indeterminate ? false : (moved >= kProgressStep || (moved > 0 && stale)))) return std::nullopt;
    shownGeneration_ = generation_;
    shownIndeterminate_ = state_.indeterminate;
    shownProgress_ = state_.progress;
    lastUpdate_ = now;
    dirty_ = false;
    updates_++;
    return state_;
}

// Leaves the pacing fields alone, so a pending change can still be taken by takeUpdate()
// afterwards.
QVCommitDelegate::Display QVCommitDelegate::latest() const {
    std::lock_guard g(lock_);
    return state_;
}
