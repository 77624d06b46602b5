// The process-wide operations controller: for every disk the user looks at,
// the partition map as read and the map as it will be after the queue; the
// queue with its undo history; shared device descriptors and one writable
// disk cache per disk; the filesystem analyses run as background jobs; and
// the commit of the queue on a thread of its own.
//
// Threads and locks. Requests run on the main thread under `lock` (a
// recursive mutex); other threads only try it (the commit thread, which
// holds no other lock meanwhile, may wait for it). `jobLock_` guards the
// jobs, details and warnings and is taken inside `lock`, never the other way
// round; the descriptor tables have a mutex of their own, held only for
// look-ups and entries. The delegate is told everything on the main thread,
// but for authOpenDisk, which the thread that needs a descriptor asks. While
// a commit runs, the main thread makes no requests and does not replace the
// delegate (the commit reads both).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/HVError.h"
#include "base/HVNotificationCenter.h"
#include "base/HVThreadGroup.h"
#include "base/HVUndoManager.h"
#include "base/Value.h"
#include "shared/controller/FDHolder.h"
#include "shared/controller/HVConditionLock.h"
#include "shared/operations/PartOperation.h"

class DiskCache;
class HVDiskArbitration;
struct hv_fd;

inline constexpr const char* kPartMapControllerErrorDomain = "com.halvorn.Quorvane.PartMapController";

// The main window. Every message is optional; the defaults do nothing.
class PartMapControllerDelegate {
public:
    virtual ~PartMapControllerDelegate() = default;
    // Opens the disk (directly, or through diskgrant): a descriptor, or a
    // negative error number. Empty: not answered (the controller opens the
    // raw device path itself).
    virtual std::optional<int> authOpenDisk(const PartitionMapDevice& disk, bool writable, bool interactive) {
        return std::nullopt;
    }
    virtual void backgroundJobsRunning() {}
    virtual void backgroundJobsFinished() {}
    // disk is null for "every disk".
    virtual void didUpdateWarningsForDevice(const PartitionMapDeviceRef& disk) {}
    virtual void pendingOperationsDidChange() {}
};

class PartMapController : public std::enable_shared_from_this<PartMapController> {
public:
    // The one controller of the process, made on first use.
    static PartMapController& sharedController();
    // A controller of its own (tests and tools); use make().
    static std::shared_ptr<PartMapController> make();
    PartMapController();
    virtual ~PartMapController();
    PartMapController(const PartMapController&) = delete;
    PartMapController& operator=(const PartMapController&) = delete;

    // ---- maps ----
    PartMapValue readPartitionMapForDevice(const PartitionMapDeviceRef& disk, bool allowInteraction = true);
    PartMapValue cachePartitionMapForDevice(const PartitionMapDeviceRef& disk, bool allowInteraction = false);
    // Only tries the lock (none when it is held elsewhere); the commit
    // thread waits for it instead.
    PartMapValue partitionMapForDevice(const PartitionMapDeviceRef& disk, bool allowInteraction = true);
    PartMapValue origPartitionMapForDevice(const PartitionMapDeviceRef& disk);
    // A private copy; none flushes the disk (maps and details).
    void setPartitionMap(const PartMapValue& map, const PartitionMapDeviceRef& disk);
    // The map itself; none removes the current map. Raises "Oops!" when the
    // map as read is not held.
    void setPartitionMapNoCopy(const PartMapValue& map, const PartitionMapDeviceRef& disk);
    void revertToOriginalPartitionMaps();
    void flushPartitionMapsForDevice(const PartitionMapDeviceRef& disk, bool andDetails = true);
    int lastErrorForDevice(const PartitionMapDevice& disk);
    void setLastError(int error, const PartitionMapDevice& disk);
    static std::string rootDiskWarning();

    // ---- queue primitives (each registers its exact inverse) ----
    void addOp(PartOperationRef op);
    void insertOp(PartOperationRef op, size_t index);
    void removeOpAtIndex(size_t index);
    void replaceOpAtIndex(size_t index, PartOperationRef op);
    void moveOp(size_t from, size_t to);

    // ---- queue requests ----
    bool addOperation(PartOperationRef op);
    // The user's manual move of a partition to a destination in the blocks
    // of the current map, folded into the disk's one group move (or into a
    // queued create of the partition), as one undo step. A move the layout
    // cannot take is refused (code 4) and changes nothing.
    virtual bool addMoveOperationForDevice(const PartitionMapDeviceRef& disk, int32_t partition, uint64_t destination);
    // Nothing is queued on a disk whose map as read cannot be written: true
    // (with the reason as the failure, code 5) when that is the case.
    bool refusesUnwritableMap(const PartitionMapDeviceRef& disk);
    void cancelOperation(const PartOperation* op);
    void cancelAllOperations();
    // The queue, or none when the lock is held elsewhere.
    std::optional<std::vector<PartOperationRef>> operations();
    size_t numVisibleOperations();
    bool operationIsFollowedByDestructiveOperation(const PartOperation& op);
    const std::optional<HVError>& failureError() const { return failureError_; }
    void setFailureError(std::optional<HVError> e) { failureError_ = std::move(e); }
    std::string failureReason() const { return failureError_ ? failureError_->localizedDescription : std::string(); }
    int applyOperation(PartOperation& op);
    PartMapControllerDelegate* delegate() const { return delegate_; }
    void setDelegate(PartMapControllerDelegate* d);
    HVUndoManager* undoManager() const { return undoManager_; }
    // Answers the previous manager.
    HVUndoManager* setUndoManager(HVUndoManager* manager);
    void undoGroup(HVUndoManager& manager);
    // The disk disappeared (HVDiskDisappeared): drops its maps and operations
    // when the lock can be had at once.
    void diskDisappeared(const std::string& rawDeviceName);

    // ---- merge rules, ordering, move planning, recomputation ----
    // Merge rules per kind; those without a rule of their own yet queue the
    // operation plainly. A resize of a partition with a queued resize or create edits that one
    // (a copy with the new size in its place); otherwise it is appended. The
    // disk's moves are planned anew, as one undo step.
    virtual bool addResizeOperation(PartOperationRef op);
    // A destroy of a partition still to be created cancels the create and
    // queues nothing; otherwise the partition's other operations (but a
    // wipe) leave the queue and the destroy is appended.
    virtual bool addDestroyOperation(PartOperationRef op);
    // The other kinds' rules (PartMapController+Merge.cpp) fold the request
    // into what is queued for the same partition or disk: a wrap cancels a
    // queued unwrap (and the other way round) or changes a queued HFS format;
    // a case conversion cancels the opposite one; a new map removes the
    // disk's queue; a rename names a queued format or create; a conversion
    // back to the scheme on disk cancels the queued one; a format cancels an
    // earlier format and names a queued create; a property set back to the
    // disk's value cancels the queued change; a type change edits a queued
    // create or change; a reorder replaces the partition's earlier reorder
    // and disappears when it moves nothing. A refused request leaves the
    // queue as it was.
    virtual bool addWrapOperation(PartOperationRef op);
    virtual bool addUnwrapOperation(PartOperationRef op);
    virtual bool addMakeCaseSensOperation(PartOperationRef op) { return addCaseConversionOperation(std::move(op)); }
    virtual bool addMakeCaseInsensOperation(PartOperationRef op) { return addCaseConversionOperation(std::move(op)); }
    virtual bool addMakeMapOperation(PartOperationRef op);
    virtual bool addRenameOperation(PartOperationRef op);
    virtual bool addMapConvertOperation(PartOperationRef op);
    virtual bool addFormatOperation(PartOperationRef op);
    virtual bool addSetPropertyOperation(PartOperationRef op);
    virtual bool addChangeTypeOperation(PartOperationRef op);
    virtual bool addReorderOperation(PartOperationRef op);
    // Queues an operation no merge rule covers: an unordered one is applied
    // at once and appended; an ordered one is appended as one undo step and
    // its disk's queue is ordered and planned again.
    virtual bool addSimpleOperation(PartOperationRef op);
    // Orders the disk's queue so that every operation precedes the kinds it
    // must precede, asks the move planner where the partitions must go,
    // keeps the disk's one group move at the place where partitions move
    // (or none when nothing moves), and recomputes the disk. No layout: the
    // failure error has code 4 and the answer is false.
    virtual bool recalculateMoveOperationForDevice(const PartitionMapDeviceRef& disk);
    virtual void cancelOperationAtIndex(size_t index);
    virtual bool recomputePartitionMapForDevice(const PartitionMapDeviceRef& disk);
    virtual bool recomputeAllPartitionMaps();
    // Runs `edit` as one undo step: on false the queue is rolled back.
    bool asOneUndoStep(const std::function<bool()>& edit);
    // A queued operation of the same disk as `op` and, unless `anyPartition`,
    // of its partition; null for any other entry.
    PartDiskOperation* sameTargetAt(size_t index, const PartDiskOperation& op, bool anyPartition = false) const;

    // ---- devices ----
    hv_fd* fdForDevice(const PartitionMapDeviceRef& disk, bool writable, bool allowInteraction = true);
    void releaseFD(hv_fd* fd);
    // The number of live holders (tests and diagnostics).
    size_t openHolderCount();

    // ---- disk caches ----
    DiskCache* diskCacheForDevice(const PartitionMapDeviceRef& disk);
    // Closes every cache and gives its descriptor back; false when a cache's
    // final write-back failed.
    bool resetCachesCache();
    bool flushAndInvalidateAllCaches();

    // ---- background jobs ----
    // False when another thread held the controller's lock and nothing was
    // queued.
    bool scheduleJob(std::function<void()> job, const PartitionMapDeviceRef& disk);
    bool currentJobCanceled();
    void cancelBackgroundJobs();
    bool backgroundJobsRunning();
    void setValue(std::optional<Value> value, const std::string& key, const PartitionObj& partition,
                  const PartitionMapDeviceRef& disk);
    std::optional<Value> valueForKey(const std::string& key, const PartitionObj& partition,
                                     const PartitionMapDeviceRef& disk);
    void flushAllCachedDetailsForDevice(const PartitionMapDeviceRef& disk);
    void addWarning(const std::string& text, const PartitionMapDeviceRef& disk);
    std::optional<std::vector<std::string>> warningsForDevice(const PartitionMapDeviceRef& disk);
    void notifyWarningsUpdatedForDevice(const PartitionMapDeviceRef& disk);
    // Runs on the main thread.
    void updateBackgroundJobsStatus();
    // Stops every thread the controller started: waits for the commit, stops
    // the job thread after its running job (which sees itself canceled) and
    // the delayed status retries; no job is taken afterwards. The destructor
    // calls it.
    void shutDown();
    // At quit, once main() is done with the controllers it made: shuts the
    // shared controller down (if there is one), then the main-thread queue,
    // so that nothing posts to what the exit takes down.
    static void shutDownAtQuit();
    // Sets both job counters (tests of identifier wrapping).
    void setJobCountersForTesting(uint32_t next);

    // ---- commit ----
    // Commits the queue as it stands on the calling thread (the commit
    // thread); answers whether every operation committed. Afterwards, on the
    // main thread, the queue and its undo history are emptied and the maps
    // dropped so they are read anew.
    bool commitAllOperations(PartOperationDelegate* delegate = nullptr);
    // Runs commitAllOperations on `commitThread`; `done` runs on the main
    // thread with its answer.
    void commitInBackground(PartOperationDelegate* delegate, std::function<void(bool)> done);
    void waitForCommitThread();
    void clearAbortFlag() { abort_ = false; }
    void abortAfterCurrentOperation() { abort_ = true; }
    bool isCommitThread() const;
    // commitAllOperations runs on some thread.
    bool isCommitting() const { return commitThreadID_.load() != std::thread::id(); }
    // What the last commit could not finish but did not fail on (a kernel
    // that kept the old partition table), in order.
    std::vector<std::string> commitWarnings();
    void addCommitWarning(const std::string& text);
    // The session used to unmount and claim before each operation (none:
    // nothing is unmounted or claimed, as for images).
    void setDiskArbitration(std::shared_ptr<HVDiskArbitration> session) { session_ = std::move(session); }

    // ---- hooks of the commit ----
    // Unmounts the operation's volumes and claims its disks.
    virtual bool prepareDisksForOperation(PartOperation& op, HVError* error);
    // After a disk operation committed: flushes its disk's cache and tells
    // the kernel of a block device the new layout.
    virtual bool finishDiskOperation(PartDiskOperation& op, HVError* error);
    // Before the first operation of a disk runs: reads the disk again and
    // answers false, with the difference in the error, when it no longer
    // holds the map the queue was planned on.
    virtual bool diskStillAsRead(const PartitionMapDeviceRef& disk, HVError* error);

protected:
    // Cancels the background jobs and waits until none runs.
    void endBackgroundJobsBeforeCommit();
    struct DiskMaps {
        PartitionMapDeviceRef device;
        PartMapValue orig;     // none: not held
        PartMapValue current;  // none: not held
    };
    struct Job {
        uint32_t id = 0;
        std::function<void()> run;
        PartitionMapDeviceRef device;
    };

    bool addCaseConversionOperation(PartOperationRef op);
    void tellPendingOperationsDidChange();
    void tellDelegate(std::function<void(PartMapControllerDelegate&)> message);
    void QVsetPartitionMap(const PartMapValue& map, const PartitionMapDeviceRef& disk);
    DiskMaps* mapsFor(const PartitionMapDevice& disk);
    PartMapValue readForCommitThread(const PartitionMapDeviceRef& disk, bool allowInteraction);
    void jobThreadMain();
    void requestStatusUpdateLocked();
    void afterCommit();

    std::recursive_mutex lock_;
    std::map<std::string, DiskMaps> maps_;
    std::vector<PartOperationRef> pendingOperations_;
    std::optional<HVError> failureError_;
    std::atomic<bool> abort_{false};
    PartMapControllerDelegate* delegate_ = nullptr;
    std::unique_ptr<HVUndoManager> realUndoManager_;
    HVUndoManager* undoManager_ = nullptr;
    bool recomputing_ = false;
    // The partition of the manual move being requested: pinned by the planner.
    std::optional<int32_t> bindingMove_;
    // Why the last planning found no layout, when the planner said.
    std::string lastPlanningReason_;
    const PartOperation* outermostCancel_ = nullptr;
    std::mutex lastErrorsLock_;
    std::map<std::string, int> lastErrors_;

    // Background jobs, guarded by jobLock_.
    HVConditionLock jobLock_;
    std::vector<Job> jobs_;
    uint32_t nextJobID_ = 0;
    uint32_t nextValidJobID_ = 0;
    std::optional<Job> runningJob_;
    std::map<std::string, PartitionMapDeviceRef> jobDevices_;
    std::thread backgroundJobsThread_;
    // Short-lived helpers, such as the status retry after a busy lock.
    HVThreadGroup helperThreads_;
    bool jobThreadStarted_ = false;
    bool stopping_ = false;
    bool updateBackgroundJobsStatusPending_ = false;
    bool wasRunning_ = false;
    std::map<std::string, std::map<int32_t, std::map<std::string, Value>>> cachedDetails_;
    std::map<std::string, std::vector<std::string>> warnings_;

    // Descriptor tables, guarded by tablesLock_.
    std::mutex tablesLock_;
    std::map<std::string, std::shared_ptr<FDHolder>> readOnlyHolders_;
    std::map<std::string, std::shared_ptr<FDHolder>> writableHolders_;
    std::map<hv_fd*, std::shared_ptr<FDHolder>> holdersByHandle_;

    // Disk caches: touched on the commit thread, or on the main thread while
    // no commit runs.
    struct CacheEntry {
        PartitionMapDeviceRef device;
        std::shared_ptr<DiskCache> cache;
    };
    std::map<std::string, CacheEntry> cachesCache_;

    std::thread commitThread_;
    std::atomic<std::thread::id> commitThreadID_{};
    // From the start of a commit until its end has dropped the maps (on the
    // main thread): the jobs' status update refreshes no map meanwhile.
    std::atomic<bool> commitInFlight_{false};
    std::shared_ptr<HVDiskArbitration> session_;
    std::mutex commitWarningsLock_;
    std::vector<std::string> commitWarnings_;
    HVObserverRegistration undoObserver_, redoObserver_, diskObserver_;
};
