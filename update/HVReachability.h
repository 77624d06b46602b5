// Whether the feed's host can be reached, and the connection tool the
// updater may offer. The updater sees only this interface; tests give it a
// fake that reports any flags and drives a connection.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Reachability flags (the values of the system-configuration flags they
// stand in for).
enum : uint32_t {
    kHVReachable = 1u << 1,
    kHVConnectionRequired = 1u << 2,
    kHVConnectionAutomatic = 1u << 3,
    kHVInterventionRequired = 1u << 4,
};

class HVReachability {
public:
    enum class ConnectionStatus { Connecting, Connected, Disconnecting, Disconnected, Invalid };
    using FlagsCallback = std::function<void(uint32_t flags)>;
    using StatusCallback = std::function<void(ConnectionStatus)>;

    virtual ~HVReachability() = default;
    // The flags now (a synchronous query).
    virtual uint32_t flags() = 0;
    // Change notices arrive on the main thread with the new flags.
    virtual void setCallback(FlagsCallback callback) = 0;

    // Starts the connection that reaching the host needs; false when none
    // can be started. Status changes arrive on the main thread.
    virtual bool startConnection(StatusCallback status) { return false; }
    virtual void releaseConnection() {}

    // The system's tool for setting up a connection, when there is one.
    virtual bool canOpenConnectionSettings() const { return false; }
    virtual void openConnectionSettings() {}
};

// Reachability from QNetworkInformation: online is reachable, disconnected
// is not; local-network-only and site-local count as not reachable; without
// a backend, or while the state is unknown, the host counts as reachable so
// that automatic checks still run. No connection is ever required (there is
// no dial-up service to start); "nm-connection-editor" is the settings tool
// when installed.
class HVNetworkInformationReachability : public QObject, public HVReachability {
    Q_OBJECT
public:
    HVNetworkInformationReachability();
    uint32_t flags() override;
    void setCallback(FlagsCallback callback) override { callback_ = std::move(callback); }
    bool canOpenConnectionSettings() const override;
    void openConnectionSettings() override;

private:
    FlagsCallback callback_;
};

// Makes the reachability of one host; none when the host is unusable.
using HVReachabilityFactory = std::function<std::unique_ptr<HVReachability>(const std::string& host)>;
HVReachabilityFactory hv_default_reachability_factory();
