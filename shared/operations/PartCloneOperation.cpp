#include "shared/operations/PartCloneOperation.h"

#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskArbitration.h"
#include "libfsutils/hv_fd.h"
#include "platform/diskarbitration/DeviceNames.h"
#include "shared/controller/HVConditionLock.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/QVLog.h"
#include "shared/operations/ConversionJournal.h"

std::optional<HVLargeRange> HVSimpleChunkEnumerator::nextObject() {
    if (offset_ >= end_ || step_ == 0) return std::nullopt;
    const uint64_t length = std::min<uint64_t>(step_, end_ - offset_);
    HVLargeRange r(offset_, length);
    offset_ += length;
    return r;
}

std::string PartCloneOperation::descriptiveName() const { return HVLocalized("Clone"); }

std::string PartCloneOperation::command() const {
    return hv::format("clone %@ %d %@ %d", srcDisk_ ? srcDisk_->rawDiskDeviceName() : std::string(), srcPartitionID_,
                      destDisk_ ? destDisk_->rawDiskDeviceName() : std::string(), destPartitionID_);
}

bool PartCloneOperation::affectsDevice(const PartitionMapDevice& disk) const {
    return hv_same_disk(srcDisk_.get(), &disk) || hv_same_disk(destDisk_.get(), &disk);
}

int PartCloneOperation::applyWithController(PartMapController& controller) {
    PartMapValue src = controller.cachePartitionMapForDevice(srcDisk_);
    if (src.isNone()) return 2;
    PartitionObjRef s = src.isMap() ? src.map->partitionByID(srcPartitionID_) : nullptr;
    if (!s || s->isFree()) {
        setFailureReason(hv::format(HVLocalized("No partition has ID %d."), srcPartitionID_));
        return 1;
    }
    const uint64_t need = s->sizeInBytes();
    const bool sameDisk = hv_same_disk(srcDisk_.get(), destDisk_.get());
    auto tooSmall = [&](uint64_t have) {
        setFailureReason(hv::format(HVLocalized("The destination (%llu bytes) is smaller than the partition to "
                                                "clone (%llu bytes)."),
                                    static_cast<unsigned long long>(have), static_cast<unsigned long long>(need)));
        return 1;
    };

    if (destPartitionID_ == kWholeDisk) {
        if (sameDisk) {
            setFailureReason(HVLocalized("A partition cannot be cloned over the whole disk that holds it."));
            return 1;
        }
        if (!destDisk_ || destDisk_->mediaSize() < need) return tooSmall(destDisk_ ? destDisk_->mediaSize() : 0);
        // The disk holds the copied volume afterwards, and no map: what is
        // queued after the clone is planned on that.
        PartMapValue dest = controller.cachePartitionMapForDevice(destDisk_);
        if (!dest.isNone() && !dest.isNull()) controller.setPartitionMapNoCopy(PartMapValue::nullMarker(), destDisk_);
        destBSDName_.reset();
    } else {
        PartMapValue dest = sameDisk ? src : controller.cachePartitionMapForDevice(destDisk_);
        if (dest.isNone()) return 2;
        PartitionObjRef d = dest.isMap() ? dest.map->partitionByID(destPartitionID_) : nullptr;
        if (!d || d->isFree()) {
            setFailureReason(hv::format(HVLocalized("No partition has ID %d."), destPartitionID_));
            return 1;
        }
        if (sameDisk && d->base() < s->base() + s->size() && s->base() < d->base() + d->size()) {
            setFailureReason(HVLocalized("A partition cannot be cloned onto itself or onto a partition it overlaps."));
            return 1;
        }
        if (d->sizeInBytes() < need) return tooSmall(d->sizeInBytes());
        d->setFilesystemProperties(s->filesystemProperties());
        destBSDName_ = d->bsdName();
    }
    srcBSDName_ = s->bsdName();
    setPartitionNames(s->name());
    return 0;
}

void PartCloneOperation::getVolumesToUnmount(std::vector<std::shared_ptr<HVDisk>>* volumes,
                                             std::vector<std::shared_ptr<HVDisk>>* disksToClaim,
                                             HVDiskArbitration* session) const {
    if (volumes) volumes->clear();
    if (disksToClaim) disksToClaim->clear();
    srcDevice_.reset();
    destDevice_.reset();
    if (!session) return;
    auto collect = [&](const std::optional<std::string>& bsd, const PartitionMapDeviceRef& disk,
                       std::shared_ptr<HVDisk>& device) {
        if (bsd) {
            const std::string name = hv_kernel_name_for_node(*bsd);
            if (!name.empty()) device = session->diskFromBSDName(name);
            if (device && volumes) volumes->push_back(device);
            return;
        }
        if (!disk || !disksToClaim) return;
        const std::string name = hv_kernel_name_for_node(disk->rawDiskDeviceName());
        if (name.empty()) return;  // a disk image
        if (auto whole = session->diskFromBSDName(name)) disksToClaim->push_back(whole);
    };
    collect(srcBSDName_, srcDisk_, srcDevice_);
    collect(destPartitionID_ == kWholeDisk ? std::nullopt : destBSDName_, destDisk_, destDevice_);
}

namespace {

// Reads or writes all of a piece, retrying interrupted and partial transfers.
bool transferAll(hv_fd* fd, uint8_t* buffer, uint64_t length, uint64_t offset, bool write) {
    uint64_t done = 0;
    while (done < length) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length - done, 1u << 30));
        const ssize_t n = write ? hv_fd_pwrite(fd, buffer + done, piece, offset + done)
                                : hv_fd_pread(fd, buffer + done, piece, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = write ? ENOSPC : EIO;
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}

struct RingRecord {
    uint8_t* buffer = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;  // 0: empty
    bool locked = false;
};

// Termination states: running, the writer asks the reader to stop, the
// reader read everything, the reader failed or stopped.
enum { kRunning = 0, kStopAsked = 1, kReadAll = 2, kReaderStopped = 3 };
// Conditions: the reader changed something; the writer did.
enum { kReaderChanged = 0, kWriterChanged = 1 };

}  // namespace

bool PartCloneOperation::copyRanges(hv_fd* src, uint64_t srcBase, hv_fd* dest, uint64_t destBase,
                                    const std::function<std::optional<HVLargeRange>()>& next, uint64_t total,
                                    uint64_t holdBack) {
    std::array<RingRecord, kBufferCount> ring;
    auto freeRing = [&] {
        for (auto& r : ring) {
            if (!r.buffer) continue;
            if (r.locked) munlock(r.buffer, kBufferSize);
            std::free(r.buffer);
            r.buffer = nullptr;
        }
    };
    bool lockFailed = false;
    for (auto& r : ring) {
        void* p = nullptr;
        if (posix_memalign(&p, 4096, kBufferSize) != 0) {
            freeRing();
            setFailureReason(HVLocalized("Unable to allocate memory for the clone."));
            return false;
        }
        r.buffer = static_cast<uint8_t*>(p);
        // Locking only keeps the buffers from being paged out; an ordinary
        // user's limit is small, and the copy is the same without it.
        r.locked = !lockFailed && mlock(r.buffer, kBufferSize) == 0;
        if (!r.locked) lockFailed = true;
    }
    if (lockFailed) qv_log("Clone buffers are not locked in memory (the memory-lock limit is too small)");

    HVConditionLock lock(kReaderChanged);
    int terminate = kRunning;
    int readError = 0;

    std::thread reader([&] {
        size_t at = 0;
        auto leave = [&](int state) {  // with the lock held
            terminate = state;
            lock.unlockWithCondition(kReaderChanged);
        };
        while (std::optional<HVLargeRange> r = next()) {
            lock.lock();
            while (ring[at].length != 0 && terminate == kRunning) {
                lock.unlockWithCondition(kReaderChanged);
                lock.lockWhenCondition(kWriterChanged);
            }
            if (terminate != kRunning) return leave(kReaderStopped);
            lock.unlock();
            const bool ok = r->length() > 0 && r->length() <= kBufferSize &&
                            transferAll(src, ring[at].buffer, r->length(), srcBase + r->offset(), false);
            lock.lock();
            if (!ok) {
                readError = errno ? errno : EIO;
                return leave(kReaderStopped);
            }
            ring[at].offset = r->offset();
            ring[at].length = r->length();
            at = (at + 1) % kBufferCount;
            lock.unlockWithCondition(kReaderChanged);
        }
        lock.lock();
        leave(kReadAll);
    });

    if (delegate()) delegate()->operationProgress(0);
    const uint64_t step = total / 1000;
    uint64_t nextReport = step, done = 0;
    bool ok = false, miscounted = false;
    int writeError = 0;
    for (size_t at = 0;;) {
        lock.lock();
        while (ring[at].length == 0 && terminate == kRunning) {
            lock.unlockWithCondition(kWriterChanged);
            lock.lockWhenCondition(kReaderChanged);
        }
        const int state = terminate;
        const uint64_t length = ring[at].length, offset = ring[at].offset;
        lock.unlock();
        if (length == 0) {
            // The reader ended: everything read must have been written.
            ok = state == kReadAll;
            miscounted = ok && done != total;
            break;
        }
        const uint64_t skip = offset < holdBack ? std::min(length, holdBack - offset) : 0;
        if (skip < length &&
            !transferAll(dest, ring[at].buffer + skip, length - skip, destBase + offset + skip, true)) {
            writeError = errno ? errno : EIO;
            break;
        }
        done += length;
        if (delegate() && done >= nextReport) {
            delegate()->operationProgress(total ? static_cast<float>(done) / static_cast<float>(total) : 1.0f);
            nextReport = std::min(total, nextReport + std::max<uint64_t>(step, 1));
        }
        lock.lock();
        ring[at].length = 0;
        at = (at + 1) % kBufferCount;
        lock.unlockWithCondition(kWriterChanged);
    }

    lock.lock();
    if (terminate == kRunning) terminate = kStopAsked;
    while (terminate == kStopAsked) {
        lock.unlockWithCondition(kWriterChanged);
        lock.lockWhenCondition(kReaderChanged);
    }
    lock.unlock();
    reader.join();
    freeRing();
    if (miscounted) throw HVException("NSInternalInconsistencyException", "Oops!");
    if (!ok) {
        const int e = writeError ? writeError : readError ? readError : EIO;
        setFailureReason(hv::format(HVLocalized(writeError ? "Unable to write the clone (%s)." : "Unable to read the "
                                                                                               "partition to clone "
                                                                                               "(%s)."),
                                    std::strerror(e)));
    }
    return ok;
}

void PartCloneOperation::finishDestination(PartMapController& controller, PartitionObj& source, hv_fd* out,
                                           uint64_t copied) {
    auto cache = DiskCache::diskCacheWithFileDescriptor(out);
    if (!cache) return;
    // A whole-disk destination's map as read: the queue takes it for gone.
    PartMapValue dest = destPartitionID_ == kWholeDisk ? controller.origPartitionMapForDevice(destDisk_)
                                                        : controller.partitionMapForDevice(destDisk_, false);
    if (destPartitionID_ != kWholeDisk) {
        // The volume's hidden-sectors field names its new base, as the
        // source's filesystem class writes it before a map is written.
        PartitionObjRef d = dest.isMap() ? dest.map->partitionByID(destPartitionID_) : nullptr;
        auto object = PartitionSupportClass::supportObjectWithPartition(source);
        if (d && object)
            if (auto into = object->filesystemSupportClass().makeSupportObject(*d);
                into && into->respondsToWillWritePartitionTable())
                into->willWritePartitionTable(cache.get());
    } else if (dest.isMap()) {
        // What is left of the disk's old map beyond the clone (a GUID map's
        // backup header) is erased, so that no tool brings it back.
        std::map<uint64_t, ConversionJournal::SectorBytes> erased;
        ConversionJournal::plannedWrites(*cache, [&](DiskCache& c) { return dest.map->invalidateWithDiskCache(&c); },
                                         &erased);
        for (const auto& [index, bytes] : erased)
            if (index * 512 >= copied) cache->writeTo(index * 512, bytes.data(), 512);
    }
    if (!cache->flush()) qv_log("warning: the clone's destination could not be finished");
    cache->close();
}

bool PartCloneOperation::commitWithController(PartMapController& controller) {
    if (delegate()) delegate()->operationProgressIsIndeterminate();
    // The operations before this one have been committed: the maps are the
    // disks as they are now, and the checks of the queue are made again.
    if (controller.applyOperation(*this) != 0) {
        if (!failureError()) setFailureReason(HVLocalized("The partitions of the clone are no longer there."));
        return false;
    }
    PartMapValue src = controller.partitionMapForDevice(srcDisk_, false);
    PartitionObjRef s = src.isMap() ? src.map->partitionByID(srcPartitionID_) : nullptr;
    if (!s) {
        setFailureReason(hv::format(HVLocalized("No partition has ID %d."), srcPartitionID_));
        return false;
    }
    const uint64_t srcBase = s->base() * src.map->blockSize();
    const uint64_t srcSize = s->sizeInBytes();
    uint64_t destBase = 0, destSize = destDisk_->mediaSize();
    if (destPartitionID_ != kWholeDisk) {
        PartMapValue dest = controller.partitionMapForDevice(destDisk_, false);
        PartitionObjRef d = dest.isMap() ? dest.map->partitionByID(destPartitionID_) : nullptr;
        if (!d) {
            setFailureReason(hv::format(HVLocalized("No partition has ID %d."), destPartitionID_));
            return false;
        }
        destBase = d->base() * dest.map->blockSize();
        destSize = d->sizeInBytes();
    }
    if (destSize < srcSize) {
        setFailureReason(HVLocalized("The destination is smaller than the partition to clone."));
        return false;
    }

    hv_fd* in = controller.fdForDevice(srcDisk_, false, false);
    if (!in) {
        setFailureReason(hv::format(HVLocalized("Unable to get access to device \"%@\" (reason: %s)"),
                                    srcDisk_->rawDiskDeviceName(), std::strerror(errno ? errno : EIO)));
        return false;
    }
    std::shared_ptr<HVUsedBitmap> bitmap;
    if (const PartitionSupportClass* support = PartitionSupportClass::supportClassForPartition(*s))
        if (auto temp = DiskCache::diskCacheWithFileDescriptor(in)) {
            bitmap = support->usedBitmapForPartition(*s, temp.get());
            temp->close();
        }

    // The ranges, checked before anything is written: each within the
    // source and the destination.
    auto ranges = [&]() -> std::function<std::optional<HVLargeRange>()> {
        if (bitmap) {
            auto it = bitmap->iteratorCoalescingGapsOfSize(kCoalesceGap, kBufferSize);
            return [it] { return it->nextObject(); };
        }
        auto chunks = std::make_shared<HVSimpleChunkEnumerator>(0, kBufferSize, srcSize);
        return [chunks] { return chunks->nextObject(); };
    };
    uint64_t total = 0;
    {
        auto next = ranges();
        while (std::optional<HVLargeRange> r = next()) {
            if (r->length() > kBufferSize || r->offset() > srcSize || r->length() > srcSize - r->offset()) {
                controller.releaseFD(in);
                setFailureReason(HVLocalized("The used blocks of the partition to clone lie outside it."));
                return false;
            }
            total += r->length();
        }
    }

    if (!controller.flushAndInvalidateAllCaches()) {
        controller.releaseFD(in);
        setFailureReason(hv::format(HVLocalized("Unable to flush the disk caches (reason: %s)"),
                                    std::strerror(errno ? errno : EIO)));
        return false;
    }
    hv_fd* out = controller.fdForDevice(destDisk_, true, false);
    if (!out) {
        const int e = errno ? errno : EIO;
        controller.releaseFD(in);
        setFailureReason(hv::format(HVLocalized("Unable to get access to device \"%@\" (reason: %s)"),
                                    destDisk_->rawDiskDeviceName(), std::strerror(e)));
        return false;
    }
    // The destination's first block (a boot sector) goes first to zeros and
    // gets the source's last, once everything else is on the disk: a clone
    // cut short holds no volume that looks sound.
    std::vector<uint8_t> first(std::min<uint64_t>(kFirstBlockBytes, srcSize), 0);
    bool ok = transferAll(out, first.data(), first.size(), destBase, true) && hv_fd_sync(out) == 0 &&
              transferAll(in, first.data(), first.size(), srcBase, false);
    if (!ok) setFailureReason(hv::format(HVLocalized("Unable to write the clone (%s)."), std::strerror(errno)));
    try {
        ok = ok && copyRanges(in, srcBase, out, destBase, ranges(), total, first.size());
    } catch (...) {
        controller.releaseFD(out);
        controller.releaseFD(in);
        throw;
    }
    if (ok && (hv_fd_sync(out) != 0 || !transferAll(out, first.data(), first.size(), destBase, true) ||
               hv_fd_sync(out) != 0)) {
        setFailureReason(hv::format(HVLocalized("Unable to write the clone (%s)."), std::strerror(errno)));
        ok = false;
    }
    if (ok) finishDestination(controller, *s, out, srcSize);
    controller.flushAndInvalidateAllCaches();
    controller.releaseFD(out);
    controller.releaseFD(in);
    if (ok && delegate()) {
        delegate()->operationProgress(1.0f);
        delegate()->operationComplete(*this);
    }
    return ok;
}
