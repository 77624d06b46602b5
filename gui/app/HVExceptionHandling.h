// The application's side of uncaught exceptions: every exception that
// escapes an event handler (HVApplication::notify), a guarded thread body or
// std::terminate ends in HVUncaughtExceptionHandler, which shows its report
// in HVExceptionDialogController on the main thread and exits with status 1.
// Work that must not be cut off (a commit) is asked to stop after its
// current step, and is awaited before the process ends.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QVAppInfo;
struct HVProductInfo;

namespace HVExceptionHandling {

// The bundle's names as the report shows them.
HVProductInfo productInfo(const QVAppInfo& info);

// Once, at start: the terminate handler, the event loop's catch and the
// report window.
void install(const QVAppInfo& info);

struct Work {
    // On the failing thread: asks the work to stop after its current step;
    // answers entries for the report's user information (none when idle).
    std::function<std::vector<std::pair<std::string, std::string>>()> stop;
    // On the main thread: whether it still runs.
    std::function<bool()> running;
    // Before the process ends: waits until it has stopped.
    std::function<void()> wait;
};
// Replaces the work awaited at the end (empty members: none).
void setWork(Work work);
// Whether the work still runs (main thread).
bool workRunning();

}  // namespace HVExceptionHandling
