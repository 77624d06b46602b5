#include "shared/mover/GroupPartMoveOperation.h"

#include <cerrno>
#include <cstring>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "shared/controller/PartMapController.h"
#include "shared/mover/PartitionMover.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/QVLog.h"

std::atomic<bool> gUseFastPartitionMovement{true};

namespace {
thread_local PartMapController* tRepairController = nullptr;
std::atomic<int> gExposure{0};
static_assert(std::atomic<int>::is_always_lock_free);
}  // namespace

GroupPartMoveOperation::Exposure GroupPartMoveOperation::exposure() {
    return static_cast<Exposure>(gExposure.load());
}

void GroupPartMoveOperation::noteMoveWriting(bool recorded) {
    gExposure.store(static_cast<int>(recorded ? Exposure::Recorded : Exposure::Unrecorded));
}

GroupPartMoveOperation::RepairScope::RepairScope(PartMapController& controller) : previous_(tRepairController) {
    tRepairController = &controller;
}

GroupPartMoveOperation::RepairScope::~RepairScope() { tRepairController = previous_; }

PartMapController* GroupPartMoveOperation::commitController() const {
    return commitController_ ? commitController_ : tRepairController;
}

bool GroupPartMoveOperation::commitRepair(DiskCache& cache, PartOperationDelegate* delegate) {
    if (delegate) delegate->willPerformHiddenOperation(*this);
    setDelegate(delegate);
    PartMapController* controller = commitController();
    return commitWithDiskCache(cache, controller ? *controller : PartMapController::sharedController());
}

GroupPartMoveOperation::GroupPartMoveOperation(PartitionMapDeviceRef disk, PartitionMoves calculatedMoves,
                                               PartitionMoves manualMoves)
    : PartDiskOperation(std::move(disk), -1),
      manualMoves_(std::move(manualMoves)),
      calculatedMoves_(std::move(calculatedMoves)) {}

GroupPartMoveOperation::GroupPartMoveOperation(const GroupPartMoveOperation& other)
    : PartDiskOperation(other),
      manualMoves_(other.manualMoves_),
      calculatedMoves_(other.calculatedMoves_),
      repairCounter_(other.repairCounter_),
      moreThanOnePartition_(other.moreThanOnePartition_),
      commitController_(other.commitController_) {}

GroupPartMoveOperation::~GroupPartMoveOperation() = default;

std::shared_ptr<GroupPartMoveOperation> GroupPartMoveOperation::groupMoveOperationForDevice(
    PartitionMapDeviceRef disk, PartitionMoves moves, PartitionMoves manualMoves) {
    return std::make_shared<GroupPartMoveOperation>(std::move(disk), std::move(moves), std::move(manualMoves));
}

void GroupPartMoveOperation::requestSafetyDisabled() {
    std::lock_guard<std::mutex> g(moverLock_);
    safetyOffRequested_ = true;
    if (PartitionMover* m = mover_.load()) m->setSafetyDisabled(true);
}

PartOperationRef GroupPartMoveOperation::copy() const {
    return std::shared_ptr<GroupPartMoveOperation>(new GroupPartMoveOperation(*this));
}

const PartitionMoves& GroupPartMoveOperation::combinedMoves() const {
    if (cachedCombinedMoves_) return *cachedCombinedMoves_;
    const PartMapValue& before = partitionMapBefore();
    if (before.isNone()) throw HVException("NSInternalInconsistencyException", "Oops!");
    PartitionMoves combined;
    combined.bases = manualMoves_.bases;
    for (const auto& [id, base] : calculatedMoves_.bases) combined.bases[id] = base;
    combined.ignoreReservedSpaces = manualMoves_.ignoreReservedSpaces || calculatedMoves_.ignoreReservedSpaces;
    for (auto it = combined.bases.begin(); it != combined.bases.end();) {
        PartitionObjRef p = before.isMap() ? before.map->partitionByID(it->first) : nullptr;
        if (!p || p->base() == it->second)
            it = combined.bases.erase(it);
        else
            ++it;
    }
    cachedCombinedMoves_ = std::move(combined);
    return *cachedCombinedMoves_;
}

std::shared_ptr<PartitionMap> GroupPartMoveOperation::apply() {
    const PartMapValue& before = partitionMapBefore();
    if (!before.isMap()) return nullptr;
    std::shared_ptr<PartitionMap> map = before.map->copy();
    if (!map->movePartitions(combinedMoves())) return nullptr;
    return map;
}

namespace {
std::string errnoText(const char* format, int err) {
    return hv::format(HVLocalized(format), err, std::strerror(err));
}
}  // namespace

bool GroupPartMoveOperation::moveData(DiskCache& cache, const PartitionMap& startMap, UsedBitmaps usedBitmaps) {
    auto mover = std::make_unique<PartitionMover>(*this, cache, startMap, std::move(usedBitmaps));
    {
        std::lock_guard<std::mutex> g(moverLock_);
        if (safetyOffRequested_) mover->setSafetyDisabled(true);
        mover_.store(mover.get());
    }
    bool ok = false;
    std::optional<std::string> reason;
    try {
        ok = mover->go();
        reason = mover->failureReason();
    } catch (const std::exception& e) {
        // The record on the disk still describes the move: a repair can
        // finish it.
        ok = false;
        reason = hv::format(HVLocalized("Moving partitions stopped on an internal error: %@"), std::string(e.what()));
    }
    const bool written = mover->started(), recorded = mover->recordKept();
    {
        std::lock_guard<std::mutex> g(moverLock_);
        mover_.store(nullptr);
    }
    mover.reset();
    cache.invalidate();
    if (ok) return true;
    // Once the disk may have been written, say what became of the moving
    // partitions.
    std::string text = reason.value_or(std::string());
    if (recorded) {
        text += (text.empty() ? "" : " ") + recordKeptText();
    } else if (written) {
        text += (text.empty() ? "" : " ") + unrecordedDamageText();
    }
    setFailureReason(text.empty() ? std::optional<std::string>() : std::optional<std::string>(text));
    return false;
}

std::string GroupPartMoveOperation::recordKeptText() {
    return HVLocalized("The disk keeps a record of the move, so that no other program takes its partitions for "
                       "sound: a repair finishes the move (qvdrive repair, or the repair the program offers when it "
                       "next reads the disk).");
}

std::string GroupPartMoveOperation::unrecordedDamageText() const {
    return hv::format(HVLocalized("This partition map keeps no record of a move, so the move cannot be repaired: %@ "
                                  "may be damaged."),
                      movingPartitionsText());
}

std::string GroupPartMoveOperation::movingPartitionsText() const {
    const PartMapValue& before = partitionMapBefore();
    std::string out;
    if (!before.isMap()) return out;
    for (const auto& [id, base] : combinedMoves().bases) {
        PartitionObjRef p = before.map->partitionByID(id);
        if (!p) continue;
        if (!out.empty()) out += ", ";
        const auto& name = p->storedName();
        out += name && !name->empty()
                   ? hv::format(HVLocalized("\"%@\" (at block %llu)"), *name, static_cast<unsigned long long>(p->base()))
                   : hv::format(HVLocalized("the partition with ID %d at block %llu"), static_cast<int>(id),
                                static_cast<unsigned long long>(p->base()));
    }
    return out;
}

bool GroupPartMoveOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    if (!cache.flush()) {
        setFailureReason(errnoText("Unable to flush cache (errno %d - %s)", errno));
        return false;
    }
    PartMapValue start = controller.partitionMapForDevice(device());
    if (!start.isMap()) {
        setFailureReason(HVLocalized("The partition map of the disk is not available."));
        return false;
    }
    UsedBitmaps bitmaps;
    if (gUseFastPartitionMovement.load() && repairCounter_ == 0) {
        for (const auto& [id, base] : combinedMoves().bases) {
            PartitionObjRef p = start.map->partitionByID(id);
            if (!p) continue;
            const PartitionSupportClass* support = PartitionSupportClass::supportClassForPartition(*p);
            if (!support) continue;
            if (auto bitmap = support->usedBitmapForPartition(*p, &cache)) bitmaps[id] = std::move(bitmap);
        }
    }
    bool ok = moveData(cache, *start.map, std::move(bitmaps));
    if (ok) {
        ok = PartDiskOperation::commitWithDiskCache(cache, controller);
        if (ok) {
            gExposure.store(static_cast<int>(Exposure::Clean));
        } else if (exposure() != Exposure::Clean) {
            // The data is at its new places; the map on the disk may still
            // give the old ones.
            const std::string why = failureReason();
            setFailureReason(why + (why.empty() ? "" : " ") +
                             (exposure() == Exposure::Recorded ? recordKeptText() : unrecordedDamageText()));
        }
    }
    if (tRepairController) {
        // A map's stored move: the maps this commit applied it to hold it
        // as their repair operation; let them go.
        setPartitionMapBefore(PartMapValue::none());
        setPartitionMapAfter(PartMapValue::none());
    }
    return ok;
}

const std::set<std::string>& GroupPartMoveOperation::classOrder() {
    static const std::set<std::string> order{"PartGrowOperation",      "PartWrapOperation",
                                             "PartCreateOperation",    "PartMoveOperation",
                                             "PartMapConvertOperation", "PartSetBootableOperation"};
    return order;
}

std::string GroupPartMoveOperation::descriptiveName() const { return HVLocalized("Move"); }

std::vector<std::string> GroupPartMoveOperation::warnings() const {
    std::vector<std::string> w = {
        HVLocalized("Moving partitions can take a long time, and once started cannot be aborted.")};
    // A PC map keeps no record of a move in progress.
    const PartMapValue& before = partitionMapBefore();
    if (before.isMap() && dynamic_cast<const PCPartitionMap*>(before.map.get()))
        w.push_back(hv::format(HVLocalized("An interruption cannot be repaired: a PC partition map keeps no record "
                                           "of a move, so if the move is interrupted (a crash, a power cut, the "
                                           "disk removed) the partitions being moved (%@) may be lost. Back up "
                                           "their data first."),
                               movingPartitionsText()));
    return w;
}

std::string GroupPartMoveOperation::statusString() const {
    const std::string disk = device() ? device()->rawDiskDeviceName() : std::string();
    return hv::format(HVLocalized(moreThanOnePartition_ ? "Moving partitions %@ on %@" : "Moving partition %@ on %@"),
                      partitionNames(), disk);
}

namespace {
Value movesValue(const PartitionMoves& moves) {
    ValueDict d;
    for (const auto& [id, base] : moves.bases) d[std::to_string(id)] = Value(static_cast<unsigned long long>(base));
    if (moves.ignoreReservedSpaces) d["IgnoreReservedSpaces"] = Value(true);
    return Value(std::move(d));
}
}  // namespace

ValueDict GroupPartMoveOperation::parameters() const {
    ValueDict p;
    if (!calculatedMoves_.bases.empty() || calculatedMoves_.ignoreReservedSpaces)
        p["Moves"] = movesValue(calculatedMoves_);
    if (!manualMoves_.bases.empty() || manualMoves_.ignoreReservedSpaces) p["Manual Moves"] = movesValue(manualMoves_);
    return p;
}

std::string GroupPartMoveOperation::command() const {
    const PartMapValue& before = partitionMapBefore();
    std::string out;
    if (!before.isMap()) return out;
    for (const auto& [id, base] : combinedMoves().bases) {
        PartitionObjRef p = before.map->partitionByID(id);
        if (!p || p->base() == base) continue;
        if (!out.empty()) out += ", ";
        out += hv::format("move %@ (%llu) from %llu to %llu", p->name(), static_cast<unsigned long long>(p->size()),
                          static_cast<unsigned long long>(p->base()), static_cast<unsigned long long>(base));
    }
    return out;
}

void GroupPartMoveOperation::cacheDescriptiveDetails(const PartMapValue& map) {
    cachedCombinedMoves_.reset();
    if (!map.isMap()) return;
    std::map<int32_t, uint64_t> merged = manualMoves_.bases;
    for (const auto& [id, base] : calculatedMoves_.bases) merged[id] = base;
    std::string names;
    unsigned count = 0;
    for (const auto& [id, base] : merged) {
        PartitionObjRef p = map.map->partitionByID(id);
        if (!p || p->base() == base) continue;
        const auto& stored = p->storedName();
        if (!names.empty()) names += ", ";
        names += stored && !stored->empty() ? *stored : HVLocalized("untitled");
        ++count;
    }
    setPartitionNames(names);
    moreThanOnePartition_ = count >= 2;
}
