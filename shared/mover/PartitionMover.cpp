/*
 * Moves partition data across a disk in numbered steps that a repair can replay. The constructor
 * derives the maps before and after; go sorts the disk into free, finished and parking space, then
 * calls fillFreeExtent until one finished extent spans the disk. A call sorts a free extent into
 * these kinds, fills it with the data that belongs there, or has makeHole park data to gain room.
 * Filling frees the places the data came from, which feeds later calls. The extent lists and
 * counter_ must develop alike in replayed and performed steps, since a repair finds its place by
 * repeating the same choices.
 */
#include "shared/mover/PartitionMover.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/HVUsedBitmap.h"
#include "base/Localize.h"
#include "base/bitmap.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/model/QVLog.h"

namespace {
// Extents, limits and counts are in blocks, but the disk cache takes positions in bytes: positions
// are multiplied by kBlock on the way in, counts are not.
constexpr uint64_t kBlock = 512;
// Both limits are in blocks and are loaded afresh in each call of fillFreeExtent and makeHole.
std::atomic<uint64_t> gMemoryLimit{PartitionMover::kMaxMemoryBlocks};
std::atomic<uint64_t> gLargeExtent{PartitionMover::kLargeExtent};

DiskRegionRef region(uint64_t base, uint64_t size) { return DiskRegion::regionWithBase(base, size, nullptr); }

// The element of a by-base array holding block b, or end.
template <class Vec>
auto findHolding(Vec& v, uint64_t b) {
    // The array must be sorted and free of overlaps: then only the last element starting at or
    // before b can hold it. Ends are exclusive, so with 10..20 and 30..40, block 35 finds the
    // second element and block 20 finds none.
    auto it = std::upper_bound(v.begin(), v.end(), b, [](uint64_t x, const auto& e) { return x < e->base(); });
    if (it == v.begin()) return v.end();
    --it;
    return (*it)->end() > b ? it : v.end();
}

// The base of the first element of a by-base array starting after b, or
// the end of the disk.
template <class Vec>
uint64_t nextBaseAfter(const Vec& v, uint64_t b) {
    // An element starting exactly at b does not count, so the distance to the result is at least
    // one block and a piece cut with it cannot become empty.
    auto it = std::upper_bound(v.begin(), v.end(), b, [](uint64_t x, const auto& e) { return x < e->base(); });
    return it == v.end() ? PartitionMover::kEndOfDisk : (*it)->base();
}

// Unlike insertAndMerge this keeps touching elements apart: neighbours may have different parking
// places or separate byte buffers, so they cannot become one region.
template <class Vec, class R>
void insertByBase(Vec& v, R r) {
    auto it = std::upper_bound(v.begin(), v.end(), r->base(), [](uint64_t x, const auto& e) { return x < e->base(); });
    v.insert(it, std::move(r));
}
}  // namespace

// Zero restores the default. The extent limit takes part in choosing the steps, so a move and the
// replay of its record must run with the same value; the memory limit changes the steps only once
// safety is off.
void PartitionMover::setLimitsForTesting(uint64_t memoryBlocks, uint64_t largeExtent) {
    gMemoryLimit = memoryBlocks ? memoryBlocks : kMaxMemoryBlocks;
    gLargeExtent = largeExtent ? largeExtent : kLargeExtent;
}

// Works on copies, so the caller's map stays as it is. The destination map is made from the
// stripped copy and stripped again after the moves. A refused destination is only noted here; go
// turns it into a failure before anything is written.
PartitionMover::PartitionMover(GroupPartMoveOperation& operation, DiskCache& diskCache, const PartitionMap& startMap,
                               UsedBitmaps usedBitmaps)
    : operation_(&operation), diskCache_(&diskCache), usedBitmaps_(std::move(usedBitmaps)) {
    pmap_ = startMap.copy();
    if (pmap_->blockSize() != 512) internalError("We can't handle anything other than 512 byte blocks", __LINE__);
    pmap_->stripPartitionsIgnoredWhenMoving();
    pmapDest_ = pmap_->copy();
    // A destination the map refuses would be a guess: the move must not
    // start on it (a repair would not take the same steps).
    destMapValid_ = pmapDest_->movePartitions(moves());
    pmapDest_->stripPartitionsIgnoredWhenMoving();
    // Built last, because it gets both maps in their final form: it answers for a range of one map
    // where the data lies now and whether it has to be copied.
    source_ = std::make_unique<GPMExtentSource>(pmap_.get(), pmapDest_.get(), usedBitmaps_);
}

PartitionMover::~PartitionMover() = default;

const PartitionMoves& PartitionMover::moves() const { return operation_->combinedMoves(); }
uint64_t PartitionMover::repairCounter() const { return operation_->repairCounter(); }

void PartitionMover::internalError(const std::string& text, unsigned line) const {
    hv_assertion_failed(text.c_str(), "PartitionMover", "shared/GroupPartMoveOperation", line);
}

// Must directly follow the failed call: errno is saved first because localizing and formatting may
// change it. The format needs a %d and a %s, in that order.
void PartitionMover::fail(const char* format) {
    const int err = errno;
    failureReason_ = hv::format(HVLocalized(format), err, std::strerror(err));
}

// Kinds are 'w' for a write from memory, 'm' for a move on the disk, 'r' for a read into memory
// and 'h' for a replayed hole. Replayed work is reported too, with performed false.
void PartitionMover::observe(char kind, uint64_t source, uint64_t destination, uint64_t count, bool performed) {
    if (observer_) observer_(Transfer{counter_, kind, source, destination, count, performed});
}

// ---- progress ----

void PartitionMover::progressDelta(uint64_t blocks) {
    progress_ += blocks;
    if (auto* d = operation_->delegate()) d->operationProgress(total_ ? float(double(progress_) / double(total_)) : 0.0f);
}

// Takes the blocks done so far in the current disk move, not an increment, so repeated calls do
// not add up. The caller of the move sets progressAtStart_ and progressFactor_ beforehand.
void PartitionMover::progressed(uint64_t blocksDone) {
    progress_ = blocksDone * progressFactor_ + progressAtStart_;
    if (auto* d = operation_->delegate()) d->operationProgress(total_ ? float(double(progress_) / double(total_)) : 0.0f);
}

// Without a delegate there is no choice to pass on, and the answer is empty.
std::optional<int> PartitionMover::didEncounterBadBlock() {
    if (auto* d = operation_->delegate()) return d->badBlockHandling();
    return std::nullopt;
}

// ---- the move ----

bool PartitionMover::mapsCanBeWritten() {
    // Both maps are asked, since the one before carries the record during the move and the one
    // after describes the result; a refusal found later would come with data already moved.
    for (const PartitionMap* m : {pmap_.get(), pmapDest_.get()}) {
        if (!m) continue;
        if (auto why = m->writeRefusal()) {
            failureReason_ = hv::format(HVLocalized("The partition map cannot be written: %@."), *why);
            return false;
        }
    }
    return true;
}

bool PartitionMover::go() {
    bool failed = false;
    // 1: the moves must be placeable, both maps writable, and used bitmaps
    // must agree with their free counts, before anything is written.
    if (!destMapValid_) {
        failureReason_ = HVLocalized("The partitions cannot be placed at their new positions.");
        return false;
    }
    if (!mapsCanBeWritten()) return false;
    // The bitmap decides which blocks are copied, so a wrong one could leave used blocks behind.
    // With a length of 1000 and 600 bits set, the recorded free count must be 400. Partitions
    // without a bitmap are passed over.
    for (const auto& [id, base] : moves().bases) {
        auto it = usedBitmaps_.find(id);
        if (it == usedBitmaps_.end() || !it->second) continue;
        const used_bitmap* b = it->second->usedBitmap();
        const uint64_t counted = b->length - bitmap_count_set(b->bitmap, 0, b->length);
        if (counted != b->free) {
            PartitionObjRef p = pmapDest_->partitionByID(id);
            qv_log(hv::format("inconsistencies detected: free count mismatch (%@, %llu, %llu)",
                              p ? p->name() : std::string("?"), static_cast<unsigned long long>(counted),
                              static_cast<unsigned long long>(b->free)));
            failureReason_ = HVLocalized(
                "Quorvane detected inconsistencies on your disk. Please check and repair all volumes before "
                "proceeding.");
            return false;
        }
    }

    // 2: free space now.
    for (const auto& z : pmap_->orderedZones())
        if (z->isFree() && z->size() > 0) insertAndMerge(freeExtents_, region(z->base(), z->size()));

    // 3: finished destination space, and the work in all.
    bool started = false, lastMoving = false;
    // The current run of space that needs no filling. The first run reaches from block 0 to the
    // first moving partition; later ones join touching zones that are free or stay put. If only
    // one partition moves, to 150..250, the finished extents become 0..150 and 250 to the end of
    // the disk.
    uint64_t runBase = 0, runEnd = 0, lastMovingEnd = 0;
    for (const auto& z : pmapDest_->orderedZones()) {
        auto* p = z->isFree() ? nullptr : dynamic_cast<const PartitionObj*>(z.get());
        const bool moving = p && moves().bases.count(p->partitionID());
        if (moving) {
            if (!started) {
                started = true;
                runBase = 0;
                runEnd = z->base();
            }
            DiskRegion r(z->base(), z->size(), nullptr);
            // Counts only blocks with data, walking the partition's new place; each extent found
            // advances r by its size until r is used up.
            while (r.size() > 0) {
                GPMRegionRef e = source_->getFirstSourceExtentWithin(r, false);
                if (!e || e->size() == 0) break;
                if (e->hasData()) total_ += e->size();
                r.setBaseFixingEnd(r.base() + std::min(e->size(), r.size()));
            }
            lastMoving = true;
            lastMovingEnd = z->end();
            continue;
        }
        lastMoving = false;
        if (!started || z->size() == 0) continue;
        if (z->base() == runEnd) {
            runEnd = z->end();
        } else {
            if (runEnd > runBase) completedExtents_.push_back(region(runBase, runEnd - runBase));
            runBase = z->base();
            runEnd = z->end();
        }
    }
    // Each block counts twice because it may travel twice: once into parking and once to its
    // place. A direct move earns both counts at once through a progressFactor_ of 2.
    total_ *= 2;
    // Nothing moves, so this succeeds before the map or the disk is touched.
    if (!started) {
        freeExtents_.clear();
        return true;
    }
    if (lastMoving) {
        if (runEnd > runBase) completedExtents_.push_back(region(runBase, runEnd - runBase));
        completedExtents_.push_back(region(lastMovingEnd, kEndOfDisk - lastMovingEnd));
    } else {
        // The last finished extent runs to kEndOfDisk, so a finished extent exists after every
        // range still to fill.
        completedExtents_.push_back(region(runBase, kEndOfDisk - runBase));
    }

    // 4: the map records the move.
    const bool marked = pmap_->willStartGroupMoveOperation(*this);
    // The start hook can fail after a record was already kept, so the move counts as started in
    // that case too.
    started_ = marked || recordKept_;
    if (started_) GroupPartMoveOperation::noteMoveWriting(recordKept_);
    if (!marked) return false;

    // 5: the record on the medium, the mover's state reset.
    if (!diskCache_->flush()) {
        // The reason is taken before the map closes its record, as that call may change errno.
        fail("Disk block write failed (errno %d - %s)");
        pmap_->finishedGroupMoveOperation(*this);
        return false;
    }
    diskCache_->invalidate();
    memoryChunks_.clear();
    storedExtents_.clear();
    memoryUsed_ = 0;
    progress_ = 0;
    progressDelta(0);

    // 6: fill free space until every partition is in place. A step writes
    // only space that was free at its start, so its moves need no sync of
    // their own: the map's flush before it records the step is the one
    // point the step's data must reach the medium by.
    diskCache_->setDelegate(this);
    diskCache_->setMovesSyncAtFlush(true);
    try {
        while (fillFreeExtent()) {
        }
    } catch (...) {
        qv_log(hv::format("exception thrown whilst moving partitions (counter %u)", static_cast<unsigned>(counter_)));
        // The cache belongs to the caller, so its delegate and sync mode are reset on this path as
        // well; otherwise it would keep pointing at this mover after its end.
        diskCache_->setMovesSyncAtFlush(false);
        diskCache_->setDelegate(nullptr);
        throw;
    }
    diskCache_->setMovesSyncAtFlush(false);
    diskCache_->setDelegate(nullptr);
    // The loop ends the same way when the work is done and when a step fails; failed_ tells the
    // two apart.
    failed = failed_;
    // A record counting more steps than the move takes was not left by this
    // move: finishing it would be a guess. Its replay wrote nothing.
    if (!failed && !runningWithoutSafety_ && counter_ < repairCounter()) {
        failureReason_ = hv::format(
            HVLocalized("The disk's record of the interrupted move counts %u finished steps, but the move takes only "
                        "%u: the record does not describe this move, so the disk is left as it is."),
            static_cast<unsigned>(repairCounter()), static_cast<unsigned>(counter_));
        freeExtents_.clear();
        usableFreeExtents_.clear();
        completedExtents_.clear();
        storedExtents_.clear();
        memoryChunks_.clear();
        return false;
    }

    // 7: the map closes its record.
    if (!pmap_->finishedGroupMoveOperation(*this)) failed = true;

    // 8: a finished move leaves nothing parked.
    if (!failed) {
        // A difference is only logged, since progress is for display and does not decide whether
        // the move succeeded.
        if (progress_ != total_)
            qv_log(hv::format("warning: progress (%llu) != total (%llu)", static_cast<unsigned long long>(progress_),
                              static_cast<unsigned long long>(total_)));
        if (!storedExtents_.empty()) {
            std::string list;
            for (const auto& s : storedExtents_) list += s->description() + " ";
            internalError(hv::format("stored extents remain %@, map before: %@, moves: %@, safety disabled at: %u, "
                                     "repair counter: %u)",
                                     list, pmap_->description(), operation_->command(),
                                     static_cast<unsigned>(counterWhenSafetyDisabled_),
                                     static_cast<unsigned>(repairCounter())),
                          __LINE__);
        }
        if (!memoryChunks_.empty()) internalError("memory chunks remain", __LINE__);
    }
    // 9: drop the extent lists.
    freeExtents_.clear();
    usableFreeExtents_.clear();
    completedExtents_.clear();
    storedExtents_.clear();
    memoryChunks_.clear();
    // A failure reason set along the way fails the move even when the steps themselves succeeded.
    return !failed && !failureReason_;
}

// Tells the map that step counter_ is finished. Replayed steps and steps that copied nothing leave
// somethingDone_ false and write no record; the next recorded step carries the higher counter and
// so covers them. With safety off there is no record to update.
bool PartitionMover::recordStep() {
    if (!somethingDone_ || runningWithoutSafety_) return true;
    somethingDone_ = false;
    if (!pmap_->updateCounterForGroupMoveOperation(*this)) {
        failed_ = true;
        return false;
    }
    return true;
}

// Does one piece of work and answers whether to go on. Sorting free space writes nothing and takes
// no step number; filling and making a hole each take one. After a change to the lists it returns
// at once, because the index i no longer fits them, and the next call scans from the start.
bool PartitionMover::fillFreeExtent() {
    const uint64_t memoryLimit = gMemoryLimit.load(), largeExtent = gLargeExtent.load();
    for (size_t i = 0; i < freeExtents_.size(); ++i) {
        DiskRegionRef F = freeExtents_[i];
        // 1: the finished extent F begins in, or the next one.
        auto it = std::upper_bound(completedExtents_.begin(), completedExtents_.end(), F->base(),
                                   [](uint64_t x, const DiskRegionRef& e) { return x < e->base(); });
        DiskRegionRef before = it != completedExtents_.begin() ? *(it - 1) : nullptr;
        DiskRegionRef C;
        if (before && before->end() > F->base())
            C = before;
        else if (it != completedExtents_.end())
            C = *it;
        // 2: F begins inside finished space: it becomes parking space.
        if (C && C->base() <= F->base()) {
            // Finished space is not filled again, so its free part can hold parked data. What
            // sticks out past C goes back on the free list and is looked at again.
            const uint64_t end = std::min(F->end(), C->end());
            freeExtents_.erase(freeExtents_.begin() + i);
            insertAndMerge(usableFreeExtents_, region(F->base(), end - F->base()));
            if (F->end() > C->end()) insertAndMerge(freeExtents_, region(C->end(), F->end() - C->end()));
            return true;
        }
        // 3: F reaches into the finished extent after it.
        if (C && F->end() > C->base()) {
            // Split into up to three parts. With F at 200..1000 and C at 250..600, 200..250 and
            // 600..1000 stay free and 250..600 becomes parking space.
            const uint64_t fEnd = F->end();
            freeExtents_.erase(freeExtents_.begin() + i);
            insertAndMerge(freeExtents_, region(F->base(), C->base() - F->base()));
            const uint64_t end = std::min(fEnd, C->end());
            insertAndMerge(usableFreeExtents_, region(C->base(), end - C->base()));
            if (fEnd > C->end()) insertAndMerge(freeExtents_, region(C->end(), fEnd - C->end()));
            return true;
        }
        // 4: F lies in a range still to fill.
        const uint64_t gapStart = before ? before->end() : 0;
        const uint64_t gapEnd = C ? C->base() : kEndOfDisk;
        // Keeps small free extents in a wide gap from being filled bit by bit while a large hole
        // could be made instead. With safety on, a limit of 1000, F of 300 and a gap of 5000
        // blocks, a parking extent of 2000 passes F over, while one of 800 lets it be filled. With
        // safety on, only the extent lists and the limit decide, so a replay chooses alike.
        const bool largeUsable = !usableFreeExtents_.empty() && usableFreeExtents_.front()->size() > largeExtent;
        const bool choose = F->size() > largeExtent || gapEnd - gapStart <= largeExtent ||
                            (!largeUsable && (!runningWithoutSafety_ || memoryUsed_ >= memoryLimit));
        if (!choose) continue;
        // 6: fill it.
        freeExtents_.erase(freeExtents_.begin() + i);
        // Raised before the work, because fillInRegion compares it with the repair counter to tell
        // a replay from a real step.
        counter_ += 1;
        if (!fillInRegion(*F)) {
            failed_ = true;
            return false;
        }
        // The record comes before the next step, which may overwrite the places this step read
        // from. After an interruption, a repair must not read them again.
        if (!recordStep()) return false;
        markCompletedBetween(F->base(), F->end());
        // A single remaining finished extent covers the whole disk, which ends the move.
        return completedExtents_.size() >= 2;
    }
    // 5: no free extent can be filled yet: make a hole.
    return makeHole();
}

// Gathers source pieces that follow one another, so that a long run enters the free list as one
// extent. Only a piece starting where the pending one ends is joined; another flushes it first.
void PartitionMover::notePending(uint64_t base, uint64_t size) {
    if (size == 0) return;
    if (pendingSize_ && pendingBase_ + pendingSize_ == base) {
        pendingSize_ += size;
        return;
    }
    flushPending();
    pendingBase_ = base;
    pendingSize_ = size;
}

void PartitionMover::flushPending() {
    if (pendingSize_) insertAndMerge(freeExtents_, region(pendingBase_, pendingSize_));
    pendingSize_ = 0;
}

// Brings the data that belongs in R there and frees where it came from. R holds destination
// positions, the extents found hold source positions. The freed places are listed but not written
// during this step, so a step cut short can run again from intact data. In a replay the lists
// change in the same way without disk access.
bool PartitionMover::fillInRegion(const DiskRegion& R) {
    // With a repair counter of 5, steps 1 to 5 only update the lists and step 6 is the first to
    // write.
    const bool perform = counter_ > repairCounter();
    DiskRegion r(R.base(), R.size(), nullptr);
    pendingSize_ = 0;
    while (true) {
        GPMRegionRef e = r.size() ? source_->getFirstSourceExtentWithin(r, false) : nullptr;
        if (!e || e->size() == 0) {
            flushPending();
            return true;
        }
        // Source and destination can be equal only for data that does not move, and such space is
        // never left to fill.
        if (e->base() == r.base())
            internalError(hv::format("unexpected result from getFirstSourceExtent:between:and:inSourceMap: base: %llu, "
                                     "partition map: %@, moves: %@, %@",
                                     static_cast<unsigned long long>(r.base()), pmap_->description(),
                                     operation_->command(), e->description()),
                          __LINE__);
        uint64_t eBase = e->base();
        uint64_t left = std::min(e->size(), r.size());
        const bool hasData = e->hasData();
        while (left > 0) {
            uint64_t n = left;
            // A piece never runs into data held in memory or parked on disk
            // further on: that data is read from where it was kept, its
            // source range is free and may already be written.
            if (hasData) n = std::min(n, nextBaseAfter(memoryChunks_, eBase) - eBase);
            n = std::min(n, nextBaseAfter(storedExtents_, eBase) - eBase);
            // Data held in memory.
            auto mIt = hasData ? findHolding(memoryChunks_, eBase) : memoryChunks_.end();
            const bool fromMemory = mIt != memoryChunks_.end();
            GPMRegionRef M;
            if (fromMemory) {
                M = *mIt;
                n = std::min(n, M->end() - eBase);
            }
            // Data parked on disk.
            auto sIt = findHolding(storedExtents_, eBase);
            uint64_t src = eBase;
            if (sIt != storedExtents_.end()) {
                n = std::min(n, (*sIt)->end() - eBase);
                // Parked extents keep their original base, and the delta leads to the copy: if
                // 150..200 is parked at 900, the delta is 750 and block 160 is read from 910.
                // Parking already earned one progress count, so the factor is 1 here.
                src = static_cast<uint64_t>(static_cast<int64_t>(eBase) + (*sIt)->storedLocationDelta());
                progressFactor_ = 1;
            } else {
                progressFactor_ = 2;
            }
            const bool stored = sIt != storedExtents_.end();
            if (fromMemory) {
                const uint8_t* bytes = M->data()->data() + (eBase - M->base()) * kBlock;
                if (perform) {
                    if (!diskCache_->writeToBlockCount(r.base() * kBlock, bytes, static_cast<uint32_t>(n))) {
                        fail("Disk block write failed (errno %d - %s)");
                        return false;
                    }
                    somethingDone_ = true;
                }
                observe('w', eBase, r.base(), n, perform);
                // The chunk keeps what lies before and after the piece.
                const uint64_t mBase = M->base(), mEnd = M->end();
                // Held separately because the chunk is replaced by its unused parts. If chunk
                // 100..200 gives up 120..150, the head keeps 100..120 and the tail 150..200, whose
                // bytes begin at offset 50 * 512 = 25600.
                auto data = M->data();
                memoryChunks_.erase(mIt);
                if (eBase > mBase) {
                    auto head = GPMRegion::regionFrom(*M);
                    head->setBase(mBase);
                    head->setSize(eBase - mBase);
                    head->setData(std::make_shared<std::vector<uint8_t>>(data->begin(),
                                                                         data->begin() + (eBase - mBase) * kBlock));
                    insertByBase(memoryChunks_, head);
                }
                if (eBase + n < mEnd) {
                    auto tail = GPMRegion::regionFrom(*M);
                    tail->setBase(eBase + n);
                    tail->setSize(mEnd - eBase - n);
                    tail->setData(std::make_shared<std::vector<uint8_t>>(data->begin() + (eBase + n - mBase) * kBlock,
                                                                         data->end()));
                    insertByBase(memoryChunks_, tail);
                }
                memoryUsed_ -= n;
                progressDelta(n);
            } else if (hasData) {
                progressAtStart_ = progress_;
                if (perform) {
                    if (!diskCache_->moveFrom(src * kBlock, r.base() * kBlock, n)) {
                        fail("Disk block move failed (errno %d - %s)");
                        return false;
                    }
                    somethingDone_ = true;
                }
                observe('m', src, r.base(), n, perform);
                // Sets the exact end value, whatever the cache reported through progressed during
                // the move.
                progress_ = progressAtStart_ + n * progressFactor_;
                progressDelta(0);
            }
            if (stored) {
                // The same piece leaves the parked extent even if its bytes came from memory,
                // which keeps both lists in step. The delta is the same for each block, so it also
                // holds for the head and the tail.
                GPMRegionRef S = *sIt;
                const uint64_t sBase = S->base(), sEnd = S->end();
                storedExtents_.erase(sIt);
                if (eBase > sBase) {
                    auto head = GPMRegion::regionFrom(*S);
                    head->setBase(sBase);
                    head->setSize(eBase - sBase);
                    insertByBase(storedExtents_, head);
                }
                if (eBase + n < sEnd) {
                    auto tail = GPMRegion::regionFrom(*S);
                    tail->setBase(eBase + n);
                    tail->setSize(sEnd - eBase - n);
                    insertByBase(storedExtents_, tail);
                }
            }
            // The place the data came from is free now; data held only in
            // memory came from a hole whose range was freed with the hole.
            if (!(fromMemory && !stored)) notePending(src, n);
            // The destination and the source position advance by the same amount, so r.base()
            // remains the place for eBase.
            r.setBaseFixingEnd(r.base() + n);
            eBase += n;
            left -= n;
        }
    }
}

// Empties part of the first unfinished range when no free extent is worth filling, so that the
// next calls have room. With safety on the data goes to parking space, and to memory as far as the
// limit allows; the memory copy only saves reading it back.
bool PartitionMover::makeHole() {
    const uint64_t memoryLimit = gMemoryLimit.load();
    // 1: nothing is left to fill.
    if (completedExtents_.size() <= 1) return false;
    // 2: the first range still to fill, from its first block that is not
    // free up to the next free extent.
    uint64_t base = completedExtents_[0]->end();
    uint64_t end = completedExtents_[1]->base();
    // Repeated until nothing changes, since the new base may lie in an extent already passed over.
    // With a gap of 100..500 and free extents 100..150 and 300..320, base becomes 150 and the hole
    // is 150..300.
    for (bool moved = true; moved;) {
        moved = false;
        for (const auto& f : freeExtents_)
            if (f->base() <= base && f->end() > base) {
                base = f->end();
                moved = true;
            }
    }
    if (base >= end) internalError("makeHole: unexpected result", __LINE__);
    for (const auto& f : freeExtents_)
        if (f->base() > base && f->base() < end) end = f->base();
    auto hole = GPMRegion::regionFrom(*region(base, end - base));

    // 3: unsafe mode holds data in memory only.
    uint64_t d = 0;
    // The switch is made only here, between steps. The map after the move must reach the medium
    // first, because from now on no step is recorded and holes live in memory alone. Extents
    // parked earlier are still read from their parking places.
    if (safetyDisabled_.load() && !runningWithoutSafety_) {
        std::shared_ptr<PartitionMap> after = operation_->apply();
        if (!after || !after->writePartitionMapWithDiskCache(diskCache_) || !diskCache_->flush()) {
            fail("Disk block write failed (errno %d - %s)");
            failed_ = true;
            return false;
        }
        diskCache_->invalidate();
        runningWithoutSafety_ = true;
        qv_log(hv::format("safety disabled at %u", static_cast<unsigned>(counter_)));
        counterWhenSafetyDisabled_ = counter_;
    }
    const bool safe = !runningWithoutSafety_;
    if (safe) {
        // 4: park in the largest free extent inside finished space.
        if (usableFreeExtents_.empty()) internalError("No usable free space for storing things", __LINE__);
        DiskRegionRef U = usableFreeExtents_.front();
        usableFreeExtents_.erase(usableFreeExtents_.begin());
        // The hole shrinks to the parking space, or the rest of that space is given back. A hole
        // of 150..300 with parking at 900..1000 becomes 150..250 with a delta of 750.
        if (hole->size() > U->size()) hole->setSize(U->size());
        if (hole->size() < U->size())
            insertAndMerge(usableFreeExtents_, region(U->base() + hole->size(), U->size() - hole->size()));
        hole->setStoredLocationDelta(static_cast<int64_t>(U->base()) - static_cast<int64_t>(hole->base()));
        d = U->base();
    }

    // 5: the next step; one the disk already records is only replayed.
    counter_ += 1;
    // A replayed hole loads nothing into memory; later steps find its data through the parked
    // extent added below.
    if (counter_ <= repairCounter()) {
        observe('h', hole->base(), d, hole->size(), false);
        progressDelta(hole->size());
    } else {
        // 6: the hole's data into memory and the parking space.
        progressFactor_ = 1;
        DiskRegion r(hole->base(), hole->size(), nullptr);
        while (r.size() > 0) {
            GPMRegionRef e = source_->getFirstSourceExtentWithin(r, true);
            if (!e || e->size() == 0) break;
            const uint64_t eSize = std::min(e->size(), r.size());
            uint64_t eBase = e->base(), eLeft = eSize;
            if (!e->hasData()) {
                // The parking position advances past unused blocks too: one delta serves the whole
                // hole, so each block must keep its distance.
                d += eSize;
                r.setBaseFixingEnd(r.base() + eSize);
                continue;
            }
            while (memoryUsed_ < memoryLimit && eLeft > 0) {
                // With a limit of 100 blocks, 70 in use and 50 left to take, 30 go into memory.
                // The other 20 are then moved on the disk, or end the hole if safety is off.
                const uint64_t m = std::min(eLeft, memoryLimit - memoryUsed_);
                auto bytes = std::make_shared<std::vector<uint8_t>>(m * kBlock);
                if (!diskCache_->readFromBlockCount(eBase * kBlock, bytes->data(), static_cast<uint32_t>(m))) {
                    fail("Disk block read failed (errno %d - %s)");
                    failed_ = true;
                    return false;
                }
                observe('r', eBase, safe ? d : eBase, m, true);
                if (safe) {
                    if (!diskCache_->writeToBlockCount(d * kBlock, bytes->data(), static_cast<uint32_t>(m))) {
                        fail("Disk block write failed (errno %d - %s)");
                        failed_ = true;
                        return false;
                    }
                    somethingDone_ = true;
                }
                auto chunk = GPMRegion::regionFrom(*e);
                chunk->setBase(eBase);
                chunk->setSize(m);
                chunk->setHasData(true);
                chunk->setData(std::move(bytes));
                insertByBase(memoryChunks_, chunk);
                memoryUsed_ += m;
                eBase += m;
                eLeft -= m;
                d += m;
                progressDelta(m);
            }
            if (eLeft > 0) {
                if (!safe) {
                    // Memory is full: the hole ends here.
                    hole->setSize(eBase - hole->base());
                    break;
                }
                progressAtStart_ = progress_;
                if (!diskCache_->moveFrom(eBase * kBlock, d * kBlock, eLeft)) {
                    fail("Disk block move failed (errno %d - %s)");
                    failed_ = true;
                    return false;
                }
                observe('m', eBase, d, eLeft, true);
                progress_ = progressAtStart_ + eLeft;
                progressDelta(0);
                somethingDone_ = true;
                d += eLeft;
            }
            r.setBaseFixingEnd(r.base() + eSize);
        }
        // Recorded before the hole is listed as free: once its old place may be overwritten, a
        // repair has to know that the parked copy is the one to read.
        if (!recordStep()) return false;
    }
    // 7: the hole is free space now, its data parked.
    if (hole->size() == 0) internalError("makeHole: unexpected result", __LINE__);
    insertAndMerge(freeExtents_, region(hole->base(), hole->size()));
    if (safe) insertByBase(storedExtents_, hole);
    return true;
}

// Keeps the finished extents sorted and joined where they touch, which the end test relies on when
// it counts them. With 0..150 and 250 to the end, marking 200..250 extends the second extent down
// to 200, and marking 150..200 then joins both into one.
void PartitionMover::markCompletedBetween(uint64_t a, uint64_t b) {
    if (b <= a) return;
    auto it = std::upper_bound(completedExtents_.begin(), completedExtents_.end(), a,
                               [](uint64_t x, const DiskRegionRef& e) { return x < e->base(); });
    const bool joinsNext = it != completedExtents_.end() && (*it)->base() == b;
    const bool joinsPrev = it != completedExtents_.begin() && (*(it - 1))->end() == a;
    if (joinsPrev && joinsNext) {
        (*(it - 1))->setEnd((*it)->end());
        completedExtents_.erase(it);
    } else if (joinsPrev) {
        (*(it - 1))->setEnd(b);
    } else if (joinsNext) {
        (*it)->setBaseFixingEnd(a);
    } else {
        completedExtents_.insert(it, region(a, b - a));
    }
}
