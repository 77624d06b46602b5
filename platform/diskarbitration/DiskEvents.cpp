#include "platform/diskarbitration/DiskEvents.h"

#include <algorithm>
#include <set>

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/diskarbitration/DiskDescriptionKeys.h"
#include "platform/diskarbitration/UdevLock.h"

namespace {
std::string seqOf(const Value& d) {
    const Value* v = d.get(HVDiskKey::MediaDiskSeq);
    return v && v->isString() ? v->string() : std::string();
}
}  // namespace

HVDiskEvents::HVDiskEvents(std::shared_ptr<HVDiskRegistry> registry) : registry_(std::move(registry)) {}

HVDiskEvents::~HVDiskEvents() { stop(); }

bool HVDiskEvents::udevDaemonRunning() { return access("/run/udev/control", F_OK) == 0; }

std::vector<HVDiskEvents::Record> HVDiskEvents::scan(HVProbe probe, const std::set<std::string>& fresh) {
    std::vector<Record> out;
    auto table = registry_->mountTable();
    for (auto& n : registry_->devices()) {
        bool named = fresh.count(n.name) || (n.isPartition && fresh.count(n.parentName));
        out.push_back({n, registry_->describe(n, table ? &*table : nullptr, named ? HVProbe::Fresh : probe)});
    }
    return out;
}

std::vector<HVDiskEvent> HVDiskEvents::diff(const std::vector<Record>& before, const std::vector<Record>& after) {
    std::map<std::string, const Record*> old, now;
    for (auto& r : before) old[r.node.name] = &r;
    for (auto& r : after) now[r.node.name] = &r;
    auto same = [](const Record& a, const Record& b) {
        return a.node.devno == b.node.devno && seqOf(a.description) == seqOf(b.description) &&
               a.node.isPartition == b.node.isPartition;
    };
    std::vector<HVDiskEvent> gone, come, changed;
    // partitions go before their disks
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        auto n = now.find(it->node.name);
        if (n == now.end() || !same(*it, *n->second))
            gone.push_back({HVDiskEvent::Kind::Disappeared, it->node, it->description, {}});
    }
    for (auto& r : after) {
        auto o = old.find(r.node.name);
        if (o == old.end() || !same(*o->second, r)) {
            come.push_back({HVDiskEvent::Kind::Appeared, r.node, r.description, {}});
            continue;
        }
        const ValueDict* a = o->second->description.dictIf();
        const ValueDict* b = r.description.dictIf();
        std::set<std::string> keys;
        if (a && b) {
            for (auto& [k, v] : *a) {
                auto f = b->find(k);
                if (f == b->end() || !(f->second == v)) keys.insert(k);
            }
            for (auto& [k, v] : *b)
                if (!a->count(k)) keys.insert(k);
        }
        if (!keys.empty())
            changed.push_back({HVDiskEvent::Kind::Changed, r.node, r.description, {keys.begin(), keys.end()}});
    }
    std::vector<HVDiskEvent> out = std::move(gone);
    out.insert(out.end(), come.begin(), come.end());
    out.insert(out.end(), changed.begin(), changed.end());
    return out;
}

void HVDiskEvents::start(Sink sink, int rescanIntervalMs) {
    stop();
    std::lock_guard g(lock_);
    sink_ = std::move(sink);
    known_ = scan(HVProbe::Cached, {});
    stopping_ = false;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this, rescanIntervalMs] { run(rescanIntervalMs); });
}

void HVDiskEvents::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) < 0) {
        }
        thread_.join();
    }
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
    std::lock_guard g(lock_);
    sink_ = nullptr;
}

void HVDiskEvents::rescan(HVProbe probe, const std::set<std::string>& fresh) {
    std::lock_guard g(lock_);
    auto now = scan(probe, fresh);
    auto events = diff(known_, now);
    known_ = std::move(now);
    if (!events.empty() && sink_) sink_(events);
}

void HVDiskEvents::withSnapshot(const std::function<void(const std::vector<HVDiskEvent>&)>& fn) {
    std::lock_guard g(lock_);
    std::vector<HVDiskEvent> out;
    for (auto& r : known_) out.push_back({HVDiskEvent::Kind::Appeared, r.node, r.description, {}});
    fn(out);
}

void HVDiskEvents::run(int intervalMs) {
    std::unique_lock ul(hv_udev_lock());
    udev* u = udev_new();
    udev_monitor* mon = nullptr;
    bool daemon = udevDaemonRunning();
    if (u && registry_->paths().sysfs == "/sys") {
        mon = udev_monitor_new_from_netlink(u, daemon ? "udev" : "kernel");
        if (mon && (udev_monitor_filter_add_match_subsystem_devtype(mon, "block", nullptr) < 0 ||
                    udev_monitor_enable_receiving(mon) < 0)) {
            udev_monitor_unref(mon);
            mon = nullptr;
        }
    }
    int monFd = mon ? udev_monitor_get_fd(mon) : -1;
    ul.unlock();
    int mountFd = -1;
    if (registry_->paths().mountinfo.compare(0, 6, "/proc/") == 0)
        mountFd = open(registry_->paths().mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
    // Without a udev daemon nothing tells of media changes, so rescan often;
    // with one, a slow rescan only guards against lost events.
    int timeout = daemon && mon ? 10000 : intervalMs;
    while (!stopping_) {
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {wakeFd_, POLLIN, 0};
        int monIdx = -1;
        if (mon) {
            monIdx = static_cast<int>(n);
            fds[n++] = {monFd, POLLIN, 0};
        }
        if (mountFd >= 0) fds[n++] = {mountFd, POLLPRI, 0};
        int rc = poll(fds, n, timeout);
        if (stopping_) break;
        if (rc < 0) continue;
        // The devices the kernel (or udev) named changed: those are probed
        // afresh; the others keep their probes while nothing touched them.
        std::set<std::string> named;
        if (monIdx >= 0 && (fds[monIdx].revents & POLLIN)) {
            std::lock_guard g(hv_udev_lock());
            while (udev_device* d = udev_monitor_receive_device(mon)) {
                if (const char* n = udev_device_get_sysname(d)) named.insert(n);
                udev_device_unref(d);
            }
        }
        // The mount-table event needs no read: the poll itself re-arms it.
        rescan(HVProbe::Idle, named);
    }
    if (mountFd >= 0) close(mountFd);
    std::lock_guard g(hv_udev_lock());
    if (mon) udev_monitor_unref(mon);
    if (u) udev_unref(u);
}
