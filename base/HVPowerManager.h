// Watches the system's power events through logind (org.freedesktop.login1
// on the system bus) and asks a delegate about them, and asks logind to log
// the user out, restart, shut down or sleep.
//
// logind cannot be asked "may the system sleep?" each time: the delegate's
// answers to the "can" questions are taken when the manager is scheduled,
// and a NO holds a blocking inhibitor lock. Otherwise a delay lock is held,
// so that "will sleep" and "will power off" are answered before logind goes
// on; a YES lets go of it, a NO keeps it until logind's delay runs out.
// Events reach the delegate on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class HVPowerManager;

enum class HVPowerMessage {
    CanSystemPowerOff,
    SystemWillPowerOff,
    SystemWillNotPowerOff,
    CanSystemSleep,
    SystemWillSleep,
    SystemWillNotSleep,
    SystemHasPoweredOn,
    SystemWillRestart,
    Other,
};

// Every message is optional: no answer allows the change.
class HVPowerManagerDelegate {
public:
    virtual ~HVPowerManagerDelegate() = default;
    virtual std::optional<bool> powerManagerCanSystemPowerOff(HVPowerManager&) { return std::nullopt; }
    virtual std::optional<bool> powerManagerSystemWillPowerOff(HVPowerManager&) { return std::nullopt; }
    virtual void powerManagerSystemWillNotPowerOff(HVPowerManager&) {}
    virtual std::optional<bool> powerManagerCanSystemSleep(HVPowerManager&) { return std::nullopt; }
    virtual std::optional<bool> powerManagerSystemWillSleep(HVPowerManager&) { return std::nullopt; }
    virtual void powerManagerSystemWillNotSleep(HVPowerManager&) {}
    virtual void powerManagerSystemHasPoweredOn(HVPowerManager&) {}
    virtual std::optional<bool> powerManagerSystemWillRestart(HVPowerManager&) { return std::nullopt; }
};

// Event codes of sendEventToLoginWindow.
inline constexpr uint32_t kHVLogOutEvent = 0x6c6f676f;      // 'logo'
inline constexpr uint32_t kHVRestartEvent = 0x72727374;     // 'rrst'
inline constexpr uint32_t kHVShutDownEvent = 0x7273646e;    // 'rsdn'
inline constexpr uint32_t kHVSleepEvent = 0x736c6570;       // 'slep'

class HVPowerManager : public std::enable_shared_from_this<HVPowerManager> {
public:
    static std::shared_ptr<HVPowerManager> powerManager() { return std::make_shared<HVPowerManager>(); }
    // busAddress: a D-Bus address in place of the system bus (tests).
    explicit HVPowerManager(std::string busAddress = {}) : busAddress_(std::move(busAddress)) {}
    ~HVPowerManager();
    HVPowerManager(const HVPowerManager&) = delete;
    HVPowerManager& operator=(const HVPowerManager&) = delete;

    // Registers once; raises "UnableToRegisterForPowerNotifications" when
    // logind cannot be reached. Events go through the main-thread queue.
    void scheduleInRunLoop();
    void unschedule();
    HVPowerManagerDelegate* delegate() const { return delegate_; }
    void setDelegate(HVPowerManagerDelegate* d) { delegate_ = d; }

    // Asks the delegate (an exception from it is logged and ignored) and
    // answers whether the change is allowed.
    bool powerEvent(HVPowerMessage message, intptr_t argument = 0);

    bool sendEventToLoginWindow(uint32_t code);
    bool logOutUser() { return sendEventToLoginWindow(kHVLogOutEvent); }
    bool restartSystem() { return sendEventToLoginWindow(kHVRestartEvent); }
    bool shutdownSystem() { return sendEventToLoginWindow(kHVShutDownEvent); }
    bool sleepSystem() { return sendEventToLoginWindow(kHVSleepEvent); }

private:
    struct Bus;
    int openBus(void** bus) const;
    int inhibit(void* bus, const char* what, const char* mode);
    void takeLocks();
    void watch();
    void onSignal(bool sleep, bool starting);

    std::string busAddress_;
    HVPowerManagerDelegate* delegate_ = nullptr;
    std::recursive_mutex lock_;  // the delegate may call back in
    void* bus_ = nullptr;      // sd_bus of the watch thread alone
    void* callBus_ = nullptr;  // sd_bus of the requests for locks (an sd_bus serves one thread)
    int sleepLock_ = -1, shutdownLock_ = -1;
    std::thread watcher_;
    std::atomic<bool> stop_{false};
    int wakeFds_[2] = {-1, -1};
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
