#include "disk/HVDiskArbitration.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/HVMainThread.h"
#include "base/HVNotificationCenter.h"
#include "disk/HVDisk.h"
#include "platform/diskarbitration/DAStatus.h"
#include "platform/diskarbitration/DeviceNames.h"
#include "platform/diskarbitration/DiskDescriptionKeys.h"

namespace {
std::mutex gLogLock;
std::function<void(const std::string&)> gLogSink;

HVDiskRef refFor(const HVBlockNode& n, const Value& description) {
    HVDiskRef r;
    r.name = n.name;
    r.parentName = n.parentName;
    r.devno = n.devno;
    r.isPartition = n.isPartition;
    const Value* seq = description.get(HVDiskKey::MediaDiskSeq);
    if (seq && seq->isString()) r.diskSeq = seq->string();
    return r;
}
}  // namespace

void HVDiskArbitration::setLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard g(gLogLock);
    gLogSink = std::move(sink);
}

void HVDiskArbitration::log(const std::string& line) {
    std::lock_guard g(gLogLock);
    if (gLogSink)
        gLogSink(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

std::shared_ptr<HVDiskArbitration> HVDiskArbitration::create() { return create(Options()); }

std::shared_ptr<HVDiskArbitration> HVDiskArbitration::create(Options options) {
    return std::make_shared<HVDiskArbitration>(std::move(options));
}

HVDiskArbitration::HVDiskArbitration(Options options)
    : options_(std::move(options)),
      actions_(options_.actions) {
    if (!options_.openDevice)
        options_.openDevice = [](const std::string& node, int flags) { return ::open(node.c_str(), flags); };
    std::error_code ec;
    if (!std::filesystem::is_directory(options_.paths.sysfs + "/class/block", ec))
        throw HVException("diskArbitrationNotAvailable", "Unable to connect to Disk Arbitration");
    registry_ = std::make_shared<HVDiskRegistry>(options_.paths, options_.properties);
    events_ = std::make_unique<HVDiskEvents>(registry_);
    // The monitor reports through report(); `this` outlives it (stopped in
    // the destructor), and reports reach the main thread through a weak
    // reference.
    events_->start([this](const std::vector<HVDiskEvent>& ev) { report(ev, generation_.load()); },
                   options_.rescanIntervalMs);
}

HVDiskArbitration::~HVDiskArbitration() {
    // Requests use the actions and the registry: they end first.
    requestThreads_.stop();
    events_->stop();
    std::lock_guard g(claimLock_);
    for (auto& [name, fd] : claims_) close(fd);
}

HVRunLoop HVDiskArbitration::mainRunLoop() {
    static const char main = 0;
    return &main;
}

void HVDiskArbitration::setApproval(bool needed) {
    if (!needed && approvalSession_) {
        std::erase_if(scheduled_, [](const Schedule& s) { return s.approval; });
        approvalSession_ = false;
    } else if (needed && !approvalSession_) {
        approvalSession_ = true;
        std::vector<Schedule> add;
        for (auto& s : scheduled_)
            if (!s.approval) add.push_back({s.runLoop, s.mode, true});
        scheduled_.insert(scheduled_.end(), add.begin(), add.end());
    }
}

void HVDiskArbitration::setDelegate(HVDiskArbitrationDelegate* d) {
    auto responds = [d](HVDAMessage m) { return d && d->respondsTo(m); };
    bool approval =
        responds(HVDAMessage::ShouldMount) || responds(HVDAMessage::ShouldUnmount) || responds(HVDAMessage::ShouldEject);
    if (!approval) setApproval(false);
    delegate_ = d;
    if (approval) setApproval(true);
    // Registering the appeared callback reports every disk present, after
    // this call returns.
    appearedRegistered_ = responds(HVDAMessage::DiskAppeared);
    burstPending_ = appearedRegistered_;
    maybeFirstBurst();
}

void HVDiskArbitration::scheduleInRunLoop(HVRunLoop runLoop, const std::string& mode) {
    scheduled_.push_back({runLoop, mode, false});
    if (approvalSession_) scheduled_.push_back({runLoop, mode, true});
    maybeFirstBurst();
}

void HVDiskArbitration::unscheduleFromRunLoop(HVRunLoop runLoop, const std::string& mode) {
    std::erase_if(scheduled_, [&](const Schedule& s) { return s.runLoop == runLoop && s.mode == mode; });
    bool any = false;
    for (auto& s : scheduled_) any |= !s.approval;
    if (!any) delivering_ = false;
}

void HVDiskArbitration::maybeFirstBurst() {
    bool scheduled = false;
    for (auto& s : scheduled_) scheduled |= !s.approval;
    if (!scheduled) return;
    events_->withSnapshot([&](const std::vector<HVDiskEvent>& snapshot) {
        delivering_ = true;
        if (!burstPending_) return;
        burstPending_ = false;
        // Reports queued before this burst belong to an older registration.
        uint64_t gen = ++generation_;
        report(snapshot, gen);
    });
}

void HVDiskArbitration::report(const std::vector<HVDiskEvent>& events, uint64_t generation) {
    if (!delivering_) return;
    // One rescan's reports arrive together, in order.
    std::weak_ptr<HVDiskArbitration> weak = weak_from_this();
    HVMainThread::perform([weak, events, generation] {
        for (auto& e : events)
            if (auto self = weak.lock()) self->deliver(e, generation);
    });
}

std::shared_ptr<HVDisk> HVDiskArbitration::diskForNode(const HVBlockNode& node, std::optional<Value> description) {
    Value d = description ? *description : Value();
    if (!description) {
        auto table = registry_->mountTable();
        d = registry_->describe(node, table ? &*table : nullptr);
    }
    return HVDisk::diskFromRef(refFor(node, d), shared_from_this(), d);
}

void HVDiskArbitration::deliver(const HVDiskEvent& e, uint64_t generation) {
    bool current = generation == generation_.load();
    auto* d = delegate_;
    auto disk = diskForNode(e.node, e.description);
    switch (e.kind) {
        case HVDiskEvent::Kind::Appeared:
            if (current && d && d->respondsTo(HVDAMessage::DiskAppeared)) d->diskAppeared(this, disk);
            break;
        case HVDiskEvent::Kind::Changed:
            if (current && d && d->respondsTo(HVDAMessage::PropertiesChanged)) d->propertiesChanged(this, disk, e.changedKeys);
            break;
        case HVDiskEvent::Kind::Disappeared:
            if (current && d && d->respondsTo(HVDAMessage::DiskDisappeared)) d->diskDisappeared(this, disk);
            HVNotificationCenter::defaultCenter().post(HVDiskDisappeared, disk.get(),
                                                       ValueDict{{HVDiskKey::MediaBSDName, e.node.name}});
            break;
    }
}

std::shared_ptr<HVDisk> HVDiskArbitration::diskFromBSDNameInUTF8String(const char* name) {
    if (!name) return nullptr;
    std::string k = hv_kernel_name_for_node(name);
    if (k.empty()) return nullptr;
    auto node = registry_->device(k);
    if (!node) return nullptr;
    return diskForNode(*node, std::nullopt);
}

std::shared_ptr<HVDisk> HVDiskArbitration::diskFromBSDName(const std::string& name) {
    auto disk = diskFromBSDNameInUTF8String(name.c_str());
    if (!disk) log(hv::format("Could not get disk reference for %@", name));
    return disk;
}

std::shared_ptr<HVDisk> HVDiskArbitration::diskFromIOMedia(const std::string& sysfsPath) {
    std::error_code ec;
    std::string name = std::filesystem::path(sysfsPath).filename().string();
    auto node = registry_->device(name);
    if (!node) return nullptr;
    auto a = std::filesystem::canonical(sysfsPath, ec);
    if (ec || a.string() != node->syspath) return nullptr;
    return diskForNode(*node, std::nullopt);
}

std::string HVDiskArbitration::stringForErrorCode(uint32_t code) {
    switch (code) {
        case 0: return "Success";
        case 0xF8DA0001: return "General error";
        case 0xF8DA0002: return "Device busy";
        case 0xF8DA0003: return "Bad argument";
        case 0xF8DA0004: return "Locked for exclusive access";
        case 0xF8DA0005: return "Out of resources";
        case 0xF8DA0006: return "Device not found";
        case 0xF8DA0007: return "Device not mounted";
        case 0xF8DA0008: return "Operation not permitted";
        case 0xF8DA0009: return "Privileged operation";
        case 0xF8DA000A: return "Device not ready";
        case 0xF8DA000B: return "Device write protected";
        case 0xF8DA000C: return "Unsupported operation";
        default: return hv::format("Unknown error (0x%08lx)", static_cast<unsigned long>(code));
    }
}

HVDiskActions::Target HVDiskArbitration::targetFor(HVDisk& disk) {
    return {disk.diskDeviceName(), disk.volumeKind(), disk.volumeName()};
}

void HVDiskArbitration::runRequest(
    std::shared_ptr<HVDisk> disk, std::function<HVDAResult()> work,
    std::function<void(HVDiskArbitrationDelegate*, std::shared_ptr<HVDisk>, const HVDAResult&)> done) {
    std::weak_ptr<HVDiskArbitration> weak = weak_from_this();
    requestThreads_.start([weak, disk, work = std::move(work), done = std::move(done)] {
        HVDAResult r = work();
        // Report what the request changed before its outcome. Should this
        // be the session's last owner, the session goes here, and this
        // thread touches nothing of it afterwards.
        if (auto self = weak.lock()) self->rescan();
        HVMainThread::perform([weak, disk, r, done] {
            auto self = weak.lock();
            if (!self) return;
            disk->flushCachedInformation();
            if (self->delegate_) done(self->delegate_, disk, r);
        });
    });
}

void HVDiskArbitration::mountDisk(const std::shared_ptr<HVDisk>& disk, const std::string& path, uint32_t options) {
    if (!disk) return;
    std::vector<HVDiskActions::Target> targets;
    if ((options & HVDAOption::Whole) && disk->mediaIsWhole()) {
        auto node = registry_->device(disk->mediaBSDName());
        if (node) {
            for (auto& p : registry_->tree().partitions(node->name)) {
                auto pd = diskFromBSDNameInUTF8String(p.c_str());
                if (pd && pd->volumeIsMountable()) targets.push_back(targetFor(*pd));
            }
        }
    }
    if (targets.empty()) targets.push_back(targetFor(*disk));
    HVDiskActions* actions = &actions_;
    runRequest(
        disk,
        [actions, targets, path, options] {
            HVDAResult last;
            for (auto& t : targets) {
                last = actions->mount(t, targets.size() == 1 ? path : std::string(), options);
                if (!last.ok()) return last;
            }
            return last;
        },
        [this](HVDiskArbitrationDelegate* d, std::shared_ptr<HVDisk> dk, const HVDAResult& r) {
            if (r.ok()) d->mountSucceeded(this, dk);
            else d->mountFailed(this, dk, r.status, r.reason);
        });
}

void HVDiskArbitration::unmountDisk(const std::shared_ptr<HVDisk>& disk, uint32_t options) {
    if (!disk) return;
    std::vector<HVDiskActions::Target> targets;
    if ((options & HVDAOption::Whole) && disk->mediaIsWhole()) {
        for (auto& p : registry_->tree().partitions(disk->mediaBSDName()))
            if (auto pd = diskFromBSDNameInUTF8String(p.c_str()); pd && !pd->volumePath().empty())
                targets.push_back(targetFor(*pd));
    }
    if (targets.empty()) targets.push_back(targetFor(*disk));
    HVDiskActions* actions = &actions_;
    runRequest(
        disk,
        [actions, targets, options] {
            for (auto& t : targets) {
                HVDAResult r = actions->unmount(t, options);
                // A volume that is not mounted is as the request wants it:
                // no failure, and the other volumes are still unmounted.
                if (r.status == HVDAStatus::NotMounted) continue;
                if (!r.ok()) return r;
            }
            return HVDAResult{};
        },
        [this](HVDiskArbitrationDelegate* d, std::shared_ptr<HVDisk> dk, const HVDAResult& r) {
            if (r.ok()) d->unmountSucceeded(this, dk);
            else d->unmountFailed(this, dk, r.status, r.reason);
        });
}

void HVDiskArbitration::ejectDisk(const std::shared_ptr<HVDisk>& disk, uint32_t options) {
    if (!disk) return;
    auto whole = disk->wholeDisk();
    if (!whole) whole = disk;
    std::vector<HVDiskActions::Target> members;
    for (auto& p : registry_->tree().partitions(whole->mediaBSDName()))
        if (auto pd = diskFromBSDNameInUTF8String(p.c_str())) members.push_back(targetFor(*pd));
    members.push_back(targetFor(*whole));
    HVDiskActions::Target target = targetFor(*whole);
    HVDiskActions* actions = &actions_;
    runRequest(
        disk, [actions, target, members, options] { return actions->eject(target, members, options); },
        [this](HVDiskArbitrationDelegate* d, std::shared_ptr<HVDisk> dk, const HVDAResult& r) {
            if (r.ok()) d->ejectSucceeded(this, dk);
            else d->ejectFailed(this, dk, r.status, r.reason);
        });
}

void HVDiskArbitration::renameDisk(const std::shared_ptr<HVDisk>& disk, const std::string& name, uint32_t options) {
    if (!disk) return;
    HVDiskActions::Target target = targetFor(*disk);
    HVDiskActions* actions = &actions_;
    runRequest(
        disk, [actions, target, name] { return actions->rename(target, name); },
        [this](HVDiskArbitrationDelegate* d, std::shared_ptr<HVDisk> dk, const HVDAResult& r) {
            if (r.ok()) d->renameSucceeded(this, dk);
            else d->renameFailed(this, dk, r.status, r.reason);
        });
}

void HVDiskArbitration::setExclusiveOpener(ExclusiveOpener opener) {
    std::lock_guard g(claimLock_);
    exclusiveOpener_ = std::move(opener);
}

int HVDiskArbitration::openExclusive(const std::string& node) {
    int fd = options_.openDevice(node, O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd >= 0) return fd;
    int err = errno;
    ExclusiveOpener opener;
    {
        std::lock_guard g(claimLock_);
        opener = exclusiveOpener_;
    }
    if ((err == EACCES || err == EPERM) && opener) {
        fd = opener(node);
        if (fd >= 0) return fd;
        // Busy, or gone: that is the answer; refused: read-only may do.
        if (errno != EACCES && errno != EPERM) return -1;
    }
    if (err == EACCES || err == EPERM || err == EROFS) {
        fd = options_.openDevice(node, O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EBUSY) err = EBUSY;
    }
    errno = err;
    return -1;
}

std::optional<int> HVDiskArbitration::claimError(const std::string& wholeDiskName) const {
    std::lock_guard g(claimLock_);
    auto it = claimErrors_.find(wholeDiskName);
    if (it == claimErrors_.end()) return std::nullopt;
    return it->second;
}

void HVDiskArbitration::claimDisk(const std::shared_ptr<HVDisk>& disk, uint32_t options) {
    if (!disk) return;
    auto whole = disk->wholeDisk();
    std::string name = whole ? whole->mediaBSDName() : std::string();
    std::string node = hv_device_node_for_name(name);
    {
        // A new claim: its outcome is not known yet.
        std::lock_guard g(claimLock_);
        claimErrors_.erase(name);
    }
    std::weak_ptr<HVDiskArbitration> weak = weak_from_this();
    runRequest(
        disk,
        [weak, name, node]() -> HVDAResult {
            HVDAResult r;
            auto self = weak.lock();
            if (!self || name.empty()) {
                r.status = HVDAStatus::NotFound;
                r.reason = "No whole disk to claim";
                return r;
            }
            auto failed = [&](uint32_t status, const std::string& reason, int err) {
                r.status = status;
                r.reason = reason;
                std::lock_guard g(self->claimLock_);
                self->claimErrors_[name] = err;
                return r;
            };
            {
                std::lock_guard g(self->claimLock_);
                if (self->claims_.count(name)) {
                    self->claimErrors_[name] = EBUSY;
                    r.status = HVDAStatus::ExclusiveAccess;
                    r.reason = node + " is already claimed";
                    return r;
                }
            }
            // The open may ask diskgrant: not under the lock.
            const int fd = self->openExclusive(node);
            if (fd < 0) {
                const int err = errno;
                return failed(err == EBUSY ? HVDAStatus::ExclusiveAccess : hv_da_status_for_errno(err),
                              node + ": " + strerror(err), err);
            }
            // udev's convention: a locked disk is not probed while we hold
            // it, by udev or by this program's own scans. A probe holds its
            // shared lock only while it reads: that is waited for, within
            // bounds; a disk locked for longer is claimed without the lock.
            for (int i = 0; i < 400 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard g(self->claimLock_);
            if (!self->claims_.emplace(name, fd).second) {
                close(fd);
                self->claimErrors_[name] = EBUSY;
                r.status = HVDAStatus::ExclusiveAccess;
                r.reason = node + " is already claimed";
            }
            return r;
        },
        [this](HVDiskArbitrationDelegate* d, std::shared_ptr<HVDisk> dk, const HVDAResult& r) {
            if (r.ok()) d->claimSucceeded(this, dk);
            else d->claimFailed(this, dk, r.status, r.reason);
        });
}

void HVDiskArbitration::releaseDisk(HVDisk& disk) {
    auto whole = disk.wholeDisk();
    std::string name = whole ? whole->mediaBSDName() : disk.mediaBSDName();
    std::lock_guard g(claimLock_);
    auto it = claims_.find(name);
    if (it == claims_.end()) return;
    close(it->second);
    claims_.erase(it);
}

int HVDiskArbitration::claimDescriptor(const std::string& wholeDiskName) const {
    std::lock_guard g(claimLock_);
    auto it = claims_.find(wholeDiskName);
    return it == claims_.end() ? -1 : it->second;
}
