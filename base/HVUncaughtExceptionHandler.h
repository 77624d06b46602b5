// The one place an exception nobody caught ends: from std::terminate (any
// thread), from a guarded thread body, or from the application's event
// dispatch. The exception is logged ("Unhandled exception:"), its report is
// shown on the main thread, and the process exits with status 1.
//
// One report per process: the first failing thread's. A second failing
// thread logs its exception and waits for the end (the main thread, when it
// is the second, shows the first report itself); an exception while the
// report is being made or shown is logged and aborts the process.
#pragma once

#include <cxxabi.h>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/HVExceptionReport.h"

struct HVExceptionHandlerHooks {
    // Shows the report and returns when its window ends; called on the main
    // thread. Without it the process exits after the log.
    std::function<void(const HVExceptionInfo& info)> present;
    // Called first, on the failing thread: asks work that must not be cut
    // off (a commit) to stop after its current step, and answers entries for
    // the report's user information (none when nothing runs).
    std::function<std::vector<std::pair<std::string, std::string>>()> stopWork;
    // Called before the process ends: waits until that work has stopped.
    std::function<void()> waitForWork;
    // Where log texts go; by default standard error and the exception log.
    std::function<void(const std::string& text)> log;
    // Ends the process; by default stdio is flushed and _exit runs.
    std::function<void(int status)> exit;
    // How long a failing thread waits for the main thread to take its report
    // before it ends the process without one.
    int mainThreadTimeoutMs = 30000;
};

// Replaces the hooks (empty members keep their defaults).
void hv_set_exception_handler_hooks(HVExceptionHandlerHooks hooks);

// Makes the handler std::terminate's and names the product for the log;
// the report names it too.
void hv_install_uncaught_exception_handler(const HVProductInfo& product);
const HVProductInfo& hv_exception_product();

[[noreturn]] void HVUncaughtExceptionHandler(const std::exception_ptr& exception);

// The end of the report (its Quit, a sent report): waits for work that must
// finish, then exits with status 1.
[[noreturn]] void hv_exit_after_exception();

// The exception logs, the user's first, then the system's:
// $XDG_STATE_HOME/Halvorn/CrashReporter/EXE.crash.log and
// /var/log/Halvorn/CrashReporter/EXE.crash.log.
std::vector<std::string> hv_exception_log_paths(const std::string& executable);

// A thread body whose uncaught exception reaches the handler (a thread's
// cancellation unwinds on).
template <class F>
auto hv_thread_body(F body) {
    return [body = std::move(body)]() mutable {
        try {
            body();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            HVUncaughtExceptionHandler(std::current_exception());
        }
    };
}
