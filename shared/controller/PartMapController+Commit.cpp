// PartMapController: committing the queue.
//
// Decisions the design leaves open, as built here: the commit runs on a
// snapshot of the queue; after an operation fails, no later operation of the
// same disk runs (they were planned on its success), while other disks go
// on; after the commit (success, failure or abort) the queue and its undo
// history are emptied and every map is dropped, so the disks are read anew.
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <set>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/HVUncaughtExceptionHandler.h"
#include "base/HVMainThread.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskArbitration.h"
#include "libfsutils/hv_fd.h"
#include "platform/diskarbitration/DeviceNames.h"
#include "platform/diskarbitration/KernelPartitionSync.h"
#include "shared/controller/PartMapController.h"
#include "shared/gpt/GPTPartitionObj.h"
#include "shared/model/PartitionMapDetector.h"
#include "shared/model/QVLog.h"

namespace {

// What tells two reads of a disk apart: the scheme, the usable range, the
// repair state, and every partition with its place, type and name (and a
// GUID partition's unique GUID).
std::vector<std::string> zonesOf(const PartitionMap& m) {
    std::vector<std::string> out;
    for (const auto& z : m.partitions()) {
        if (z->isTemporary() || z->isFree()) continue;
        std::string line = hv::format(HVLocalized("a partition of type \"%@\" at block %@ (%@ blocks)"), z->type(),
                                      std::to_string(z->base()), std::to_string(z->size()));
        if (!z->name().empty()) line += " named \"" + z->name() + "\"";
        if (auto g = std::dynamic_pointer_cast<GPTPartitionObj>(z)) {
            if (g->uuid()) line += " with GUID " + g->uuid()->description();
            if (const auto& a = g->partitionAttributes()) {
                char bits[17];
                for (int k = 0; k < 8; k++) std::snprintf(bits + 2 * k, 3, "%02x", (*a)[7 - k]);
                line += hv::format(HVLocalized(", attributes %@"), std::string(bits));
            }
            if (g->visibleInWindows())
                line += hv::format(HVLocalized(", in the MBR as type 0x%@%@"),
                                   hv::format("%02x", unsigned(g->mbrType())),
                                   std::string(g->isActive() ? HVLocalized(", active") : std::string()));
        }
        out.push_back(line);
    }
    return out;
}

// The first difference between the map as read and the disk now, or none.
std::optional<std::string> mapDifference(const PartMapValue& was, const PartMapValue& now) {
    if (now.isNone()) return HVLocalized("its partition map can no longer be read");
    if (was.isMap() != now.isMap()) return HVLocalized("its partition map was replaced");
    if (!was.isMap()) return std::nullopt;
    const PartitionMap& a = *was.map;
    const PartitionMap& b = *now.map;
    if (&a.mapClass() != &b.mapClass()) return HVLocalized("its partition map was replaced by another scheme");
    if (a.blockZeroDigest() != b.blockZeroDigest()) return HVLocalized("its first block changed");
    if (a.repairState() != b.repairState()) return HVLocalized("its repair state changed");
    if (a.usableStart() != b.usableStart() || a.usableEnd() != b.usableEnd())
        return HVLocalized("its usable range changed");
    const std::vector<std::string> x = zonesOf(a), y = zonesOf(b);
    for (const auto& line : y)
        if (std::find(x.begin(), x.end(), line) == x.end()) return hv::format(HVLocalized("it now has %@"), line);
    for (const auto& line : x)
        if (std::find(y.begin(), y.end(), line) == y.end()) return hv::format(HVLocalized("it no longer has %@"), line);
    return std::nullopt;
}

}  // namespace

bool PartMapController::diskStillAsRead(const PartitionMapDeviceRef& disk, HVError* error) {
    PartMapValue was;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        was = origPartitionMapForDevice(disk);
    }
    if (was.isNone()) return true;  // never read: nothing was planned on it
    // Read through the cache the operations will write through.
    DiskCache* cache = diskCacheForDevice(disk);
    if (!cache) {
        if (error && failureError_) *error = *failureError_;
        return false;
    }
    errno = 0;
    PartitionMapReadResult r = PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(cache, disk);
    const PartMapValue now = r.isMap()    ? PartMapValue::of(r.map)
                             : r.isNull() ? PartMapValue::nullMarker()
                                          : PartMapValue::none();
    const std::optional<std::string> why = mapDifference(was, now);
    if (!why) return true;
    return hv_set_error(error, kPartMapControllerErrorDomain, 1,
                        hv::format(HVLocalized("The disk \"%@\" changed since its partition map was read (%@). "
                                               "Nothing was written: read the disk again and queue the changes "
                                               "anew."),
                                   disk->rawDiskDeviceName(), *why));
}

void PartMapController::addCommitWarning(const std::string& text) {
    std::lock_guard<std::mutex> g(commitWarningsLock_);
    commitWarnings_.push_back(text);
}

std::vector<std::string> PartMapController::commitWarnings() {
    std::lock_guard<std::mutex> g(commitWarningsLock_);
    return commitWarnings_;
}

bool PartMapController::isCommitThread() const {
    const std::thread::id id = commitThreadID_.load();
    return id != std::thread::id() && id == std::this_thread::get_id();
}

bool PartMapController::prepareDisksForOperation(PartOperation& op, HVError* error) {
    if (!session_) return true;
    auto busy = [error](const std::string& device) {
        return hv_set_error(error, kPartMapControllerErrorDomain, 1,
                            hv::format(HVLocalized("Unable to get access to device \"%@\" because it is in use by "
                                                   "something else. Please quit all other applications and try "
                                                   "again."),
                                       device));
    };
    std::vector<std::shared_ptr<HVDisk>> volumes, disks;
    op.getVolumesToUnmount(&volumes, &disks, session_.get());
    for (auto& v : volumes) session_->unmountDisk(v, 0);
    for (auto& d : disks) {
        auto whole = d->wholeDisk();
        const std::string name = whole ? whole->mediaBSDName() : d->mediaBSDName();
        if (session_->claimDescriptor(name) >= 0) continue;
        // A disk with a mounted or claimed partition is busy: say so at once
        // rather than wait for a claim that cannot succeed. The probe opens
        // as the claim does (through diskgrant when the user may not).
        const std::string node = hv_device_node_for_name(name);
        const int probe = session_->openExclusive(node);
        if (probe < 0 && errno == EBUSY) return busy(d->rawDiskDeviceName());
        if (probe >= 0) ::close(probe);
        session_->claimDisk(d, 0);
        // Until the claim holds or has failed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (session_->claimDescriptor(name) < 0 && !session_->claimError(name) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (session_->claimDescriptor(name) >= 0) continue;
        const std::optional<int> err = session_->claimError(name);
        if (!err || *err == EBUSY) return busy(d->rawDiskDeviceName());
        return hv_set_error(error, kPartMapControllerErrorDomain, 1,
                            hv::format(HVLocalized("Unable to get access to device \"%@\" (reason: %s)"),
                                       d->rawDiskDeviceName(), std::strerror(*err)));
    }
    return true;
}

bool PartMapController::finishDiskOperation(PartDiskOperation& op, HVError* error) {
    auto it = cachesCache_.find(op.device()->identity());
    if (it == cachesCache_.end()) return true;  // the operation wrote nothing through the cache
    DiskCache& cache = *it->second.cache;
    const std::string node = op.device()->rawDiskDeviceName();
    if (!cache.flush())
        return hv_set_error(error, kPartMapControllerErrorDomain, 1,
                            hv::format(HVLocalized("Unable to write to device \"%@\" (reason: %s)"), node,
                                       std::strerror(errno ? errno : EIO)));
    hv_fd* fd = cache.fileDescriptor();
    if (!fd || fd->kind != HV_FD_BLOCK_DEVICE) return true;  // a disk image: no kernel table

    // Tell the kernel the layout the disk now holds. The disk is written by
    // now: a kernel that keeps its old table is a warning, not a failure.
    PartMapValue map = partitionMapForDevice(op.device(), false);
    std::optional<std::vector<PartitionMapKernelEntry>> layout;
    if (map.isMap()) layout = map.map->kernelPartitions();
    if (!layout) {
        if (ioctl(hv_fd_fileno(fd), BLKRRPART) != 0)
            addCommitWarning(hv::format(HVLocalized("The disk \"%@\" was written, but the kernel could not re-read "
                                                    "its partition table (reason: %s): do not use its partitions "
                                                    "until it has been re-read."),
                                        node, std::strerror(errno)));
        return true;
    }
    std::vector<HVKernelPartition> expected;
    for (auto& e : *layout) expected.push_back({e.number, e.start, e.size});
    HVError syncError;
    if (!hv_sync_kernel_partition_table(node, expected, HVSysfsTree(), &syncError))
        addCommitWarning(hv::format(HVLocalized("The disk \"%@\" was written, but the kernel did not take its new "
                                                "partition table: %@"),
                                    node, syncError.localizedDescription));
    return true;
}

void PartMapController::endBackgroundJobsBeforeCommit() {
    // An analysis still reading a disk would read it half written, and what
    // it finds is dropped with the maps at the commit's end: the running and
    // queued ones are cancelled, and the first write waits until the last of
    // them has returned.
    jobLock_.lock();
    nextValidJobID_ = nextJobID_;
    jobLock_.unlock();
    jobLock_.lockWhenCondition(0, [] { return false; });
    jobLock_.unlock();
}

bool PartMapController::commitAllOperations(PartOperationDelegate* delegate) {
    // Before the queue is taken under the lock: a status update that holds
    // the lock first finishes before it.
    commitInFlight_ = true;
    commitThreadID_ = std::this_thread::get_id();
    endBackgroundJobsBeforeCommit();
    clearAbortFlag();
    failureError_.reset();
    {
        std::lock_guard<std::mutex> g(commitWarningsLock_);
        commitWarnings_.clear();
    }
    std::vector<PartOperationRef> queue;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        queue = pendingOperations_;
        revertToOriginalPartitionMaps();
    }
    bool all = true;
    std::set<std::string> failedDisks, checkedDisks;
    std::optional<HVError> firstFailure;
    auto affectsFailedDisk = [&](const PartOperation& op) {
        for (auto& id : failedDisks) {
            std::lock_guard<std::recursive_mutex> g(lock_);
            auto m = maps_.find(id);
            if (m != maps_.end() && m->second.device && op.affectsDevice(*m->second.device)) return true;
        }
        return false;
    };
    for (auto& op : queue) {
        if (abort_) {
            all = false;
            break;
        }
        auto* disk = dynamic_cast<PartDiskOperation*>(op.get());
        if (disk ? failedDisks.count(disk->device()->identity()) > 0 : affectsFailedDisk(*op)) {
            all = false;
            qv_log(hv::format("Not committing %@: an earlier operation of its disk failed", op->description()));
            continue;
        }
        op->setDelegate(delegate);
        if (delegate) delegate->willCommitOperation(*op);
        HVError e;
        bool ok = prepareDisksForOperation(*op, &e);
        // Once the disk is claimed, before its first operation writes: the
        // queue was planned on the map as read, so the disk must still hold it.
        if (ok && disk && checkedDisks.insert(disk->device()->identity()).second)
            ok = diskStillAsRead(disk->device(), &e);
        // An operation of several disks (a clone) checks each of them.
        if (ok && !disk) {
            std::vector<PartitionMapDeviceRef> affected;
            {
                std::lock_guard<std::recursive_mutex> g(lock_);
                for (auto& [id, m] : maps_)
                    if (m.device && op->affectsDevice(*m.device)) affected.push_back(m.device);
            }
            for (auto& d : affected)
                if (ok && checkedDisks.insert(d->identity()).second) ok = diskStillAsRead(d, &e);
        }
        if (!ok) op->setFailureError(e);
        if (ok) {
            try {
                ok = op->commitWithController(*this);
            } catch (const std::exception& x) {
                op->setFailureReason(std::string(x.what()));
                ok = false;
            }
            if (ok && disk && !finishDiskOperation(*disk, &e)) {
                op->setFailureError(e);
                ok = false;
            }
        }
        op->setDelegate(nullptr);
        if (ok) continue;
        all = false;
        if (op->failureError() && op->failureError()->localizedDescription.empty()) op->setFailureReason(std::nullopt);
        if (!firstFailure) firstFailure = op->failureError() ? op->failureError() : failureError_;
        qv_log(hv::format("Operation %@ failed: %@", op->description(), op->failureReason()));
        if (disk) {
            failedDisks.insert(disk->device()->identity());
        } else {
            std::lock_guard<std::recursive_mutex> g(lock_);
            for (auto& [id, m] : maps_)
                if (m.device && op->affectsDevice(*m.device)) failedDisks.insert(id);
        }
    }
    if (!resetCachesCache()) {
        all = false;
        if (!firstFailure)
            firstFailure = HVError(kPartMapControllerErrorDomain, 1,
                                   HVLocalized("A disk could not be written completely."));
    }
    if (session_)
        for (auto& op : queue) {
            std::vector<std::shared_ptr<HVDisk>> volumes, disks;
            op->getVolumesToUnmount(&volumes, &disks, session_.get());
            for (auto& d : disks) session_->releaseDisk(*d);
        }
    if (firstFailure) failureError_ = firstFailure;
    commitThreadID_ = std::thread::id();
    std::weak_ptr<PartMapController> weak = weak_from_this();
    HVMainThread::perform([weak] {
        if (auto self = weak.lock()) self->afterCommit();
    });
    return all;
}

void PartMapController::afterCommit() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    commitInFlight_ = false;
    std::vector<PartitionMapDeviceRef> disks;
    for (auto& [id, m] : maps_) disks.push_back(m.device);
    pendingOperations_.clear();
    undoManager_->removeAllActions();
    if (undoManager_ != realUndoManager_.get()) realUndoManager_->removeAllActions();
    maps_.clear();
    for (auto& d : disks)
        if (d) flushAllCachedDetailsForDevice(d);
    tellPendingOperationsDidChange();
}

void PartMapController::commitInBackground(PartOperationDelegate* delegate, std::function<void(bool)> done) {
    waitForCommitThread();
    clearAbortFlag();
    commitInFlight_ = true;
    std::weak_ptr<PartMapController> weak = weak_from_this();
    commitThread_ = std::thread(hv_thread_body([this, weak, delegate, done] {
        const bool ok = commitAllOperations(delegate);
        HVMainThread::perform([weak, done, ok] {
            if (weak.lock() && done) done(ok);
        });
    }));
}

void PartMapController::waitForCommitThread() {
    if (commitThread_.joinable() && commitThread_.get_id() != std::this_thread::get_id()) commitThread_.join();
}
