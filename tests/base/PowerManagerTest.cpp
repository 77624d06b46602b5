// HVPowerManager against a logind of the test's own on a private bus: the
// inhibitor locks it takes, the delegate's answers to logind's signals, and
// the requests it sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/HVException.h"
#include "base/HVMainThread.h"
#include "base/HVPowerManager.h"
#include "testkit/Wait.h"

namespace {

// A message bus of the test's own, and a logind on it that records what it
// is asked and hands out inhibitor locks whose release it can see.
class FakeLogind {
public:
    struct Lock {
        std::string what, mode;
        int readEnd;
    };

    FakeLogind() {
        dir_ = std::filesystem::temp_directory_path() / ("qvpm-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        address_ = "unix:path=" + (dir_ / "bus").string();
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << address_
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        const std::string conf = "--config-file=" + (dir_ / "bus.conf").string();
        // The bus prints its address on a pipe once it listens.
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        daemon_ = fork();
        if (daemon_ == 0) {
            // The bus ends with the test, and keeps none of its outputs open.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (ready[1] == 3)
                fcntl(3, F_SETFD, 0);
            else
                dup2(ready[1], 3);
            execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=3", conf.c_str(), nullptr);
            _exit(127);
        }
        close(ready[1]);
        const bool listening = readLine(ready[0]).rfind("unix:", 0) == 0;
        close(ready[0]);
        if (!listening || sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
            sd_bus_add_object(bus_, nullptr, "/org/freedesktop/login1", &FakeLogind::handle, this) < 0) {
            bus_ = sd_bus_flush_close_unref(bus_);
            return;
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                std::unique_lock g(lock_);
                const int r = sd_bus_process(bus_, nullptr);
                g.unlock();
                if (r < 0) break;
                if (r == 0) sd_bus_wait(bus_, 20000);
            }
        });
    }
    ~FakeLogind() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
        for (auto& l : locks_) close(l.readEnd);
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ready() const { return bus_ != nullptr; }
    const std::string& address() const { return address_; }
    void emit(const char* signal, bool starting) {
        std::lock_guard g(lock_);
        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", signal, "b",
                           starting ? 1 : 0);
        sd_bus_flush(bus_);
    }
    std::vector<Lock> locks() {
        std::lock_guard g(lock_);
        return locks_;
    }
    std::vector<std::string> calls() {
        std::lock_guard g(lock_);
        return calls_;
    }
    // Whether the lock is let go: every copy of its descriptor closed (the
    // bus daemon's copy goes a little after it delivered the lock). With
    // `wait`, waits for that to happen.
    static bool released(const Lock& l, bool wait = false) {
        struct pollfd p = {l.readEnd, POLLIN, 0};
        const int ms = wait ? static_cast<int>(std::chrono::milliseconds(testkit::kReadyCap).count()) : 0;
        return poll(&p, 1, ms) == 1 && (p.revents & POLLHUP);
    }

private:
    // One line from `fd`, waiting at most for the cap.
    static std::string readLine(int fd) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + testkit::kReadyCap;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        return line;
    }

    static int handle(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(data);
        const char* iface = "org.freedesktop.login1.Manager";
        if (sd_bus_message_is_method_call(m, iface, "Inhibit")) {
            const char *what, *who, *why, *mode;
            sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) return -errno;
            self->locks_.push_back({what, mode, p[0]});
            const int r = sd_bus_reply_method_return(m, "h", p[1]);
            close(p[1]);
            return r < 0 ? r : 1;
        }
        for (const char* method : {"Suspend", "Reboot", "PowerOff"}) {
            if (!sd_bus_message_is_method_call(m, iface, method)) continue;
            int interactive = -1;
            sd_bus_message_read(m, "b", &interactive);
            self->calls_.push_back(std::string(method) + (interactive ? " interactive" : ""));
            if (sd_bus_message_get_expect_reply(m)) sd_bus_reply_method_return(m, "");
            return 1;
        }
        return 0;
    }

    std::filesystem::path dir_;
    std::string address_;
    pid_t daemon_ = -1;
    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;  // held while the fake's bus is processed
    std::vector<Lock> locks_;
    std::vector<std::string> calls_;
};

struct Delegate : HVPowerManagerDelegate {
    std::optional<bool> canSleep, canPowerOff, willSleep;
    bool throwOnSleep = false;
    int willSleepCalls = 0, poweredOn = 0, willPowerOff = 0, willNotPowerOff = 0;
    std::optional<bool> powerManagerCanSystemSleep(HVPowerManager&) override { return canSleep; }
    std::optional<bool> powerManagerCanSystemPowerOff(HVPowerManager&) override { return canPowerOff; }
    std::optional<bool> powerManagerSystemWillSleep(HVPowerManager&) override {
        willSleepCalls++;
        if (throwOnSleep) throw std::runtime_error("delegate failed");
        return willSleep;
    }
    std::optional<bool> powerManagerSystemWillPowerOff(HVPowerManager&) override {
        willPowerOff++;
        return std::nullopt;
    }
    void powerManagerSystemWillNotPowerOff(HVPowerManager&) override { willNotPowerOff++; }
    void powerManagerSystemHasPoweredOn(HVPowerManager&) override { poweredOn++; }
};

// Drains the main-thread queue until the condition holds.
template <class F>
bool waitFor(F f) {
    return testkit::wait_until([&] {
        if (f()) return true;
        HVMainThread::drainWaiting(20);
        return f();
    });
}

class PowerManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (system("command -v dbus-daemon >/dev/null") != 0)
            GTEST_SKIP() << "dbus-daemon is not installed (scripts/packages/base.txt lists it)";
        ASSERT_TRUE(logind_.ready());
    }
    FakeLogind logind_;
};

TEST_F(PowerManager, TheCanAnswersChooseTheLocksAndWillSleepReleasesOne) {
    Delegate d;
    d.canPowerOff = false;
    auto pm = std::make_shared<HVPowerManager>(logind_.address());
    pm->setDelegate(&d);
    pm->scheduleInRunLoop();
    auto locks = logind_.locks();
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].what + " " + locks[0].mode, "sleep delay");
    EXPECT_EQ(locks[1].what + " " + locks[1].mode, "shutdown block");

    logind_.emit("PrepareForSleep", true);
    ASSERT_TRUE(waitFor([&] { return d.willSleepCalls == 1; }));
    EXPECT_TRUE(FakeLogind::released(locks[0], true));
    EXPECT_FALSE(FakeLogind::released(locks[1]));

    // Back from sleep: told, and a new delay lock for the next one.
    logind_.emit("PrepareForSleep", false);
    ASSERT_TRUE(waitFor([&] { return d.poweredOn == 1 && logind_.locks().size() == 3; }));
    EXPECT_EQ(logind_.locks()[2].what + " " + logind_.locks()[2].mode, "sleep delay");

    // A shutdown that is called off.
    logind_.emit("PrepareForShutdown", true);
    logind_.emit("PrepareForShutdown", false);
    ASSERT_TRUE(waitFor([&] { return d.willNotPowerOff == 1; }));
    EXPECT_EQ(d.willPowerOff, 1);
    pm->unschedule();
    EXPECT_TRUE(FakeLogind::released(logind_.locks()[2], true));
    EXPECT_TRUE(FakeLogind::released(locks[1], true));
}

TEST_F(PowerManager, ANoKeepsTheDelayLockAndAThrowingDelegateIsIgnored) {
    struct Case {
        const char* name;
        std::optional<bool> answer;
        bool throws;
        bool released;
    } cases[] = {
        {"no answer allows", std::nullopt, false, true},
        {"NO holds the lock", false, false, false},
        {"an exception allows", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Delegate d;
        d.willSleep = c.answer;
        d.throwOnSleep = c.throws;
        auto pm = std::make_shared<HVPowerManager>(logind_.address());
        pm->setDelegate(&d);
        testing::internal::CaptureStderr();
        pm->scheduleInRunLoop();
        const auto lock = logind_.locks().end()[-2];  // this manager's sleep lock
        ASSERT_EQ(lock.what, "sleep");
        logind_.emit("PrepareForSleep", true);
        EXPECT_TRUE(waitFor([&] { return d.willSleepCalls == 1; }));
        const std::string err = testing::internal::GetCapturedStderr();
        // A lock kept stays kept; one let go is seen once the bus has
        // closed its copy too.
        EXPECT_EQ(FakeLogind::released(lock, c.released), c.released);
        EXPECT_EQ(err.find("Exception ignored during -powerManagerSystemWillSleep: delegate failed") !=
                      std::string::npos,
                  c.throws)
            << err;
        pm->unschedule();
    }
}

TEST_F(PowerManager, RequestsGoToLogindWithoutInteraction) {
    HVPowerManager pm(logind_.address());
    EXPECT_TRUE(pm.sleepSystem());
    EXPECT_TRUE(pm.restartSystem());
    EXPECT_TRUE(pm.shutdownSystem());
    EXPECT_TRUE(waitFor([&] { return logind_.calls().size() == 3; }));
    EXPECT_EQ(logind_.calls(), (std::vector<std::string>{"Suspend", "Reboot", "PowerOff"}));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pm.sendEventToLoginWindow(0x61626364));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error 22 creating apple event."), std::string::npos);
}

TEST(PowerManagerWithoutLogind, SchedulingRaisesAndRequestsFail) {
    HVPowerManager pm("unix:path=/nonexistent/qv-bus");
    try {
        pm.scheduleInRunLoop();
        ADD_FAILURE() << "no exception";
    } catch (const HVException& e) {
        EXPECT_EQ(e.name(), "UnableToRegisterForPowerNotifications");
        EXPECT_EQ(e.reason(), "The program was unable to register for power management notifications from the system.");
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pm.sleepSystem());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("creating address descriptor."), std::string::npos);
}

}  // namespace
