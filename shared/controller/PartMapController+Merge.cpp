// PartMapController: the merge rules of the map edits, the format, the new
// map, the scheme conversion, the wrapper and the case conversions.
//
// A rule never edits a queued operation: it puts an edited copy in its
// place, so every change can be undone. A rule that edits the queue more
// than once runs as one undo step and is rolled back as a whole when the
// folded or new operation is refused.
#include <algorithm>

#include "base/HVException.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/operations/PartCaseConversionOperationBase.h"
#include "shared/operations/PartChangeTypeOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartMakeMapOperation.h"
#include "shared/operations/PartMapConvertOperationBase.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/operations/PartReorderOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/operations/PartSetPropertyOperation.h"
#include "shared/operations/PartUnwrapOperationBase.h"
#include "shared/operations/PartWrapOperationBase.h"

namespace {

constexpr const char* kHFSSupportClassName = "HFSPartitionSupportClass";
constexpr const char* kWrappedKey = "Wrapped";

[[noreturn]] void inconsistency(const char* text) { throw HVException("NSInternalInconsistencyException", text); }

// A format whose parameters name exactly the HFS support class.
bool isHFSFormat(const PartFormatOperation& f) {
    const ValueDict p = f.parameters();
    auto it = p.find(kFormatFilesystemSupportClass);
    return it != p.end() && it->second.isString() && it->second.string() == kHFSSupportClassName;
}

// Numbers compare by value (a flag set as 1 equals true); anything else
// must match exactly.
bool sameValue(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber()) {
        if (a.type() == Value::Type::Bool || b.type() == Value::Type::Bool) return a.boolValue() == b.boolValue();
        return a.doubleValue() == b.doubleValue();
    }
    return a == b;
}

QVPropertyRef propertyWithValue(const QVPropertyRef& property, const Value& value) {
    QVPropertyRef p = property->copy();
    p->setValue(value);
    return p;
}

}  // namespace

PartDiskOperation* PartMapController::sameTargetAt(size_t index, const PartDiskOperation& op,
                                                   bool anyPartition) const {
    if (index >= pendingOperations_.size()) return nullptr;
    auto* q = dynamic_cast<PartDiskOperation*>(pendingOperations_[index].get());
    if (!q || !hv_same_disk(q->device().get(), op.device().get())) return nullptr;
    return anyPartition || q->partition() == op.partition() ? q : nullptr;
}

bool PartMapController::addMakeMapOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* make = dynamic_cast<PartDiskOperation*>(op.get());
    if (!make) return addSimpleOperation(std::move(op));
    const PartitionMapDeviceRef D = make->device();
    return asOneUndoStep([&] {
        bool removed = false;
        for (size_t i = pendingOperations_.size(); i-- > 0;)
            if (sameTargetAt(i, *make, true)) {
                removeOpAtIndex(i);
                removed = true;
            }
        // The new map's map before is the disk's map as read again.
        if (removed) recomputePartitionMapForDevice(D);
        return addSimpleOperation(op);
    });
}

bool PartMapController::addRenameOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* rename = dynamic_cast<PartRenameOperation*>(op.get());
    if (!rename) return addSimpleOperation(std::move(op));
    const PartitionMapDeviceRef D = rename->device();
    const std::string& name = rename->newName();
    bool recomputeFailed = false;
    const bool ok = asOneUndoStep([&] {
        bool changed = false, formatTook = false;
        for (size_t i = 0; i < pendingOperations_.size();) {
            PartDiskOperation* q = sameTargetAt(i, *rename);
            if (!q) {
                i++;
                continue;
            }
            if (dynamic_cast<PartRenameOperation*>(q)) {
                removeOpAtIndex(i);
                changed = true;
                continue;
            }
            if (auto* format = dynamic_cast<PartFormatOperation*>(q)) {
                auto edited = std::static_pointer_cast<PartFormatOperation>(format->copy());
                if (edited->setName(name)) {
                    replaceOpAtIndex(i, edited);
                    changed = formatTook = true;
                }
            } else if (auto* create = dynamic_cast<PartCreateOperation*>(q)) {
                auto edited = std::static_pointer_cast<PartCreateOperation>(create->copy());
                if (!edited->setName(name)) return false;
                replaceOpAtIndex(i, edited);
                changed = true;
            }
            i++;
        }
        if (!formatTook && !addSimpleOperation(op)) return false;
        if (changed && !recomputePartitionMapForDevice(D)) {
            recomputeFailed = true;
            return false;
        }
        return true;
    });
    if (!ok && recomputeFailed) recomputePartitionMapForDevice(D);
    return ok;
}

bool PartMapController::addChangeTypeOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* change = dynamic_cast<PartChangeTypeOperation*>(op.get());
    if (!change) return addSimpleOperation(std::move(op));
    const PartitionMapDeviceRef D = change->device();
    std::optional<size_t> at;
    for (size_t i = 0; i < pendingOperations_.size() && !at; i++) {
        PartDiskOperation* q = sameTargetAt(i, *change);
        if (dynamic_cast<PartCreateOperation*>(q) || dynamic_cast<PartChangeTypeOperation*>(q)) at = i;
    }
    if (!at) return addSimpleOperation(std::move(op));
    return asOneUndoStep([&] {
        PartOperation* q = pendingOperations_[*at].get();
        if (auto* create = dynamic_cast<PartCreateOperation*>(q)) {
            auto edited = std::static_pointer_cast<PartCreateOperation>(create->copy());
            edited->setType(change->newType());
            replaceOpAtIndex(*at, edited);
        } else {
            const PartMapValue& before = static_cast<PartDiskOperation*>(q)->partitionMapBefore();
            PartitionObjRef p = before.isMap() ? before.map->partitionByID(change->partition()) : nullptr;
            if (p && p->type() == change->newType())
                removeOpAtIndex(*at);
            else
                replaceOpAtIndex(*at, op);
        }
        return recalculateMoveOperationForDevice(D);
    });
}

bool PartMapController::addReorderOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* reorder = dynamic_cast<PartReorderOperation*>(op.get());
    if (!reorder) return addSimpleOperation(std::move(op));
    const PartitionMapDeviceRef D = reorder->device();
    return asOneUndoStep([&] {
        std::optional<uint32_t> r;  // where the partition's earlier reorder put it
        for (size_t i = 0; i < pendingOperations_.size();) {
            auto* q = dynamic_cast<PartReorderOperation*>(sameTargetAt(i, *reorder, true));
            if (!q) {
                i++;
                continue;
            }
            if (q->partition() == reorder->partition()) {
                r = q->newIndex();
                removeOpAtIndex(i);
                continue;
            }
            if (r && q->newIndex() > *r) {
                auto edited = std::static_pointer_cast<PartReorderOperation>(q->copy());
                edited->setNewIndex(q->newIndex() - 1);
                replaceOpAtIndex(i, edited);
            }
            i++;
        }
        addOp(op);
        // A reorder the map refuses is a refusal of the request.
        if (!recomputePartitionMapForDevice(D)) return false;
        bool removed = false;
        for (size_t i = pendingOperations_.size(); i-- > 0;) {
            auto* q = dynamic_cast<PartReorderOperation*>(sameTargetAt(i, *reorder, true));
            if (!q) continue;
            const PartMapValue& before = q->partitionMapBefore();
            const PartMapValue& after = q->partitionMapAfter();
            if (before.isMap() && after.isMap() &&
                before.map->indexFromID(q->partition()) == after.map->indexFromID(q->partition())) {
                removeOpAtIndex(i);
                removed = true;
            }
        }
        if (removed) recomputePartitionMapForDevice(D);
        return true;
    });
}

bool PartMapController::addSetPropertyOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* set = dynamic_cast<PartSetPropertyOperation*>(op.get());
    if (!set || !set->property()) return addSimpleOperation(std::move(op));
    const PartitionMapDeviceRef D = set->device();

    // A trial: the change must apply on its own before it is folded.
    {
        auto trial = std::make_shared<HVUndoManager>();
        HVUndoManager* real = setUndoManager(trial.get());
        bool applied = false;
        try {
            applied = addSimpleOperation(op);
        } catch (...) {
            trial->undoAll();
            setUndoManager(real);
            throw;
        }
        trial->undoAll();
        setUndoManager(real);
        if (!applied) return false;
        if (!recomputePartitionMapForDevice(D)) inconsistency("Oops!");
    }

    const std::string key = set->keyText();
    std::optional<size_t> at;
    PartOperationRef replacement;  // null: remove the entry at `at`
    const PartMapValue current = mapsFor(*D) ? mapsFor(*D)->current : PartMapValue::none();
    for (size_t i = 0; i < pendingOperations_.size() && !at; i++) {
        PartDiskOperation* q = sameTargetAt(i, *set, true);
        if (!q) continue;
        if (q->partition() == set->partition()) {
            if (auto* create = dynamic_cast<PartCreateOperation*>(q)) {
                auto edited = std::static_pointer_cast<PartCreateOperation>(create->copy());
                if (edited->addProperty(propertyWithValue(set->property(), set->value()))) {
                    at = i;
                    replacement = edited;
                }
                continue;
            }
            if (auto* queued = dynamic_cast<PartSetPropertyOperation*>(q); queued && queued->keyText() == key) {
                const PartMapValue& before = queued->partitionMapBefore();
                PartitionObjRef p = before.isMap() ? before.map->partitionByID(set->partition()) : nullptr;
                const Value was = p ? findPropertyValueForKeyText(p->properties(), key.c_str()) : Value();
                at = i;
                if (!sameValue(was, set->value())) replacement = op;
                continue;
            }
        }
        if (auto* convert = dynamic_cast<PartMapConvertOperationBase*>(q);
            convert && current.isMap() && &convert->targetScheme() == &current.map->mapClass()) {
            auto edited = std::static_pointer_cast<PartMapConvertOperationBase>(convert->copy());
            if (edited->addProperty(propertyWithValue(set->property(), set->value()), set->partition())) {
                at = i;
                replacement = edited;
            }
        }
    }
    if (!at) return addSimpleOperation(std::move(op));
    return asOneUndoStep([&] {
        if (replacement)
            replaceOpAtIndex(*at, replacement);
        else
            removeOpAtIndex(*at);
        return recalculateMoveOperationForDevice(D);
    });
}

bool PartMapController::addFormatOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* format = dynamic_cast<PartFormatOperation*>(op.get());
    if (!format) return addSimpleOperation(std::move(op));
    const PartitionMapDeviceRef D = format->device();
    const ValueDict parameters = format->parameters();
    auto volumeName = parameters.find(kFormatVolumeName);
    return asOneUndoStep([&] {
        for (size_t i = 0; i < pendingOperations_.size(); i++) {
            PartDiskOperation* q = sameTargetAt(i, *format);
            if (dynamic_cast<PartFormatOperation*>(q)) {
                cancelOperationAtIndex(i);
                break;
            }
            auto* create = dynamic_cast<PartCreateOperation*>(q);
            if (create && volumeName != parameters.end() && volumeName->second.isString()) {
                auto edited = std::static_pointer_cast<PartCreateOperation>(create->copy());
                edited->setName(volumeName->second.string());
                replaceOpAtIndex(i, edited);
            }
        }
        if (!addSimpleOperation(op)) return false;
        DiskMaps* maps = mapsFor(*D);
        PartitionObjRef p = maps && maps->current.isMap() ? maps->current.map->partitionByID(format->partition())
                                                          : nullptr;
        if (!p) inconsistency("Could not find partition");
        // The new filesystem may use less than the whole partition: the
        // partition is cut to what it uses (a resize that keeps nothing).
        const uint32_t bs = maps->current.map->blockSize();
        if (const PartitionSupportClass* cls = PartitionSupportClass::supportClassForPartition(*p); cls && bs) {
            if (auto rounded = cls->roundSizeInBytes(p->size() * bs, *p); rounded && *rounded / bs != p->size()) {
                auto resize = std::make_shared<PartResizeOperation>(D, format->partition(), *rounded / bs, true);
                // A size the layout cannot take refuses the format.
                if (!addResizeOperation(resize)) return false;
            }
        }
        return recomputePartitionMapForDevice(D);
    });
}

bool PartMapController::addMapConvertOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* convert = dynamic_cast<PartMapConvertOperationBase*>(op.get());
    if (!convert) return addSimpleOperation(std::move(op));
    const PartitionMapDeviceRef D = convert->device();
    if (origPartitionMapForDevice(D).isNone()) cachePartitionMapForDevice(D);
    const PartMapValue orig = origPartitionMapForDevice(D);
    const bool differs = !orig.isMap() || &orig.map->mapClass() != &convert->targetScheme();
    return asOneUndoStep([&] {
        bool tookByNewMap = false;
        for (size_t i = 0; i < pendingOperations_.size();) {
            PartDiskOperation* q = sameTargetAt(i, *convert, true);
            if (dynamic_cast<PartMapConvertOperationBase*>(q)) {
                removeOpAtIndex(i);
                continue;
            }
            if (auto* make = dynamic_cast<PartMakeMapOperation*>(q)) {
                auto edited = std::static_pointer_cast<PartMakeMapOperation>(make->copy());
                edited->setType(convert->targetScheme().userVisibleName());
                replaceOpAtIndex(i, edited);
                tookByNewMap = true;
            }
            i++;
        }
        if (!tookByNewMap && differs) addOp(op);
        return recalculateMoveOperationForDevice(D);
    });
}

bool PartMapController::addWrapOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* wrap = dynamic_cast<PartWrapOperationBase*>(op.get());
    if (!wrap) return addSimpleOperation(std::move(op));
    const PartitionMapDeviceRef D = wrap->device();
    for (size_t i = 0; i < pendingOperations_.size(); i++)
        if (dynamic_cast<PartUnwrapOperationBase*>(sameTargetAt(i, *wrap)))
            return asOneUndoStep([&] {
                cancelOperationAtIndex(i);
                return true;
            });
    PartMapValue current = partitionMapForDevice(D);
    PartitionObjRef partition = current.isMap() ? current.map->partitionByID(wrap->partition()) : nullptr;
    for (size_t i = 0; i < pendingOperations_.size(); i++) {
        auto* format = dynamic_cast<PartFormatOperation*>(sameTargetAt(i, *wrap));
        if (!format || !isHFSFormat(*format)) continue;
        if (!partition || !wrap->canUpdateFormatOperation(*format, *partition)) return false;
        ValueDict parameters = format->parameters();
        parameters[kWrappedKey] = Value(true);
        return asOneUndoStep([&] {
            replaceOpAtIndex(i, PartFormatOperation::formatOperationForDevice(D, format->partition(), parameters));
            return recomputePartitionMapForDevice(D);
        });
    }
    const PartitionObjRef before = partition ? partition->copyPartition() : nullptr;
    return asOneUndoStep([&] {
        if (applyOperation(*wrap) == 0) {
            addOp(op);
            return true;
        }
        if (wrap->failureCode() != -1 || !before) return false;
        // The wrapper needs room the partition lacks: the planner may find it.
        addOp(op);
        if (recalculateMoveOperationForDevice(D)) return true;
        const uint64_t size =
            std::max(before->size(), wrap->sizeAfterForSizeBefore(before->minimumSize(), *before));
        return addOperation(std::make_shared<PartResizeOperation>(D, wrap->partition(), size));
    });
}

bool PartMapController::addUnwrapOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* unwrap = dynamic_cast<PartUnwrapOperationBase*>(op.get());
    if (!unwrap) return addSimpleOperation(std::move(op));
    const PartitionMapDeviceRef D = unwrap->device();
    return asOneUndoStep([&] {
        for (size_t i = 0; i < pendingOperations_.size(); i++)
            if (dynamic_cast<PartWrapOperationBase*>(sameTargetAt(i, *unwrap))) {
                cancelOperationAtIndex(i);
                return true;
            }
        for (size_t i = 0; i < pendingOperations_.size(); i++) {
            auto* format = dynamic_cast<PartFormatOperation*>(sameTargetAt(i, *unwrap));
            if (!format || !isHFSFormat(*format)) continue;
            ValueDict parameters = format->parameters();
            auto wrapped = parameters.find(kWrappedKey);
            if (wrapped == parameters.end() || !(wrapped->second.isNull() || wrapped->second.boolValue())) continue;
            parameters.erase(wrapped);
            replaceOpAtIndex(i, PartFormatOperation::formatOperationForDevice(D, format->partition(), parameters));
            return recomputePartitionMapForDevice(D);
        }
        addOp(op);
        return recalculateMoveOperationForDevice(D);
    });
}

bool PartMapController::addCaseConversionOperation(PartOperationRef op) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* conversion = dynamic_cast<PartCaseConversionOperationBase*>(op.get());
    if (!conversion) return addSimpleOperation(std::move(op));
    for (size_t i = 0; i < pendingOperations_.size(); i++) {
        auto* q = dynamic_cast<PartCaseConversionOperationBase*>(sameTargetAt(i, *conversion));
        if (q && q->makesCaseSensitive() != conversion->makesCaseSensitive())
            return asOneUndoStep([&] {
                cancelOperationAtIndex(i);
                return true;
            });
    }
    return addSimpleOperation(std::move(op));
}
