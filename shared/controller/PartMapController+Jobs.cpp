// PartMapController: the background job thread, its status on the main
// thread, and the details and warnings the analyses find.
#include <chrono>

#include "base/HVMainThread.h"
#include "base/HVUncaughtExceptionHandler.h"
#include "shared/controller/PartMapController.h"

namespace {

// Identifiers compare by the sign of their 32-bit difference, so the
// counters may wrap.
bool idBelow(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

bool PartMapController::scheduleJob(std::function<void()> job, const PartitionMapDeviceRef& disk) {
    std::unique_lock<std::recursive_mutex> g(lock_, std::try_to_lock);
    if (!g.owns_lock()) return false;  // dropped
    jobLock_.lock();
    if (stopping_) {
        jobLock_.unlock();
        return false;
    }
    if (!jobThreadStarted_) {
        // Started once (not on a zero counter, which a wrap reaches again).
        jobThreadStarted_ = true;
        backgroundJobsThread_ = std::thread(hv_thread_body([this] { jobThreadMain(); }));
    }
    jobs_.push_back(Job{nextJobID_, std::move(job), disk});
    nextJobID_++;
    if (disk) jobDevices_[disk->identity()] = disk;
    jobLock_.unlockWithCondition(1);
    return true;
}

void PartMapController::requestStatusUpdateLocked() {
    if (updateBackgroundJobsStatusPending_) return;
    updateBackgroundJobsStatusPending_ = true;
    std::weak_ptr<PartMapController> weak = weak_from_this();
    HVMainThread::perform([weak] {
        if (auto self = weak.lock()) self->updateBackgroundJobsStatus();
    });
}

void PartMapController::jobThreadMain() {
    for (;;) {
        if (!jobLock_.lockWhenCondition(1, [this] { return stopping_; })) {
            jobLock_.unlock();
            return;
        }
        if (stopping_) {
            jobLock_.unlock();
            return;
        }
        if (!jobs_.empty()) {
            requestStatusUpdateLocked();
            while (!jobs_.empty() && !stopping_) {
                runningJob_ = std::move(jobs_.front());
                jobs_.erase(jobs_.begin());
                auto run = runningJob_->run;
                jobLock_.unlock();
                if (run) run();
                jobLock_.lock();
                runningJob_.reset();
            }
            requestStatusUpdateLocked();
        }
        jobLock_.unlockWithCondition(0);
    }
}

bool PartMapController::currentJobCanceled() {
    jobLock_.lock();
    // A controller going away cancels its running job too.
    const bool canceled = runningJob_ && (idBelow(runningJob_->id, nextValidJobID_) || stopping_);
    jobLock_.unlock();
    return canceled;
}

bool PartMapController::backgroundJobsRunning() {
    jobLock_.lock();
    const bool running = jobLock_.condition() == 1;
    jobLock_.unlock();
    return running;
}

void PartMapController::updateBackgroundJobsStatus() {
    jobLock_.lock();
    if (runningJob_ || !jobs_.empty()) {
        const bool tell = !wasRunning_;
        wasRunning_ = true;
        updateBackgroundJobsStatusPending_ = false;
        jobLock_.unlock();
        if (tell && delegate_) delegate_->backgroundJobsRunning();
        return;
    }
    std::unique_lock<std::recursive_mutex> g(lock_, std::try_to_lock);
    if (!g.owns_lock()) {
        // Try again in 0.1 seconds, unless the controller shuts down first.
        jobLock_.unlock();
        std::weak_ptr<PartMapController> weak = weak_from_this();
        helperThreads_.start([this, weak] {
            if (!helperThreads_.waitFor(std::chrono::milliseconds(100))) return;
            HVMainThread::perform([weak] {
                if (auto self = weak.lock()) self->updateBackgroundJobsStatus();
            });
        });
        return;
    }
    // While a commit runs, the disks are read and written by it alone: a map
    // read now would be of a disk half written, and the queue replayed over
    // it would tell the commit's operations that their work is done. The
    // commit's end drops every map and detail, so nothing is left to refresh.
    std::map<std::string, PartitionMapDeviceRef> disks;
    if (!commitInFlight_) disks.swap(jobDevices_);
    updateBackgroundJobsStatusPending_ = false;
    const bool finished = wasRunning_;
    wasRunning_ = false;
    jobLock_.unlock();
    for (auto& [id, disk] : disks) {
        flushPartitionMapsForDevice(disk, false);
        recomputePartitionMapForDevice(disk);
    }
    g.unlock();
    if (finished && delegate_) delegate_->backgroundJobsFinished();
}

void PartMapController::shutDown() {
    waitForCommitThread();
    jobLock_.lock();
    stopping_ = true;
    jobLock_.unlock();
    jobLock_.wake();
    if (backgroundJobsThread_.joinable() && backgroundJobsThread_.get_id() != std::this_thread::get_id())
        backgroundJobsThread_.join();
    // Jobs left in the queue never run: none is running any more.
    jobLock_.lock();
    jobLock_.unlockWithCondition(0);
    helperThreads_.stop();
}

void PartMapController::cancelBackgroundJobs() {
    std::map<std::string, PartitionMapDeviceRef> disks;
    jobLock_.lock();
    nextValidJobID_ = nextJobID_;
    if (!commitInFlight_) disks.swap(jobDevices_);
    jobLock_.unlock();
    for (auto& [id, disk] : disks) flushPartitionMapsForDevice(disk, true);
}

void PartMapController::setJobCountersForTesting(uint32_t next) {
    jobLock_.lock();
    nextJobID_ = next;
    nextValidJobID_ = next;
    jobLock_.unlock();
}

namespace {
bool onJobThread(const std::thread& t) { return t.joinable() && t.get_id() == std::this_thread::get_id(); }
}  // namespace

void PartMapController::setValue(std::optional<Value> value, const std::string& key, const PartitionObj& partition,
                                 const PartitionMapDeviceRef& disk) {
    jobLock_.lock();
    if (onJobThread(backgroundJobsThread_) && runningJob_ && idBelow(runningJob_->id, nextValidJobID_)) {
        jobLock_.unlock();
        return;
    }
    const std::string id = disk->identity();
    if (value) {
        cachedDetails_[id][partition.partitionID()][key] = std::move(*value);
    } else if (auto d = cachedDetails_.find(id); d != cachedDetails_.end()) {
        if (auto p = d->second.find(partition.partitionID()); p != d->second.end()) p->second.erase(key);
    }
    jobLock_.unlock();
}

std::optional<Value> PartMapController::valueForKey(const std::string& key, const PartitionObj& partition,
                                                    const PartitionMapDeviceRef& disk) {
    jobLock_.lock();
    std::optional<Value> out;
    if (auto d = cachedDetails_.find(disk->identity()); d != cachedDetails_.end())
        if (auto p = d->second.find(partition.partitionID()); p != d->second.end())
            if (auto k = p->second.find(key); k != p->second.end()) out = k->second;
    jobLock_.unlock();
    return out;
}

void PartMapController::flushAllCachedDetailsForDevice(const PartitionMapDeviceRef& disk) {
    const std::string id = disk->identity();
    const bool root = disk->isRootDevice();
    jobLock_.lock();
    cachedDetails_.erase(id);
    if (root)
        warnings_[id] = {rootDiskWarning()};
    else
        warnings_.erase(id);
    if (runningJob_ && runningJob_->device && runningJob_->device->identity() == id &&
        !idBelow(runningJob_->id, nextValidJobID_))
        nextValidJobID_ = runningJob_->id + 1;
    for (auto& j : jobs_)
        if (j.device && j.device->identity() == id) j.id = nextValidJobID_ - 1;
    jobDevices_.erase(id);
    jobLock_.unlock();
    notifyWarningsUpdatedForDevice(disk);
}

void PartMapController::addWarning(const std::string& text, const PartitionMapDeviceRef& disk) {
    jobLock_.lock();
    if (onJobThread(backgroundJobsThread_) && runningJob_ && idBelow(runningJob_->id, nextValidJobID_)) {
        jobLock_.unlock();
        return;
    }
    warnings_[disk->identity()].push_back(text);
    jobLock_.unlock();
    notifyWarningsUpdatedForDevice(disk);
}

std::optional<std::vector<std::string>> PartMapController::warningsForDevice(const PartitionMapDeviceRef& disk) {
    jobLock_.lock();
    std::optional<std::vector<std::string>> out;
    if (auto it = warnings_.find(disk->identity()); it != warnings_.end()) out = it->second;
    jobLock_.unlock();
    return out;
}

void PartMapController::notifyWarningsUpdatedForDevice(const PartitionMapDeviceRef& disk) {
    // Always on the main thread, without waiting.
    std::weak_ptr<PartMapController> weak = weak_from_this();
    HVMainThread::perform([weak, disk] {
        if (auto self = weak.lock())
            if (self->delegate_) self->delegate_->didUpdateWarningsForDevice(disk);
    });
}
