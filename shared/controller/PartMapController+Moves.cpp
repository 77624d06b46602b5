// PartMapController: the order of a disk's queue and its group move.
//
// A disk's queue is replayed from the map as read. Each operation names the
// kinds it must precede; one found after such a kind is moved in front of
// it and the replay starts again. The move point is the first operation
// whose kind the group move must precede (or the group move itself): what
// stands before it shapes the map the planner starts from, what follows it
// the map the planner must reach. From the move point on, maps may hold
// overlapping partitions until the moves are made.
#include <algorithm>
#include <cstdint>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/controller/PartMapController.h"
#include "shared/planner/PartMoveSolver.h"
#include "shared/operations/PartResizeOperation.h"

namespace {

bool sharesKind(const std::set<std::string>& a, const std::set<std::string>& b) {
    for (const auto& k : a)
        if (b.count(k)) return true;
    return false;
}

}  // namespace

bool PartMapController::recalculateMoveOperationForDevice(const PartitionMapDeviceRef& D) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::set<std::string>& groupOrder = GroupPartMoveOperation::classOrder();
    auto diskOp = [&](size_t i) -> PartDiskOperation* {
        auto* d = dynamic_cast<PartDiskOperation*>(pendingOperations_[i].get());
        return d && hv_same_disk(d->device().get(), D.get()) ? d : nullptr;
    };

    std::optional<std::set<std::string>> P;  // kinds the operation at p must precede
    size_t p = 0;
    PartMapValue S;                          // the planner's start map
    PartMapValue C;                          // S before the manual moves
    std::optional<PartitionMoves> M;         // the manual moves
    constexpr size_t kNoMovePoint = SIZE_MAX;
    size_t movePoint = kNoMovePoint;

    for (bool restart = true; restart;) {
        restart = false;
        if (origPartitionMapForDevice(D).isNone()) cachePartitionMapForDevice(D);
        DiskMaps* maps = mapsFor(*D);
        if (!maps || maps->orig.isNone()) return false;
        maps->current = maps->orig.deepCopy();
        std::set<std::string> seen;
        movePoint = kNoMovePoint;
        S = C = PartMapValue::none();
        M.reset();

        for (size_t i = 0; i < pendingOperations_.size();) {
            PartDiskOperation* O = diskOp(i);
            if (!O) {
                i++;
                continue;
            }
            O->setPartitionMapBefore(mapsFor(*D)->current);
            const std::string kind = O->operationName();

            if (P && P->count(kind)) {
                moveOp(p, i);
                if (pendingOperations_[i]->className() == "PartMapConvertOperation") {
                    // Property changes it passed were made in the old scheme:
                    // they go in front of it, keeping their order.
                    size_t placed = 0;
                    for (size_t j = i + 1; j <= p; j++) {
                        PartDiskOperation* q = diskOp(j);
                        if (!q || q->className() != "PartSetPropertyOperation") continue;
                        moveOp(j, i + placed);
                        placed++;
                    }
                }
                P.reset();
                continue;
            }
            const bool isGroupMove = dynamic_cast<GroupPartMoveOperation*>(O) != nullptr;
            if (movePoint == kNoMovePoint && (isGroupMove || groupOrder.count(kind))) {
                if (P && P->count("GroupPartMoveOperation")) {
                    moveOp(p, i);
                    P.reset();
                    continue;
                }
                seen.insert("GroupPartMoveOperation");
                movePoint = i;
                S = mapsFor(*D)->current;
                if (S.isMap()) S.map->setIgnoreOverlappingZones(true);
            }
            const auto order = O->order();
            if (order && sharesKind(*order, seen)) {
                P = order;
                p = i;
                restart = true;
                break;
            }
            seen.insert(kind);
            if (isGroupMove && S.isMap()) {
                M = static_cast<GroupPartMoveOperation*>(O)->manualMoves();
                C = S.deepCopy();
                if (!S.map->movePartitions(*M)) return false;
            } else if (applyOperation(*O) != 0) {
                return false;
            }
            i++;
        }
    }

    if (movePoint == kNoMovePoint) return recomputePartitionMapForDevice(D);
    PartMapValue after = mapsFor(*D)->current;
    if (!S.isMap() || !after.isMap()) return recomputePartitionMapForDevice(D);

    // Planned places keep the disk's own grid, taken from the map as read;
    // the user's manual moves are binding: those partitions stay where the
    // user put them, or there is no layout.
    PartMoveSolver::Placement placement;
    const PartMapValue& asRead = mapsFor(*D)->orig;
    placement.grid = PartMoveSolver::placementForMap(asRead.isMap() ? *asRead.map : *S.map);
    if (M)
        for (const auto& [id, base] : M->bases) placement.pinned.insert(id);
    if (bindingMove_) placement.pinned.insert(*bindingMove_);
    std::optional<PartMoveSolver::Moves> planned;
    PartMoveSolver::Report report;
    if (!PartMoveSolver::computeMoves(*S.map, *after.map, gUseFastPartitionMovement.load(), &planned,
                                      PartMoveSolver::interactiveLimits(), &report, &placement) ||
        !planned) {
        failureError_ = HVError(kPartMapControllerErrorDomain, 4, std::string());
        lastPlanningReason_ = report.reason;
        return false;
    }

    if (dynamic_cast<GroupPartMoveOperation*>(pendingOperations_[movePoint].get())) removeOpAtIndex(movePoint);

    // A partition still to be created is simply created at its planned place.
    for (size_t i = 0; i < pendingOperations_.size(); i++) {
        auto* create = dynamic_cast<PartCreateOperation*>(diskOp(i));
        if (!create) continue;
        auto it = planned->find(create->partition());
        if (it == planned->end()) continue;
        auto placed = std::static_pointer_cast<PartCreateOperation>(create->copy());
        placed->setBase(it->second);
        planned->erase(it);
        replaceOpAtIndex(i, placed);
    }

    if (planned->empty() && (!M || M->bases.empty())) return recomputePartitionMapForDevice(D);

    bool needed = true;
    if (C.isMap()) {
        std::map<int32_t, uint64_t> combined = M ? M->bases : std::map<int32_t, uint64_t>{};
        for (const auto& [id, base] : *planned) combined[id] = base;
        needed = false;
        for (const auto& [id, base] : combined)
            if (PartitionObjRef q = C.map->partitionByID(id); q && q->base() != base) needed = true;
    }
    if (needed) {
        PartitionMoves moves;
        moves.bases = *planned;
        if (&S.map->mapClass() != &after.map->mapClass()) moves.ignoreReservedSpaces = true;
        insertOp(GroupPartMoveOperation::groupMoveOperationForDevice(D, std::move(moves), M.value_or(PartitionMoves{})),
                 movePoint);
    }
    return recomputePartitionMapForDevice(D);
}

bool PartMapController::addMoveOperationForDevice(const PartitionMapDeviceRef& D, int32_t partition,
                                                  uint64_t destination) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    failureError_.reset();
    if (refusesUnwritableMap(D)) return false;
    PartMapValue current = partitionMapForDevice(D);
    PartitionObjRef moving = current.isMap() ? current.map->partitionByID(partition) : nullptr;
    if (!moving) {
        failureError_ = HVError(kPartMapControllerErrorDomain, 1,
                                hv::format(HVLocalized("No partition has ID %d."), partition));
        return false;
    }
    // A destination outside the usable range is bad input, not something
    // for the planner to put right.
    if (destination < current.map->usableStart() || destination > current.map->usableEnd() ||
        current.map->usableEnd() - destination < moving->size() - 1) {
        failureError_ = HVError(kPartMapControllerErrorDomain, 1,
                                HVLocalized("The move was refused: the partition would not fit between the usable "
                                            "start and end of the disk."));
        return false;
    }
    if (!current.map->onDeviceBlocks(destination, 0)) {
        failureError_ = HVError(kPartMapControllerErrorDomain, 1,
                                hv::format(HVLocalized("The move was refused: block %llu does not start a whole "
                                                       "%u-byte device block."),
                                           destination, current.map->realBlockSize()));
        return false;
    }
    const uint64_t b = moving->base();
    // d is kept in the coordinates of the current map; each shift between
    // the map an operation sees and the current map is taken off it.
    int64_t d = static_cast<int64_t>(destination);
    const std::set<std::string>& groupOrder = GroupPartMoveOperation::classOrder();
    // The move is binding: the partition ends where the user put it, or the
    // request is refused with the planner's reason.
    auto refuse = [&](const std::string& why) {
        failureError_ = HVError(kPartMapControllerErrorDomain, 4,
                                hv::format(HVLocalized("The partition cannot be moved to block %@: %@"),
                                           std::to_string(destination), why));
        return false;
    };
    struct Binding {
        std::optional<int32_t>& slot;
        ~Binding() { slot.reset(); }
    } binding{bindingMove_};
    bindingMove_ = partition;
    lastPlanningReason_.clear();
    return asOneUndoStep([&] {
        bool passed = false;
        bool stopped = false;
        for (size_t i = 0; i < pendingOperations_.size() && !stopped; i++) {
            auto* op = dynamic_cast<PartDiskOperation*>(pendingOperations_[i].get());
            if (!op || !hv_same_disk(op->device().get(), D.get())) continue;
            auto* group = dynamic_cast<GroupPartMoveOperation*>(op);
            if (!passed && !group && groupOrder.count(op->operationName())) {
                const PartMapValue& before = op->partitionMapBefore();
                if (PartitionObjRef p0 = before.isMap() ? before.map->partitionByID(partition) : nullptr) {
                    d -= static_cast<int64_t>(b) - static_cast<int64_t>(p0->base());
                    passed = true;
                }
            }
            if (group) {
                if (passed) throw HVException("NSInternalInconsistencyException", "Oops!");
                const PartMapValue& after = group->partitionMapAfter();
                if (PartitionObjRef p1 = after.isMap() ? after.map->partitionByID(partition) : nullptr)
                    d -= static_cast<int64_t>(b) - static_cast<int64_t>(p1->base());
                if (d < 0) return false;
                PartitionMoves manual = group->manualMoves();
                manual.bases[partition] = static_cast<uint64_t>(d);
                replaceOpAtIndex(i, GroupPartMoveOperation::groupMoveOperationForDevice(D, group->calculatedMoves(),
                                                                                       std::move(manual)));
                stopped = true;
            } else if (auto* create = dynamic_cast<PartCreateOperation*>(op); create && op->partition() == partition) {
                const int64_t base = d - (static_cast<int64_t>(b) - static_cast<int64_t>(create->base()));
                if (base < 0) return false;
                auto placed = std::static_pointer_cast<PartCreateOperation>(create->copy());
                placed->setBase(static_cast<uint64_t>(base));
                replaceOpAtIndex(i, placed);
                stopped = true;
            }
        }
        if (!stopped) {
            if (d < 0) return false;
            PartitionMoves manual;
            manual.bases[partition] = static_cast<uint64_t>(d);
            addOp(GroupPartMoveOperation::groupMoveOperationForDevice(D, {}, std::move(manual)));
        }
        if (!recalculateMoveOperationForDevice(D)) {
            if (failureError_ && failureError_->code == 4)
                return refuse(HVLocalized("the other partitions cannot make room for it") +
                              (lastPlanningReason_.empty() ? std::string() : " (" + lastPlanningReason_ + ")") + ".");
            return false;
        }
        PartMapValue now = partitionMapForDevice(D);
        PartitionObjRef placed = now.isMap() ? now.map->partitionByID(partition) : nullptr;
        if (!placed || placed->base() != destination)
            return refuse(HVLocalized("the planned layout puts it elsewhere."));
        return true;
    });
}

bool PartMapController::addResizeOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* resize = dynamic_cast<PartResizeOperation*>(op.get());
    if (!resize) return addSimpleOperation(std::move(op));
    const PartitionMapDeviceRef D = resize->device();
    return asOneUndoStep([&] {
        std::optional<size_t> last;
        for (size_t i = 0; i < pendingOperations_.size(); i++) {
            auto* q = dynamic_cast<PartDiskOperation*>(pendingOperations_[i].get());
            if (!q || !hv_same_disk(q->device().get(), D.get()) || q->partition() != resize->partition()) continue;
            if (dynamic_cast<PartResizeOperation*>(q) || dynamic_cast<PartCreateOperation*>(q)) last = i;
        }
        if (last) {
            PartOperationRef edited = pendingOperations_[*last]->copy();
            if (auto* r = dynamic_cast<PartResizeOperation*>(edited.get()))
                r->setSize(resize->size());
            else
                static_cast<PartCreateOperation*>(edited.get())->setSize(resize->size());
            replaceOpAtIndex(*last, edited);
        } else {
            addOp(op);
        }
        return recalculateMoveOperationForDevice(D);
    });
}

bool PartMapController::addDestroyOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* destroy = dynamic_cast<PartDiskOperation*>(op.get());
    if (!destroy) return addSimpleOperation(std::move(op));
    const PartitionMapDeviceRef D = destroy->device();
    auto sameTarget = [&](size_t i) -> PartDiskOperation* {
        auto* q = dynamic_cast<PartDiskOperation*>(pendingOperations_[i].get());
        return q && hv_same_disk(q->device().get(), D.get()) && q->partition() == destroy->partition() ? q : nullptr;
    };
    return asOneUndoStep([&] {
        for (size_t i = 0; i < pendingOperations_.size(); i++)
            if (dynamic_cast<PartCreateOperation*>(sameTarget(i))) {
                cancelOperationAtIndex(i);
                return true;
            }
        for (size_t i = pendingOperations_.size(); i-- > 0;)
            if (i < pendingOperations_.size())
                if (PartDiskOperation* q = sameTarget(i); q && q->className() != "PartWipeOperation")
                    removeOpAtIndex(i);
        addOp(op);
        // Deleting frees room: the planning can hardly fail, and when it does
        // the replay keeps what still applies.
        if (!recalculateMoveOperationForDevice(D)) recomputePartitionMapForDevice(D);
        // A destroy that cannot apply (no such partition, or one the scheme
        // keeps) was dropped again: that is a refusal, and the step is rolled
        // back.
        return std::find(pendingOperations_.begin(), pendingOperations_.end(), op) != pendingOperations_.end();
    });
}
