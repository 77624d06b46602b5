// The uncaught-exception handler, run in child processes (death tests): the
// log, one report per process on the main thread, the second failing thread,
// failures while reporting, work that must finish, and the exit status.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/HVMainThread.h"
#include "base/HVUncaughtExceptionHandler.h"
#include "testkit/Tools.h"

namespace uncaughttest {

__attribute__((noinline)) int readPastTheEnd(size_t index) {
    std::vector<int> values{1, 2, 3};
    return values.at(index);
}

__attribute__((noinline)) void failInWorker() { throw std::runtime_error("the worker failed"); }

}  // namespace uncaughttest

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

void append(const std::string& path, const std::string& line) {
    std::ofstream(path, std::ios::app) << line << "\n" << std::flush;
}

[[noreturn]] void serveMainThreadForever() {
    for (;;) HVMainThread::drainWaiting(50);
}

class UncaughtException : public ::testing::Test {
public:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        ASSERT_FALSE(dir_.path().empty());
    }

    // In the child: the logs go under the test's folder.
    void install(HVExceptionHandlerHooks hooks = {}) {
        setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
        hv_install_uncaught_exception_handler({"Quorvane", "1.2", "120", "Quorvane"});
        hv_set_exception_handler_hooks(std::move(hooks));
    }
    static HVExceptionHandlerHooks presenting(std::function<void(const HVExceptionInfo&)> present) {
        HVExceptionHandlerHooks hooks;
        hooks.present = std::move(present);
        return hooks;
    }
    std::string crashLog() const { return readFile(dir_.file("Halvorn/CrashReporter/Quorvane.crash.log")); }
    std::string marks() const { return readFile(marker_); }
    void mark(const std::string& line) const { append(marker_, line); }

    testkit::TempDir dir_{"qv-uncaught"};
    std::string marker_ = dir_.file("marks");
};

// An exception escaping a thread reaches std::terminate's handler: logged
// with its demangled thrower to standard error and the exception log, and
// the process exits with status 1.
TEST_F(UncaughtException, EscapingAThreadIsLoggedAndExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            install();
            std::thread([] { uncaughttest::readPastTheEnd(9); }).join();
        },
        ::testing::ExitedWithCode(1), "Unhandled exception:\n<HVException name: \"std::out_of_range\".*readPastTheEnd");
    const std::string log = crashLog();
    EXPECT_EQ(count(log, "Unhandled exception:\n"), 1u) << log;
    EXPECT_NE(log.find("uncaughttest::readPastTheEnd(unsigned long)"), std::string::npos) << log;
    EXPECT_NE(log.find("Quorvane["), std::string::npos);
}

// Two threads failing at once: both are logged, one report is shown (on the
// main thread), and the process exits once with status 1.
TEST_F(UncaughtException, TwoFailingThreadsGiveOneReport) {
    EXPECT_EXIT(
        {
            install(presenting([this](const HVExceptionInfo& info) {
                mark(std::string("report ") + (HVMainThread::isMainThread() ? "main " : "other ") + info.reason);
                // The other thread's failure arrives while this one is shown.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }));
            std::latch start(2);
            std::thread a([&] {
                start.arrive_and_wait();
                uncaughttest::failInWorker();
            });
            std::thread b([&] {
                start.arrive_and_wait();
                uncaughttest::failInWorker();
            });
            serveMainThreadForever();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(marks(), "report main the worker failed\n");
    EXPECT_EQ(count(crashLog(), "Unhandled exception:\n"), 2u) << crashLog();
}

// The main thread failing while another thread's report waits for it shows
// that first report, not its own.
TEST_F(UncaughtException, TheMainThreadFailingSecondShowsTheFirstReport) {
    EXPECT_EXIT(
        {
            install(presenting([this](const HVExceptionInfo& info) { mark("report " + info.name); }));
            std::thread([] { uncaughttest::readPastTheEnd(5); }).detach();
            while (count(crashLog(), "Unhandled exception:\n") < 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            try {
                uncaughttest::failInWorker();
            } catch (...) {
                HVUncaughtExceptionHandler(std::current_exception());
            }
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(marks(), "report std::out_of_range\n");
    EXPECT_EQ(count(crashLog(), "Unhandled exception:\n"), 2u);
}

// An exception while the report runs, thrown through or handed back to the
// handler, is logged and aborts the process.
TEST_F(UncaughtException, AnExceptionWhileReportingAborts) {
    const std::function<void()> failures[] = {
        [] { throw std::logic_error("the window failed"); },
        [] { HVUncaughtExceptionHandler(std::make_exception_ptr(std::logic_error("the window failed"))); },
    };
    for (const auto& failure : failures) {
        EXPECT_EXIT(
            {
                install(presenting([&](const HVExceptionInfo&) { failure(); }));
                HVUncaughtExceptionHandler(std::make_exception_ptr(std::runtime_error("first")));
            },
            ::testing::KilledBySignal(SIGABRT),
            "Exception whilst trying to handle exception:\n<HVException name: \"std::logic_error\"");
    }
}

// Work that must not be cut off is asked to stop first, named in the
// report, and waited for before the process ends.
TEST_F(UncaughtException, WorkInProgressIsStoppedNamedAndAwaited) {
    auto child = [this] {
        HVExceptionHandlerHooks hooks = presenting([this](const HVExceptionInfo& info) {
            std::string entries;
            for (const auto& [k, v] : info.userInfo) entries += " " + k + "=" + v;
            mark("report" + entries);
        });
        hooks.stopWork = [this] {
            mark("stop");
            return std::vector<std::pair<std::string, std::string>>{{"Commit", "in progress"}};
        };
        hooks.waitForWork = [this] { mark("waited"); };
        install(hooks);
        try {
            uncaughttest::readPastTheEnd(4);
        } catch (...) {
            HVUncaughtExceptionHandler(std::current_exception());
        }
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(marks(), "stop\nreport Commit=in progress\nwaited\n");
    EXPECT_NE(crashLog().find("userInfo: {\n    Commit = in progress;\n}"), std::string::npos) << crashLog();
}

// A main thread that never takes the report: the failing thread ends the
// process after its wait, without a report.
TEST_F(UncaughtException, AMainThreadThatDoesNotAnswerEndsWithoutAReport) {
    EXPECT_EXIT(
        {
            HVExceptionHandlerHooks hooks = presenting([this](const HVExceptionInfo&) { mark("report"); });
            hooks.mainThreadTimeoutMs = 200;
            install(hooks);
            std::thread([] { uncaughttest::failInWorker(); }).detach();
            for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        },
        ::testing::ExitedWithCode(1), "The exception report could not be shown: the main thread does not answer");
    EXPECT_EQ(marks(), "");
}

// A guarded thread body hands its exception to the handler after unwinding
// the thread's stack.
TEST_F(UncaughtException, AGuardedThreadBodyReachesTheHandler) {
    EXPECT_EXIT(
        {
            install(presenting([this](const HVExceptionInfo& info) { mark("report " + info.reason); }));
            struct Unwound {
                const UncaughtException* test;
                ~Unwound() { test->mark("unwound"); }
            };
            std::thread(hv_thread_body([this] {
                Unwound u{this};
                uncaughttest::failInWorker();
            })).detach();
            serveMainThreadForever();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(marks(), "unwound\nreport the worker failed\n");
}

}  // namespace
