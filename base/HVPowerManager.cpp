#include "base/HVPowerManager.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/HVMainThread.h"

namespace {

const char* kLogind = "org.freedesktop.login1";
const char* kLogindPath = "/org/freedesktop/login1";
const char* kManager = "org.freedesktop.login1.Manager";

void powerLog(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string whatOf(const std::exception& e) {
    if (auto* hv = dynamic_cast<const HVException*>(&e)) return hv->name() + ": " + hv->reason();
    return e.what();
}

}  // namespace

HVPowerManager::~HVPowerManager() { unschedule(); }

int HVPowerManager::openBus(void** out) const {
    sd_bus* bus = nullptr;
    int r;
    if (busAddress_.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, busAddress_.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
        sd_bus_flush_close_unref(bus);
        return r;
    }
    *out = bus;
    return 0;
}

int HVPowerManager::inhibit(void* b, const char* what, const char* mode) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int fd = -1;
    int r = sd_bus_call_method(static_cast<sd_bus*>(b), kLogind, kLogindPath, kManager, "Inhibit", &error, &reply,
                               "ssss", what, "Quorvane", "Disk changes in progress", mode);
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0) fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return fd;
}

void HVPowerManager::takeLocks() {
    // Called with lock_ held.
    if (sleepLock_ < 0)
        sleepLock_ = inhibit(callBus_, "sleep", powerEvent(HVPowerMessage::CanSystemSleep) ? "delay" : "block");
    if (shutdownLock_ < 0)
        shutdownLock_ = inhibit(callBus_, "shutdown", powerEvent(HVPowerMessage::CanSystemPowerOff) ? "delay" : "block");
}

void HVPowerManager::scheduleInRunLoop() {
    std::lock_guard g(lock_);
    if (bus_) return;
    void* bus = nullptr;
    void* callBus = nullptr;
    int r = openBus(&bus);
    if (r >= 0) r = openBus(&callBus);
    if (r >= 0)
        r = sd_bus_match_signal(static_cast<sd_bus*>(bus), nullptr, kLogind, kLogindPath, kManager, "PrepareForSleep",
                                nullptr, nullptr);
    if (r >= 0)
        r = sd_bus_match_signal(static_cast<sd_bus*>(bus), nullptr, kLogind, kLogindPath, kManager,
                                "PrepareForShutdown", nullptr, nullptr);
    if (r < 0 || pipe2(wakeFds_, O_CLOEXEC) != 0) {
        sd_bus_flush_close_unref(static_cast<sd_bus*>(bus));
        sd_bus_flush_close_unref(static_cast<sd_bus*>(callBus));
        throw HVException("UnableToRegisterForPowerNotifications",
                          "The program was unable to register for power management notifications from the system.");
    }
    bus_ = bus;
    callBus_ = callBus;
    takeLocks();
    stop_ = false;
    watcher_ = std::thread([this] { watch(); });
}

void HVPowerManager::unschedule() {
    if (watcher_.joinable()) {
        stop_ = true;
        (void)!write(wakeFds_[1], "x", 1);
        watcher_.join();
    }
    std::lock_guard g(lock_);
    for (int* fd : {&sleepLock_, &shutdownLock_, &wakeFds_[0], &wakeFds_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (bus_) sd_bus_flush_close_unref(static_cast<sd_bus*>(bus_));
    if (callBus_) sd_bus_flush_close_unref(static_cast<sd_bus*>(callBus_));
    bus_ = callBus_ = nullptr;
    *alive_ = false;
    alive_ = std::make_shared<std::atomic<bool>>(true);
}

// The watch thread: turns logind's signals into events on the main thread.
void HVPowerManager::watch() {
    sd_bus* bus = static_cast<sd_bus*>(bus_);
    auto alive = alive_;
    while (!stop_) {
        sd_bus_message* m = nullptr;
        const int r = sd_bus_process(bus, &m);
        if (r < 0) break;
        if (m) {
            int starting = 0;
            const bool sleep = sd_bus_message_is_signal(m, kManager, "PrepareForSleep") > 0;
            const bool shutdown = sd_bus_message_is_signal(m, kManager, "PrepareForShutdown") > 0;
            if ((sleep || shutdown) && sd_bus_message_read(m, "b", &starting) >= 0)
                HVMainThread::perform([this, alive, sleep, starting] {
                    if (*alive) onSignal(sleep, starting != 0);
                });
            sd_bus_message_unref(m);
        }
        if (r > 0) continue;
        struct pollfd p[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                              {wakeFds_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    }
}

void HVPowerManager::onSignal(bool sleep, bool starting) {
    std::lock_guard g(lock_);
    if (!bus_) return;
    int& held = sleep ? sleepLock_ : shutdownLock_;
    if (starting) {
        const bool allowed = powerEvent(sleep ? HVPowerMessage::SystemWillSleep : HVPowerMessage::SystemWillPowerOff);
        if (allowed && held >= 0) {
            close(held);
            held = -1;
        }
        return;
    }
    // Back from sleep, or a shutdown called off: watch the next one.
    powerEvent(sleep ? HVPowerMessage::SystemHasPoweredOn : HVPowerMessage::SystemWillNotPowerOff);
    takeLocks();
}

bool HVPowerManager::powerEvent(HVPowerMessage message, intptr_t) {
    HVPowerManagerDelegate* d = delegate_;
    if (!d) return true;
    const char* selector = "";
    try {
        std::optional<bool> answer;
        switch (message) {
            case HVPowerMessage::CanSystemPowerOff:
                selector = "-powerManagerCanSystemPowerOff:";
                answer = d->powerManagerCanSystemPowerOff(*this);
                break;
            case HVPowerMessage::SystemWillPowerOff:
                selector = "-powerManagerSystemWillPowerOff:";
                answer = d->powerManagerSystemWillPowerOff(*this);
                break;
            case HVPowerMessage::SystemWillNotPowerOff:
                selector = "-powerManagerSystemWillNotPowerOff:";
                d->powerManagerSystemWillNotPowerOff(*this);
                break;
            case HVPowerMessage::CanSystemSleep:
                selector = "-powerManagerCanSystemSleep:";
                answer = d->powerManagerCanSystemSleep(*this);
                break;
            case HVPowerMessage::SystemWillSleep:
                selector = "-powerManagerSystemWillSleep:";
                answer = d->powerManagerSystemWillSleep(*this);
                break;
            case HVPowerMessage::SystemWillNotSleep:
                selector = "-powerManagerSystemWillNotSleep:";
                d->powerManagerSystemWillNotSleep(*this);
                break;
            case HVPowerMessage::SystemHasPoweredOn:
                selector = "-poewrManagerSystemHasPoweredOn:";
                d->powerManagerSystemHasPoweredOn(*this);
                break;
            case HVPowerMessage::SystemWillRestart:
                selector = "-powerManagerSystemWillRestart:";
                answer = d->powerManagerSystemWillRestart(*this);
                break;
            case HVPowerMessage::Other: break;
        }
        return answer.value_or(true);
    } catch (const std::exception& e) {
        powerLog(hv::format("Exception ignored during %s %@", selector, whatOf(e)));
        return true;
    }
}

bool HVPowerManager::sendEventToLoginWindow(uint32_t code) {
    void* b = nullptr;
    if (const int r = openBus(&b); r < 0) {
        powerLog(hv::format("Error %d creating address descriptor.", -r));
        return false;
    }
    sd_bus* bus = static_cast<sd_bus*>(b);
    sd_bus_message* m = nullptr;
    int r;
    if (code == kHVLogOutEvent) {
        char* session = nullptr;
        r = sd_pid_get_session(0, &session);
        if (r >= 0) r = sd_bus_message_new_method_call(bus, &m, kLogind, kLogindPath, kManager, "TerminateSession");
        if (r >= 0) r = sd_bus_message_append(m, "s", session);
        free(session);
    } else {
        const char* method = code == kHVRestartEvent ? "Reboot" : code == kHVShutDownEvent ? "PowerOff"
                             : code == kHVSleepEvent ? "Suspend" : nullptr;
        r = method ? sd_bus_message_new_method_call(bus, &m, kLogind, kLogindPath, kManager, method) : -EINVAL;
        // Never interactive.
        if (r >= 0) r = sd_bus_message_append(m, "b", 0);
    }
    if (r < 0) {
        powerLog(hv::format("Error %d creating apple event.", -r));
        sd_bus_message_unref(m);
        sd_bus_flush_close_unref(bus);
        return false;
    }
    // No reply is awaited.
    r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus);
    if (r < 0) {
        powerLog(hv::format("Error %d sending apple event.", -r));
        return false;
    }
    return true;
}
