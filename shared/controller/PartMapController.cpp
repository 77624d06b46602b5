// PartMapController: maps, the queue and its undo history, queue requests,
// recomputation.
#include "shared/controller/PartMapController.h"

#include <cerrno>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/HVMainThread.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskArbitration.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/model/PartitionMapDetector.h"
#include "shared/model/QVLog.h"
#include "shared/model/QVLog.h"

namespace {

[[noreturn]] void oops() { throw HVException("NSInternalInconsistencyException", "Oops!"); }

// Every edit one request makes is one undo step (inside an undo or redo the
// edits already join the step being recorded).
class RequestUndoGroup {
public:
    explicit RequestUndoGroup(HVUndoManager* u) : m_(u && !u->isUndoing() && !u->isRedoing() ? u : nullptr) {
        if (m_) m_->beginUndoGrouping();
    }
    ~RequestUndoGroup() {
        if (m_) m_->endUndoGrouping();
    }
    RequestUndoGroup(const RequestUndoGroup&) = delete;
    RequestUndoGroup& operator=(const RequestUndoGroup&) = delete;

private:
    HVUndoManager* m_;
};

}  // namespace

namespace {
std::atomic<bool> gSharedMade{false};
}  // namespace

PartMapController& PartMapController::sharedController() {
    static std::shared_ptr<PartMapController> shared = (gSharedMade = true, make());
    return *shared;
}

void PartMapController::shutDownAtQuit() {
    if (gSharedMade) sharedController().shutDown();
    HVMainThread::shutDown();
}

std::shared_ptr<PartMapController> PartMapController::make() { return std::make_shared<PartMapController>(); }

PartMapController::PartMapController() : realUndoManager_(std::make_unique<HVUndoManager>()) {
    undoManager_ = realUndoManager_.get();
    auto& center = HVNotificationCenter::defaultCenter();
    auto onUndoOrRedo = [this](const HVNotification&) {
        const size_t before = pendingOperations_.size();
        undoManager_->disableUndoRegistration();
        recomputeAllPartitionMaps();
        undoManager_->enableUndoRegistration();
        if (pendingOperations_.size() != before) {
            qv_log("Operation removed after undo/redo!");
            undoManager_->removeAllActions();
        }
    };
    undoObserver_ = HVObserverRegistration(
        center, center.addObserver(HVUndoManagerDidUndoChangeNotification, realUndoManager_.get(), onUndoOrRedo));
    redoObserver_ = HVObserverRegistration(
        center, center.addObserver(HVUndoManagerDidRedoChangeNotification, realUndoManager_.get(), onUndoOrRedo));
    diskObserver_ = HVObserverRegistration(
        center, center.addObserver(HVDiskDisappeared, nullptr, [this](const HVNotification& n) {
            if (n.object) diskDisappeared(static_cast<const HVDisk*>(n.object)->rawDiskDeviceName());
        }));
}

PartMapController::~PartMapController() {
    shutDown();
    // Jobs that never ran let go of what they own, and the disk caches
    // close, while the descriptors under them are still open.
    jobs_.clear();
    runningJob_.reset();
    resetCachesCache();
    std::lock_guard<std::mutex> g(tablesLock_);
    holdersByHandle_.clear();
    readOnlyHolders_.clear();
    writableHolders_.clear();
}

// ---- delegate ----

void PartMapController::tellDelegate(std::function<void(PartMapControllerDelegate&)> message) {
    if (HVMainThread::isMainThread()) {
        if (delegate_) message(*delegate_);
        return;
    }
    std::weak_ptr<PartMapController> weak = weak_from_this();
    HVMainThread::perform([weak, message] {
        if (auto self = weak.lock())
            if (self->delegate_) message(*self->delegate_);
    });
}

void PartMapController::tellPendingOperationsDidChange() {
    tellDelegate([](PartMapControllerDelegate& d) { d.pendingOperationsDidChange(); });
}

void PartMapController::setDelegate(PartMapControllerDelegate* d) {
    PartMapControllerDelegate* old = delegate_;
    bool tellOld = false;
    jobLock_.lock();
    if (wasRunning_ && old && old != d) {
        tellOld = true;
        wasRunning_ = false;
    }
    jobLock_.unlock();
    delegate_ = d;
    if (tellOld) old->backgroundJobsFinished();
}

// ---- maps ----

PartMapController::DiskMaps* PartMapController::mapsFor(const PartitionMapDevice& disk) {
    auto it = maps_.find(disk.identity());
    return it == maps_.end() ? nullptr : &it->second;
}

std::string PartMapController::rootDiskWarning() {
    return HVLocalized(
        "You cannot make changes to the disk from which your system booted.\n\nTo make changes to this disk, you "
        "should either boot from an external drive, use Target Disk Mode with another Mac, or create a bootable "
        "CD/DVD.\n\nYou can create a bootable CD/DVD by running Halvorn Vellbrook, which should be available from "
        "your distributor.");
}

PartMapValue PartMapController::readPartitionMapForDevice(const PartitionMapDeviceRef& disk, bool allowInteraction) {
    if (!disk) return PartMapValue::none();
    if (disk->isRootDevice()) {
        auto w = warningsForDevice(disk);
        if (!w || w->empty()) addWarning(rootDiskWarning(), disk);
    }
    hv_fd* fd = fdForDevice(disk, false, allowInteraction);
    if (!fd) {
        setLastError(errno ? errno : EIO, *disk);
        return PartMapValue::none();
    }
    std::shared_ptr<DiskCache> cache = DiskCache::diskCacheWithFileDescriptor(fd);
    if (!cache) {
        setLastError(errno ? errno : EIO, *disk);
        releaseFD(fd);
        return PartMapValue::none();
    }
    errno = 0;
    PartitionMapReadResult r = PartitionMapReadResult::error();
    try {
        r = PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(cache.get(), disk);
    } catch (const std::exception& e) {
        qv_log(hv::format("The partition map of %@ could not be read: %@", disk->rawDiskDeviceName(),
                          std::string(e.what())));
        r = PartitionMapReadResult::error();
    }
    if (r.isError()) setLastError(errno ? errno : EIO, *disk);
    cache->close();
    cache.reset();
    releaseFD(fd);
    if (r.isMap()) return PartMapValue::of(r.map);
    if (r.isNull()) return PartMapValue::nullMarker();
    return PartMapValue::none();
}

void PartMapController::QVsetPartitionMap(const PartMapValue& map, const PartitionMapDeviceRef& disk) {
    DiskMaps& m = maps_[disk->identity()];
    m.device = disk;
    m.orig = map;
    m.current = map.deepCopy();
}

PartMapValue PartMapController::cachePartitionMapForDevice(const PartitionMapDeviceRef& disk, bool allowInteraction) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (DiskMaps* m = mapsFor(*disk); m && !m->current.isNone()) return m->current;
    PartMapValue read = readPartitionMapForDevice(disk, allowInteraction);
    if (read.isNone()) {
        flushPartitionMapsForDevice(disk, true);
        return read;
    }
    QVsetPartitionMap(read, disk);
    return mapsFor(*disk)->current;
}

PartMapValue PartMapController::partitionMapForDevice(const PartitionMapDeviceRef& disk, bool allowInteraction) {
    if (!disk) return PartMapValue::none();
    std::unique_lock<std::recursive_mutex> g(lock_, std::defer_lock);
    if (isCommitThread())
        g.lock();
    else if (!g.try_lock())
        return PartMapValue::none();
    if (DiskMaps* m = mapsFor(*disk); m && !m->current.isNone()) return m->current;
    if (isCommitThread()) {
        g.unlock();
        return readForCommitThread(disk, allowInteraction);
    }
    // A disk not held while a commit runs is not read: it may be half
    // written, and the queue replayed over it would be the commit's own.
    if (commitInFlight_) return PartMapValue::none();
    PartMapValue read = cachePartitionMapForDevice(disk, allowInteraction);
    if (read.isNone()) return read;
    if (!pendingOperations_.empty()) recomputePartitionMapForDevice(disk);
    DiskMaps* m = mapsFor(*disk);
    return m ? m->current : PartMapValue::none();
}

PartMapValue PartMapController::readForCommitThread(const PartitionMapDeviceRef& disk, bool allowInteraction) {
    for (;;) {
        jobLock_.lock();
        const uint32_t noted = nextJobID_;
        jobLock_.unlock();
        PartMapValue read = readPartitionMapForDevice(disk, allowInteraction);
        // Wait for the analyses the read may have scheduled.
        jobLock_.lockWhenCondition(0, [] { return false; });
        const bool changed = nextJobID_ != noted;
        jobLock_.unlock();
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (changed) continue;
        if (read.isNone()) return read;
        QVsetPartitionMap(read, disk);
        return mapsFor(*disk)->current;
    }
}

PartMapValue PartMapController::origPartitionMapForDevice(const PartitionMapDeviceRef& disk) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    DiskMaps* m = mapsFor(*disk);
    return m ? m->orig : PartMapValue::none();
}

void PartMapController::setPartitionMap(const PartMapValue& map, const PartitionMapDeviceRef& disk) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (map.isNone()) {
        flushPartitionMapsForDevice(disk, true);
        return;
    }
    DiskMaps* m = mapsFor(*disk);
    if (!m || m->orig.isNone()) {
        QVsetPartitionMap(map, disk);
        return;
    }
    m->current = map.deepCopy();
}

void PartMapController::setPartitionMapNoCopy(const PartMapValue& map, const PartitionMapDeviceRef& disk) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    DiskMaps* m = mapsFor(*disk);
    if (!m || m->orig.isNone()) oops();
    m->current = map;
}

void PartMapController::revertToOriginalPartitionMaps() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& [id, m] : maps_)
        if (!m.orig.isNone()) m.current = m.orig.deepCopy();
}

void PartMapController::flushPartitionMapsForDevice(const PartitionMapDeviceRef& disk, bool andDetails) {
    if (lock_.try_lock()) {
        maps_.erase(disk->identity());
        lock_.unlock();
    }
    if (andDetails) flushAllCachedDetailsForDevice(disk);
}

int PartMapController::lastErrorForDevice(const PartitionMapDevice& disk) {
    std::lock_guard<std::mutex> g(lastErrorsLock_);
    auto it = lastErrors_.find(disk.identity());
    return it == lastErrors_.end() ? 0 : it->second;
}

void PartMapController::setLastError(int error, const PartitionMapDevice& disk) {
    std::lock_guard<std::mutex> g(lastErrorsLock_);
    lastErrors_[disk.identity()] = error;
}

// ---- queue primitives ----

namespace {
[[noreturn]] void badIndex(const char* what, size_t i, size_t n) {
    throw HVException("NSRangeException", hv::format("%s: index %u beyond bounds %u", what, i, n));
}
}  // namespace

void PartMapController::addOp(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    pendingOperations_.push_back(std::move(op));
    const size_t index = pendingOperations_.size() - 1;
    undoManager_->registerUndo(this, [this, index] { removeOpAtIndex(index); });
    tellPendingOperationsDidChange();
}

void PartMapController::insertOp(PartOperationRef op, size_t index) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (index > pendingOperations_.size()) badIndex("insertOp", index, pendingOperations_.size());
    pendingOperations_.insert(pendingOperations_.begin() + static_cast<ptrdiff_t>(index), std::move(op));
    undoManager_->registerUndo(this, [this, index] { removeOpAtIndex(index); });
    tellPendingOperationsDidChange();
}

void PartMapController::removeOpAtIndex(size_t index) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (index >= pendingOperations_.size()) badIndex("removeOpAtIndex", index, pendingOperations_.size());
    PartOperationRef op = pendingOperations_[index];
    pendingOperations_.erase(pendingOperations_.begin() + static_cast<ptrdiff_t>(index));
    undoManager_->registerUndo(this, [this, op, index] { insertOp(op, index); });
    tellPendingOperationsDidChange();
}

void PartMapController::replaceOpAtIndex(size_t index, PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (index >= pendingOperations_.size()) badIndex("replaceOpAtIndex", index, pendingOperations_.size());
    PartOperationRef old = std::exchange(pendingOperations_[index], std::move(op));
    undoManager_->registerUndo(this, [this, old, index] { replaceOpAtIndex(index, old); });
    tellPendingOperationsDidChange();
}

void PartMapController::moveOp(size_t f, size_t t) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const size_t n = pendingOperations_.size();
    if (f >= n) badIndex("moveOp", f, n);
    if (t > n) badIndex("moveOp", t, n);
    PartOperationRef op = pendingOperations_[f];
    pendingOperations_.insert(pendingOperations_.begin() + static_cast<ptrdiff_t>(t), op);
    const size_t old = f <= t ? f : f + 1;
    pendingOperations_.erase(pendingOperations_.begin() + static_cast<ptrdiff_t>(old));
    const size_t f2 = f < t ? t - 1 : t;
    const size_t t2 = f <= t ? f : f + 1;
    undoManager_->registerUndo(this, [this, f2, t2] { moveOp(f2, t2); });
    tellPendingOperationsDidChange();
}

// ---- queue requests ----

bool PartMapController::addOperation(PartOperationRef op) {
    if (!op) return false;
    std::lock_guard<std::recursive_mutex> g(lock_);
    RequestUndoGroup step(undoManager_);
    failureError_.reset();
    // A new map replaces whatever the disk holds; everything else would end
    // in a write of the map as read.
    if (auto* d = dynamic_cast<PartDiskOperation*>(op.get());
        d && op->mergeKind() != PartOperationKind::MakeMap && refusesUnwritableMap(d->device()))
        return false;
    bool ok = false;
    switch (op->mergeKind()) {
        case PartOperationKind::Resize: ok = addResizeOperation(op); break;
        case PartOperationKind::Destroy: ok = addDestroyOperation(op); break;
        case PartOperationKind::Wrap: ok = addWrapOperation(op); break;
        case PartOperationKind::Unwrap: ok = addUnwrapOperation(op); break;
        case PartOperationKind::MakeCaseSens: ok = addMakeCaseSensOperation(op); break;
        case PartOperationKind::MakeCaseInsens: ok = addMakeCaseInsensOperation(op); break;
        case PartOperationKind::MakeMap: ok = addMakeMapOperation(op); break;
        case PartOperationKind::Rename: ok = addRenameOperation(op); break;
        case PartOperationKind::MapConvert: ok = addMapConvertOperation(op); break;
        case PartOperationKind::Format: ok = addFormatOperation(op); break;
        case PartOperationKind::SetProperty: ok = addSetPropertyOperation(op); break;
        case PartOperationKind::ChangeType: ok = addChangeTypeOperation(op); break;
        case PartOperationKind::Reorder: ok = addReorderOperation(op); break;
        case PartOperationKind::Other: ok = addSimpleOperation(op); break;
    }
    if (!ok)
        if (auto* d = dynamic_cast<PartDiskOperation*>(op.get())) recomputePartitionMapForDevice(d->device());
    return ok;
}

bool PartMapController::refusesUnwritableMap(const PartitionMapDeviceRef& disk) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!disk || cachePartitionMapForDevice(disk).isNone()) return false;
    DiskMaps* m = mapsFor(*disk);
    if (!m || !m->orig.isMap()) return false;
    std::optional<std::string> why = m->orig.map->writeRefusal();
    if (!why) return false;
    failureError_ = HVError(kPartMapControllerErrorDomain, 5,
                            hv::format(HVLocalized("The partition map of this disk cannot be written (%@), so no "
                                                   "change can be made to it."),
                                       *why));
    return true;
}

void PartMapController::cancelOperation(const PartOperation* op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    RequestUndoGroup step(undoManager_);
    for (size_t i = pendingOperations_.size(); i-- > 0;)
        if (i < pendingOperations_.size() && pendingOperations_[i].get() == op) cancelOperationAtIndex(i);
}

void PartMapController::cancelAllOperations() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    RequestUndoGroup step(undoManager_);
    while (!pendingOperations_.empty()) removeOpAtIndex(0);
    maps_.clear();
    cancelBackgroundJobs();
    jobLock_.lock();
    cachedDetails_.clear();
    jobLock_.unlock();
}

std::optional<std::vector<PartOperationRef>> PartMapController::operations() {
    std::unique_lock<std::recursive_mutex> g(lock_, std::try_to_lock);
    if (!g.owns_lock()) return std::nullopt;
    return pendingOperations_;
}

size_t PartMapController::numVisibleOperations() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    size_t n = 0;
    for (auto& op : pendingOperations_) n += op->shouldBeVisible() ? 1 : 0;
    return n;
}

bool PartMapController::operationIsFollowedByDestructiveOperation(const PartOperation& op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const auto* mine = dynamic_cast<const PartDiskOperation*>(&op);
    bool after = false;
    for (auto& q : pendingOperations_) {
        if (q.get() == &op) {
            after = true;
            continue;
        }
        if (!after || !mine) continue;
        const auto* d = dynamic_cast<const PartDiskOperation*>(q.get());
        if (d && hv_same_disk(d->device().get(), mine->device().get()) && d->partition() == mine->partition() &&
            d->isDestructive())
            return true;
    }
    return false;
}

int PartMapController::applyOperation(PartOperation& op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const int result = op.applyWithController(*this);
    // The commit writes a GUID map after each operation, and every write
    // settles its entry slots: so does the replay, and the maps shown are
    // numbered as the disk will be.
    if (auto* disk = dynamic_cast<PartDiskOperation*>(&op); result == 0 && disk && disk->device())
        if (DiskMaps* m = mapsFor(*disk->device()); m && m->current.isMap())
            if (auto* gpt = dynamic_cast<GPTPartitionMap*>(m->current.map.get()); gpt && gpt->repairState() == 0)
                gpt->assignEntrySlots();
    return result;
}

HVUndoManager* PartMapController::setUndoManager(HVUndoManager* manager) {
    return std::exchange(undoManager_, manager);
}

void PartMapController::undoGroup(HVUndoManager& manager) { manager.undoAll(); }

void PartMapController::diskDisappeared(const std::string& rawDeviceName) {
    std::unique_lock<std::recursive_mutex> g(lock_, std::try_to_lock);
    if (!g.owns_lock()) return;
    std::vector<PartitionMapDeviceRef> gone;
    for (auto& [id, m] : maps_)
        if (m.device && m.device->rawDiskDeviceName() == rawDeviceName) gone.push_back(m.device);
    for (auto& op : pendingOperations_)
        if (auto* d = dynamic_cast<PartDiskOperation*>(op.get()); d && d->device() &&
                                                                d->device()->rawDiskDeviceName() == rawDeviceName)
            gone.push_back(d->device());
    bool removed = false;
    for (auto& disk : gone) {
        flushPartitionMapsForDevice(disk, true);
        for (size_t i = pendingOperations_.size(); i-- > 0;) {
            if (!pendingOperations_[i]->affectsDevice(*disk)) continue;
            pendingOperations_.erase(pendingOperations_.begin() + static_cast<ptrdiff_t>(i));
            removed = true;
        }
    }
    if (removed) {
        tellPendingOperationsDidChange();
        undoManager_->removeAllActions();
    }
}

// ---- one undo step, plain queueing, recomputation ----

bool PartMapController::asOneUndoStep(const std::function<bool()>& edit) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto temp = std::make_shared<HVUndoManager>();
    HVUndoManager* real = setUndoManager(temp.get());
    bool ok = false;
    try {
        ok = edit();
    } catch (...) {
        temp->undoAll();
        setUndoManager(real);
        throw;
    }
    if (!ok) {
        temp->undoAll();
        setUndoManager(real);
        return false;
    }
    setUndoManager(real);
    if (temp->canUndo()) real->registerUndo(this, [this, temp] { undoGroup(*temp); });
    return true;
}

bool PartMapController::addSimpleOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* disk = dynamic_cast<PartDiskOperation*>(op.get());
    if (op->order()) {
        return asOneUndoStep([&] {
            addOp(op);
            return disk ? recalculateMoveOperationForDevice(disk->device()) : true;
        });
    }
    if (applyOperation(*op) != 0) return false;
    addOp(op);
    if (disk && op->isDestructive()) recomputePartitionMapForDevice(disk->device());
    return true;
}

void PartMapController::cancelOperationAtIndex(size_t index) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (index >= pendingOperations_.size()) badIndex("cancelOperationAtIndex", index, pendingOperations_.size());
    PartOperationRef op = pendingOperations_[index];
    removeOpAtIndex(index);
    auto* disk = dynamic_cast<PartDiskOperation*>(op.get());
    if (!disk) return;
    if (!outermostCancel_) outermostCancel_ = op.get();
    if (outermostCancel_->operationName() != "GroupPartMoveOperation")
        recalculateMoveOperationForDevice(disk->device());
    if (!recomputing_) recomputePartitionMapForDevice(disk->device());
    if (outermostCancel_ == op.get()) outermostCancel_ = nullptr;
}

bool PartMapController::recomputePartitionMapForDevice(const PartitionMapDeviceRef& disk) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (recomputing_) return true;
    recomputing_ = true;
    bool success = true;
    bool readAfresh = false;
    for (bool again = true; again;) {
        again = false;
        DiskMaps* m = mapsFor(*disk);
        if (m && !m->orig.isNone()) {
            m->current = m->orig.deepCopy();
        } else {
            cachePartitionMapForDevice(disk);
            readAfresh = true;
        }
        for (size_t i = 0; i < pendingOperations_.size(); i++) {
            PartOperation& op = *pendingOperations_[i];
            if (auto* d = dynamic_cast<PartDiskOperation*>(&op); d && !hv_same_disk(d->device().get(), disk.get()))
                continue;
            if (applyOperation(op) == 0) continue;
            qv_log(hv::format("Removing operation %u as it will not work.\n", static_cast<uint32_t>(i)));
            cancelOperationAtIndex(i);
            success = false;
            again = true;
            break;
        }
    }
    recomputing_ = false;
    if (readAfresh && !success) undoManager_->removeAllActions();
    tellPendingOperationsDidChange();
    return success;
}

bool PartMapController::recomputeAllPartitionMaps() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (recomputing_)
        throw HVException("NSInternalInconsistencyException", "Unexpected call to recomputeAllPartitionMaps");
    recomputing_ = true;
    bool success = true;
    for (bool again = true; again;) {
        again = false;
        revertToOriginalPartitionMaps();
        for (size_t i = 0; i < pendingOperations_.size(); i++) {
            if (applyOperation(*pendingOperations_[i]) == 0) continue;
            qv_log(hv::format("Removing operation %u as it will not work.\n", static_cast<uint32_t>(i)));
            cancelOperationAtIndex(i);
            success = false;
            again = true;
            break;
        }
    }
    recomputing_ = false;
    tellPendingOperationsDidChange();
    return success;
}
