// Disk events: disks and partitions appearing, disappearing and changing,
// found by rescanning the registry whenever the udev monitor (or, without a
// udev daemon, the kernel's uevents) or the mount table signals a change, and
// every `rescanIntervalMs` when no udev daemon runs. Each rescan is diffed
// against the last one; a name whose device number or diskseq changed is a
// disappearance and a new appearance. The periodic rescan reuses the probe of
// every device that nothing was written to and opens no optical or sleeping
// drive (HVProbe::Idle); a device an event names is probed afresh.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Value.h"
#include "platform/diskarbitration/DiskRegistry.h"

struct HVDiskEvent {
    enum class Kind { Appeared, Disappeared, Changed };
    Kind kind = Kind::Appeared;
    HVBlockNode node;
    Value description;
    std::vector<std::string> changedKeys;  // Changed only, sorted
};

class HVDiskEvents {
public:
    using Sink = std::function<void(const std::vector<HVDiskEvent>&)>;

    explicit HVDiskEvents(std::shared_ptr<HVDiskRegistry> registry);
    ~HVDiskEvents();

    // Takes the first snapshot; the sink then hears of every change, from the
    // monitor thread (or from rescan()'s caller), with the lock held.
    void start(Sink sink, int rescanIntervalMs = 500);
    void stop();

    // Rescans at once and reports the differences. Devices are probed as
    // `probe` says, those named in `fresh` (kernel names) afresh.
    void rescan(HVProbe probe = HVProbe::Cached, const std::set<std::string>& fresh = {});

    // Runs fn with the current snapshot as Appeared events (disks, each
    // followed by its partitions), under the lock that orders reports.
    void withSnapshot(const std::function<void(const std::vector<HVDiskEvent>&)>& fn);

    // Whether a udev daemon runs (it keeps /run/udev/control).
    static bool udevDaemonRunning();

    // The differences between two snapshots (exposed for tests).
    struct Record {
        HVBlockNode node;
        Value description;
    };
    static std::vector<HVDiskEvent> diff(const std::vector<Record>& before, const std::vector<Record>& after);

private:
    std::vector<Record> scan(HVProbe probe, const std::set<std::string>& fresh);
    void run(int intervalMs);

    std::shared_ptr<HVDiskRegistry> registry_;
    std::recursive_mutex lock_;
    std::vector<Record> known_;
    Sink sink_;
    std::thread thread_;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
};
