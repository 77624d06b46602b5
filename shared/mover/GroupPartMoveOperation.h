// The one queued operation of a disk that moves partitions: the moves the
// planner calculated and the moves the user made by hand. Applying it moves
// the partitions in the map; committing it runs a PartitionMover over the
// disk and then writes the map. Map readers that find the record of an
// interrupted move make one with the recorded moves and a repair counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/planner/GPMRegion.h"
#include "shared/operations/PartOperation.h"

class PartitionMover;

// Process-wide: fresh moves copy only the blocks a volume uses when its
// support class gives a used-block bitmap. Initially on.
extern std::atomic<bool> gUseFastPartitionMovement;

class GroupPartMoveOperation : public PartDiskOperation {
public:
    using UsedBitmaps = GPMExtentSource::UsedBitmaps;

    // initWithDevice:moves:manualMoves: for the whole disk.
    GroupPartMoveOperation(PartitionMapDeviceRef disk, PartitionMoves calculatedMoves, PartitionMoves manualMoves);
    static std::shared_ptr<GroupPartMoveOperation> groupMoveOperationForDevice(PartitionMapDeviceRef disk,
                                                                                PartitionMoves moves,
                                                                                PartitionMoves manualMoves = {});
    ~GroupPartMoveOperation() override;

    PartOperationRef copy() const override;
    std::string className() const override { return "GroupPartMoveOperation"; }

    const PartitionMoves& calculatedMoves() const { return calculatedMoves_; }
    const PartitionMoves& manualMoves() const { return manualMoves_; }
    uint64_t repairCounter() const { return repairCounter_; }
    void setRepairCounter(uint64_t c) { repairCounter_ = c; }
    // The mover while a commit runs (the user interface may turn safety
    // off through it), else null.
    PartitionMover* mover() const { return mover_.load(); }
    // Turns off the crash-safe record of this move from any thread: at once
    // when the mover runs, else as soon as it starts. Never touches a mover
    // that is being torn down.
    void requestSafetyDisabled();
    bool safetyDisabledRequested() const { return safetyOffRequested_.load(); }
    bool moreThanOnePartition() const { return moreThanOnePartition_; }
    void setMoreThanOnePartition(bool v) { moreThanOnePartition_ = v; }

    // Manual moves, then calculated moves over them, without entries for
    // partitions the map before does not hold or that stay where they are.
    // Cached until cacheDescriptiveDetails. Raises "Oops!" without a map
    // before.
    const PartitionMoves& combinedMoves() const;

    std::shared_ptr<PartitionMap> apply() override;
    bool commitWithDiskCache(DiskCache& cache, PartMapController& controller) override;
    // The data part of the commit: runs a mover over the disk from startMap.
    // Sets the failure reason and answers false when the move fails.
    bool moveData(DiskCache& cache, const PartitionMap& startMap, UsedBitmaps usedBitmaps = {});

    static const std::set<std::string>& classOrder();
    std::optional<std::set<std::string>> order() const override { return classOrder(); }

    std::string descriptiveName() const override;
    std::vector<std::string> warnings() const override;
    std::string statusString() const override;
    ValueDict parameters() const override;
    std::optional<std::string> formattedParameters() const override { return std::string(); }
    std::string command() const override;
    void cacheDescriptiveDetails(const PartMapValue& map) override;
    // The partitions that move, by name and place (ID and place when they
    // have no name), joined with ", ".
    std::string movingPartitionsText() const;

    // What the end of this process would leave on the disk of the move
    // under way, or of the last move that failed: Clean (no move has
    // written, or the last one finished), Recorded (the disk keeps a record
    // of the move, which a repair finishes) or Unrecorded (data moved on a
    // map that keeps no record: the moving partitions may be damaged). One
    // move commits at a time; lock-free, so that a signal handler may read
    // it.
    enum class Exposure : int { Clean = 0, Recorded = 1, Unrecorded = 2 };
    static Exposure exposure();
    // Set by the mover once it has passed the map's start hook.
    static void noteMoveWriting(bool recorded);

    // The controller a map's stored move commits under: the one set here,
    // else the controller of the repair running on this thread
    // (RepairScope), else null (the caller takes the process-wide one).
    void setCommitController(PartMapController* c) { commitController_ = c; }
    PartMapController* commitController() const;
    // What a map's repairDiskWithDiskCache does with its stored move: tells
    // the delegate, makes it this operation's delegate and commits on the
    // cache, under the controller of the running repair (RepairScope), else
    // the process-wide one.
    bool commitRepair(DiskCache& cache, PartOperationDelegate* delegate);
    // The controller of the repair running on this thread.
    class RepairScope {
    public:
        explicit RepairScope(PartMapController& controller);
        ~RepairScope();
        RepairScope(const RepairScope&) = delete;
        RepairScope& operator=(const RepairScope&) = delete;

    private:
        PartMapController* previous_;
    };

protected:
    GroupPartMoveOperation(const GroupPartMoveOperation& other);

private:
    static std::string recordKeptText();
    std::string unrecordedDamageText() const;

    PartitionMoves manualMoves_;
    PartitionMoves calculatedMoves_;
    uint64_t repairCounter_ = 0;
    std::atomic<PartitionMover*> mover_{nullptr};
    // Guards the mover's start and end against requestSafetyDisabled.
    std::mutex moverLock_;
    std::atomic<bool> safetyOffRequested_{false};
    bool moreThanOnePartition_ = false;
    mutable std::optional<PartitionMoves> cachedCombinedMoves_;
    PartMapController* commitController_ = nullptr;
};
