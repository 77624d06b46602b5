// The partition mover: copies the data of every partition of one group move
// from its present place to its new place on the same disk, in numbered
// steps. The only temporary store is free space that no moved partition
// needs and up to 64 MiB of memory. Every step writes only space that is
// free at its start, so it can be repeated after an interruption; the map's
// group-move hooks record the last finished step on the disk, and a later
// run with that step as its repair counter replays the earlier steps without
// touching the disk and finishes the rest.
//
// Counted in 512-byte blocks throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/DiskCache.h"
#include "shared/planner/GPMRegion.h"
#include "shared/model/PartitionMap.h"

class GroupPartMoveOperation;

class PartitionMover : public DiskCacheDelegate {
public:
    using UsedBitmaps = GPMExtentSource::UsedBitmaps;

    static constexpr uint64_t kMaxMemoryBlocks = 0x20000;      // 64 MiB parked in memory
    static constexpr uint64_t kLargeExtent = 0xFFFF;           // more than this counts as large
    static constexpr uint64_t kEndOfDisk = 0x7FFFFFFFFFFFFFFFull;
    // Smaller limits let tests reach the memory and large-extent paths on
    // small images; 0 restores the defaults. A repair must run with the
    // limits of the run it finishes.
    static void setLimitsForTesting(uint64_t memoryBlocks, uint64_t largeExtent);

    // The source map is a copy of startMap without the partitions ignored
    // for moving; the destination map is that copy with the operation's
    // moves applied. When the moves cannot be applied, go() fails before
    // writing anything.
    PartitionMover(GroupPartMoveOperation& operation, DiskCache& diskCache, const PartitionMap& startMap,
                   UsedBitmaps usedBitmaps = {});
    ~PartitionMover() override;
    PartitionMover(const PartitionMover&) = delete;
    PartitionMover& operator=(const PartitionMover&) = delete;

    // Performs the whole move: false with failureReason() set (or unset when
    // a map hook refused without giving one).
    bool go();

    // ---- for the map's group-move hooks ----
    // Whether both the map moved from and the map moved to can be written;
    // otherwise false with the failure reason set. Asked before anything is
    // marked or moved, since a move whose map is then refused would leave
    // the data where no entry points.
    bool mapsCanBeWritten();
    uint64_t counter() const { return counter_; }
    void setCounter(uint64_t c) { counter_ = c; }
    // Anything the hooks keep across the move (the hook knows its type).
    void saveUserData(std::shared_ptr<void> data) { userData_ = std::move(data); }
    const std::shared_ptr<void>& userData() const { return userData_; }
    DiskCache& diskCache() const { return *diskCache_; }
    // The operation's combined moves.
    const PartitionMoves& moves() const;
    // The last step recorded before the interruption (0: a fresh move).
    uint64_t repairCounter() const;
    PartitionMap& sourceMap() const { return *pmap_; }
    PartitionMap& destMap() const { return *pmapDest_; }
    GroupPartMoveOperation& operation() const { return *operation_; }
    // Set by a map's start hook once the disk reads as needing repair: an
    // interruption from then on is finished by a repair.
    void setRecordKept(bool v) { recordKept_ = v; }
    bool recordKept() const { return recordKept_; }
    // Whether the move went past its start hook (the disk may have been
    // written).
    bool started() const { return started_; }
    const std::optional<std::string>& failureReason() const { return failureReason_; }
    void setFailureReason(std::optional<std::string> reason) { failureReason_ = std::move(reason); }

    // ---- set from the user interface while the move runs ----
    // Stop keeping the move repairable (takes effect at the next hole).
    bool safetyDisabled() const { return safetyDisabled_.load(); }
    void setSafetyDisabled(bool v) { safetyDisabled_.store(v); }
    bool runningWithoutSafety() const { return runningWithoutSafety_; }
    uint64_t counterWhenSafetyDisabled() const { return counterWhenSafetyDisabled_; }

    // ---- progress ----
    uint64_t progress() const { return progress_; }
    uint64_t total() const { return total_; }
    void progressDelta(uint64_t blocks);

    // ---- disk cache delegate ----
    bool respondsToProgressed() const override { return true; }
    void progressed(uint64_t blocksDone) override;
    std::optional<int> didEncounterBadBlock() override;

    // One transfer of a step, as the step makes it (tests compare the steps
    // of an interrupted run and its repair): kind 'm' move, 'r' read into
    // memory, 'w' write from memory; source and destination in blocks
    // (source of a write from memory: the block the data came from).
    struct Transfer {
        uint64_t step;
        char kind;
        uint64_t source;
        uint64_t destination;
        uint64_t count;
        bool performed;  // false: replayed step, the disk was not touched
    };
    void setTransferObserver(std::function<void(const Transfer&)> observer) { observer_ = std::move(observer); }

private:
    bool fillFreeExtent();
    bool fillInRegion(const DiskRegion& region);
    bool makeHole();
    void markCompletedBetween(uint64_t a, uint64_t b);
    bool recordStep();
    void fail(const char* format);
    void freeRange(uint64_t base, uint64_t size);
    void notePending(uint64_t base, uint64_t size);
    void flushPending();
    void observe(char kind, uint64_t source, uint64_t destination, uint64_t count, bool performed);
    [[noreturn]] void internalError(const std::string& text, unsigned line) const;

    GroupPartMoveOperation* operation_;
    DiskCache* diskCache_;
    std::shared_ptr<PartitionMap> pmap_;
    std::shared_ptr<PartitionMap> pmapDest_;
    bool destMapValid_ = true;
    std::unique_ptr<GPMExtentSource> source_;
    GPMExtentList freeExtents_;
    GPMExtentList usableFreeExtents_;
    std::vector<DiskRegionRef> completedExtents_;  // by base
    std::vector<GPMRegionRef> storedExtents_;      // by base
    std::optional<std::string> failureReason_;
    UsedBitmaps usedBitmaps_;
    uint64_t progress_ = 0;
    uint64_t total_ = 0;
    uint64_t progressAtStart_ = 0;
    uint32_t progressFactor_ = 2;
    uint64_t counter_ = 0;
    std::shared_ptr<void> userData_;
    std::atomic<bool> safetyDisabled_{false};
    bool runningWithoutSafety_ = false;
    uint64_t memoryUsed_ = 0;
    std::vector<GPMRegionRef> memoryChunks_;  // by base
    bool somethingDone_ = false;
    bool failed_ = false;
    bool recordKept_ = false;
    bool started_ = false;
    uint64_t counterWhenSafetyDisabled_ = 0;
    // Source space freed by the running fill, not yet listed.
    uint64_t pendingBase_ = 0;
    uint64_t pendingSize_ = 0;
    std::function<void(const Transfer&)> observer_;
};
