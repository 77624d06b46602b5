/*
 * Takes an uncaught exception through description, logging and presentation to the end of the
 * process. The failing thread claims the shared state, publishes its report there and hands
 * presentation to the main thread, then waits on the condition variable to learn whether it was
 * taken. Hooks are copied under the lock and called without it, since they may log or block. The
 * normal ways out meet in hv_exit_after_exception; a failure inside the handling itself aborts
 * instead.
 */
#include "base/HVUncaughtExceptionHandler.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/HVMainThread.h"
#include "base/engine_log.h"

namespace {

// The three flags only go from false to true, in the order active, ready, presenting, and are read
// and changed under `lock`. `first` must be complete before `ready` is set.
struct HandlerState {
    std::mutex lock;
    std::condition_variable changed;  // the first report is ready, or was taken
    HVExceptionHandlerHooks hooks;
    HVProductInfo product{"Quorvane", "", "", "Quorvane"};
    bool active = false;      // a report is being made or shown
    bool ready = false;       // `first` holds it
    bool presenting = false;  // the main thread runs it
    std::thread::id owner;    // the first failing thread
    HVExceptionInfo first;
};

HandlerState& state() {
    static HandlerState* s = new HandlerState;  // lives to the end of the process
    return *s;
}

// Returns a copy so that callers run a hook with the lock released; the mutex is not recursive, so
// a hook that came back into this code would otherwise deadlock.
HVExceptionHandlerHooks hooks() {
    HandlerState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.hooks;
}

void makeFolders(const std::string& path) {
    // Creates the parents only, as the part after the last slash is the file: "/a/b/c.log" makes
    // "/a" and "/a/b". Starting at 1 skips the root slash.
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}

// As the system log writes a line: date, program and process, then the text.
std::string logLine(const std::string& text) {
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &t);
    // A newline is added only where the text lacks one, so callers may end their text with it or
    // not.
    return std::string(stamp) + " " + state().product.executable + "[" + std::to_string(getpid()) + "] " + text +
           (text.empty() || text.back() != '\n' ? "\n" : "");
}

void defaultLog(const std::string& text) {
    const std::string line = logLine(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // The user's log only; the system's is read, never written, here.
    if (hv_engine_log_folder().empty()) return;
    // The front entry is the user's log only because the folder was just found not to be empty;
    // otherwise it would be the system's.
    const std::string path = hv_exception_log_paths(state().product.executable).front();
    makeFolders(path);
    // Appending puts each write at the file's current end, and a symbolic link in the file's place
    // is refused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // A write may take only part of the line, so the rest is retried. Other errors give up
        // quietly; standard error has already been given the text.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
    ::close(fd);
}

void log(const std::string& text) {
    const auto h = hooks();
    if (h.log) {
        h.log(text);
    } else {
        defaultLog(text);
    }
}

[[noreturn]] void waitForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The description of an exception met while handling another; never throws.
std::string describe(const std::exception_ptr& e) {
    try {
        HVExceptionInfo info = HVExceptionInfo::fromException(e);
        info.symbolize();
        return info.description();
    } catch (...) {
        return "<exception not described>";
    }
}

// Last resort when handling itself fails: it goes through neither the waitForWork nor the exit
// hook. A failure to log is swallowed so that the abort is still reached.
[[noreturn]] void abortAfter(const char* what, const std::exception_ptr& e) {
    try {
        log(std::string(what) + "\n" + describe(e) + "\n");
    } catch (...) {
    }
    std::abort();
}

// On the main thread: runs the first report once, then ends the process.
void presentFirstReport() {
    HandlerState& s = state();
    HVExceptionHandlerHooks h;
    HVExceptionInfo info;
    {
        std::unique_lock<std::mutex> g(s.lock);
        // The queued call and a direct call from a failing main thread can both arrive here; the
        // one that finds the report taken returns.
        if (!s.active || s.presenting) return;
        // The failing thread may still be describing its exception.
        s.changed.wait(g, [&] { return s.ready; });
        // The wait releases the lock, so the flag is tested again.
        if (s.presenting) return;
        s.presenting = true;
        h = s.hooks;
        info = s.first;
    }
    // Wakes the failing thread from its timed wait, so it does not end the process while the
    // report is showing.
    s.changed.notify_all();
    try {
        if (h.present) h.present(info);
    } catch (...) {
        abortAfter("Exception whilst trying to handle exception:", std::current_exception());
    }
    hv_exit_after_exception();
}

}  // namespace

void hv_set_exception_handler_hooks(HVExceptionHandlerHooks h) {
    HandlerState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.hooks = std::move(h);
}

void hv_install_uncaught_exception_handler(const HVProductInfo& product) {
    HandlerState& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.product = product;
        // Log lines and log file names use the executable, so it falls back to the product name.
        if (s.product.executable.empty()) s.product.executable = product.name;
    }
    // Terminate can also run with no exception, for example when a joinable std::thread is
    // destroyed. HVUncaughtExceptionHandler does not return, so the lines after it serve that case
    // alone.
    std::set_terminate([] {
        if (std::exception_ptr e = std::current_exception()) HVUncaughtExceptionHandler(e);
        log("terminate called without an active exception");
        std::abort();
    });
}

const HVProductInfo& hv_exception_product() { return state().product; }

void HVUncaughtExceptionHandler(const std::exception_ptr& exception) {
    HandlerState& s = state();
    const std::thread::id me = std::this_thread::get_id();
    const bool onMain = HVMainThread::isMainThread();
    {
        std::unique_lock<std::mutex> g(s.lock);
        if (s.active) {
            // Reentry means the first failing thread failed again, or the main thread failed while
            // showing another thread's report. Waiting would then hang, as the thread waited for
            // is this one.
            const bool reentered = s.owner == me || (onMain && s.presenting);
            // Logging fetches the hooks under this same lock, so it must be released first.
            g.unlock();
            if (reentered) abortAfter("Exception whilst trying to handle exception:", exception);
            try {
                log("Unhandled exception:\n" + describe(exception) + "\n");
            } catch (...) {
            }
            // The first report stands; the main thread shows it if it has
            // not yet, any other thread waits for the end.
            if (onMain) presentFirstReport();
            waitForever();
        }
        // Set under the same lock as the test above, so exactly one thread gets past this point.
        s.active = true;
        s.owner = me;
    }

    HVExceptionInfo info;
    try {
        info = HVExceptionInfo::fromException(exception);
        const auto h = hooks();
        // Running work is asked to stop before symbols are looked up or anything is logged.
        if (h.stopWork) {
            auto entries = h.stopWork();
            info.userInfo.insert(info.userInfo.end(), entries.begin(), entries.end());
        }
    } catch (...) {
        abortAfter("Exception whilst trying to handle exception:", std::current_exception());
    }
    try {
        info.symbolize();
    } catch (...) {
        // A failed symbol lookup costs only the symbols; the report goes on without them.
        info.symbols.clear();
    }
    HVExceptionHandlerHooks h;
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Publishing the report releases a main thread that failed second and is already waiting
        // for it in presentFirstReport.
        s.first = info;
        s.ready = true;
        h = s.hooks;
    }
    s.changed.notify_all();
    try {
        log("Unhandled exception:\n" + info.description() + "\n");
    } catch (...) {
        // A failed log does not stop the report: its own error is logged if possible, then
        // handling continues.
        try {
            log("Ignoring exception whilst trying to handle exception:\n" + describe(std::current_exception()) +
                "\n");
        } catch (...) {
        }
    }
    if (!h.present) hv_exit_after_exception();
    if (onMain) {
        presentFirstReport();
        waitForever();  // presentFirstReport ends the process
    }
    HVMainThread::perform(presentFirstReport);
    {
        std::unique_lock<std::mutex> g(s.lock);
        // The predicate also covers a report taken before this wait began. With the default of
        // 30000 ms the main thread has 30 seconds to take it, not to finish showing it.
        const bool taken = s.changed.wait_for(g, std::chrono::milliseconds(h.mainThreadTimeoutMs),
                                            [&] { return s.presenting; });
        if (taken) {
            // The main thread needs this lock to fetch the hooks on its way out, so it must not be
            // held while sleeping.
            g.unlock();
            waitForever();  // the main thread ends the process
        }
    }
    try {
        log("The exception report could not be shown: the main thread does not answer.");
    } catch (...) {
    }
    hv_exit_after_exception();
}

void hv_exit_after_exception() {
    static std::atomic<bool> exiting{false};
    // The first caller carries out the exit; later ones sleep, so the hooks below are not run
    // twice.
    if (exiting.exchange(true)) waitForever();
    const auto h = hooks();
    if (h.waitForWork) {
        try {
            h.waitForWork();
        } catch (...) {
        }
    }
    // _Exit neither flushes stdio nor runs static destructors, so buffered output is written here
    // first. It also ends the process if the exit hook returns.
    std::fflush(nullptr);
    if (h.exit) h.exit(1);
    std::_Exit(1);
}

std::vector<std::string> hv_exception_log_paths(const std::string& executable) {
    const std::string name = "/CrashReporter/" + (executable.empty() ? std::string("Quorvane") : executable) +
                             ".crash.log";
    std::vector<std::string> paths;
    const std::string user = hv_engine_log_folder();
    // Without a user folder the list holds the system path alone, so it is never empty.
    if (!user.empty()) paths.push_back(user + name);
    paths.push_back("/var/log/Halvorn" + name);
    return paths;
}
