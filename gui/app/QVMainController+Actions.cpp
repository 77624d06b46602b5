// The operation actions of the main window: the one place where a user's
// wish becomes a queued operation. Each reads the window's selection, builds
// one operation for the selected disk and hands it to the operations
// controller; a refusal leaves the queue as it was and shows an alert sheet
// "Unable to ..." with one OK button, whose end lets the inspector show the
// map's values again. A precondition that does not hold only beeps. Nothing
// here touches a disk.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QTableView>

#include <algorithm>

#include "base/Localize.h"
#include "disk/HVDisk.h"
#include "gui/app/QVFormatUIRegistry.h"
#include "gui/app/QVGatedSelectionModel.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"
#include "gui/kit/HVGradientTableView.h"
#include "gui/kit/HVTableView.h"
#include "libhfs/hfs_volume.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/operations/PartChangeTypeOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartExpandMapOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartMakeCaseInsensOperation.h"
#include "shared/operations/PartMakeCaseSensOperation.h"
#include "shared/operations/PartMakeMapOperation.h"
#include "shared/operations/PartMapConvertOperation.h"
#include "shared/operations/PartSetPropertyOperation.h"
#include "shared/operations/PartSortOperation.h"
#include "shared/operations/PartUnwrapOperation.h"
#include "shared/operations/PartWipeOperation.h"
#include "shared/operations/PartWrapOperation.h"
#include "shared/operations/PartWriteMBRBootCodeOperation.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// A localised template with one "%@" filled by plain text (the text is
// never read as a format itself).
QString fill(const char* english, const QString& value) {
    QString t = L(english);
    const qsizetype at = t.indexOf("%@");
    // Just the first "%@" is replaced, and the result is not scanned again, so a "%@" inside the
    // value stays as it is. A translation without the mark is returned unchanged.
    if (at >= 0) t.replace(at, 2, value);
    return t;
}

// Two handles name the same disk when they are one object or carry the same BSD name, so a disk
// object made anew for the same medium still matches. A null on either side is a mismatch, even
// null against null, so callers also use this to learn that no disk is selected.
bool sameDisk(const std::shared_ptr<HVDisk>& a, const std::shared_ptr<HVDisk>& b) {
    if (!a || !b) return false;
    return a == b || a->mediaBSDName() == b->mediaBSDName();
}

// Delete and Backspace in a table go to one function of the window.
class RowRemover : public HVTableViewDataSource {
public:
    // The remover holds just the function; whatever that function captures has to outlive the
    // table's use of it.
    explicit RowRemover(std::function<bool(HVTableView*)> remove) : remove_(std::move(remove)) {}
    bool removeRowsFromTableView(HVTableView* table) override { return remove_(table); }

private:
    std::function<bool(HVTableView*)> remove_;
};

// Delete, Backspace and forward delete in a table that has no data source
// of its own for them.
class DeleteKeyFilter : public QObject {
public:
    // As a child of the table the filter is deleted with it, so table_ lasts as long as the filter
    // needs it. controller_ is not owned and must still exist while keys arrive.
    DeleteKeyFilter(QVMainController* controller, QTableView* table) : QObject(table), controller_(controller), table_(table) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::KeyPress) return false;
        auto* k = static_cast<QKeyEvent*>(e);
        // (An open editor takes its keys before the table sees them.)
        if (k->key() != Qt::Key_Delete && k->key() != Qt::Key_Backspace) return false;
        controller_->removeRowsFromTableView(table_);
        // True stops the key here, also when removeRowsFromTableView only beeped, so the table
        // does not act on it as well.
        return true;
    }

private:
    QVMainController* controller_;
    QTableView* table_;
};

}  // namespace

// ---- refusals ----

bool QVMainController::refusedWithText(bool ok, const QString& title, const QString& text) {
    // The result is inverted against the input: an accepted operation (ok is true) gives false, a
    // refused one gives true. Callers that report success therefore negate it.
    if (ok) return false;
    // Without a main window there is no sheet whose end could emit errorSheetEnded; the refusal is
    // still returned.
    if (mainWindow_)
        QVSheetHost::shared().beginAlertSheet(mainWindow_, title, text, L("OK"), {}, {},
                                              [this](int code) { errorSheetDidEnd(code); });
    return true;
}

// The button code is dropped because the sheet has a single button; listeners need only the moment
// it closes.
void QVMainController::errorSheetDidEnd(int) { emit errorSheetEnded(); }

// ---- the map and the disk ----

void QVMainController::createPartitionMapOfType(const std::string& scheme, const std::shared_ptr<HVDisk>& disk) {
    // The request names the disk it was made for. If the selection has moved on since, it is
    // dropped silently instead of being applied to whatever device is selected now.
    if (!sameDisk(disk, selectedDisk_) || !selectedDevice_) return;
    refused(partMapController_->addOperation(PartMakeMapOperation::createNewPartitionMapOfType(scheme, selectedDevice_)),
            "Unable to create partition map.",
            "Quorvane was unable to create a new partition map. This error should never occur; please file a bug "
            "report.");
}

// True means the operation was queued. False covers two cases the caller cannot tell apart: a disk
// that is no longer the selected one, which shows nothing, and a refusal by the controller, for
// which the alert has been raised.
bool QVMainController::createPartitionOnDisk(const std::shared_ptr<HVDisk>& disk, const std::string& name,
                                             const std::string& type, uint64_t base, uint64_t size,
                                             int32_t partitionID) {
    if (!sameDisk(disk, selectedDisk_) || !selectedDevice_) return false;
    return !refused(partMapController_->addOperation(PartCreateOperation::createOperationForDevice(
                        selectedDevice_, name, type, base, size, partitionID)),
                    "Unable to create partition.",
                    "Quorvane was unable to create the partition. This error should never occur... please file a "
                    "bug report.");
}

// The false result after a refusal is what stops the loop in destroyPartition. It also comes back,
// without an alert, when no device is selected.
bool QVMainController::destroyPartitionWithID(int32_t partitionID) {
    if (!selectedDevice_) return false;
    return !refused(
        partMapController_->addOperation(PartDestroyOperation::destroyOperationForDevice(selectedDevice_, partitionID)),
        "Unable to delete partition.",
        "Quorvane was unable to delete the partition. This error should never occur; please file a bug report.");
}

// Turns the table's selected rows into partition IDs for the actions that work on several
// partitions at once. Without a map or a selection model the result is empty, so the loops in
// destroyPartition and wipePartition then do nothing.
std::vector<int32_t> QVMainController::selectedMapRowIDs() const {
    std::vector<int32_t> ids;
    if (!currentMap_.isMap() || !partitionMapSelection_) return ids;
    std::vector<int> rows;
    for (const QModelIndex& r : partitionMapSelection_->selectedRows()) rows.push_back(r.row());
    // selectedRows() promises no order, so the rows are sorted to queue the operations from the
    // top of the map down: rows 4 and 1 become 1 and 4.
    std::sort(rows.begin(), rows.end());
    // Rows below zero, or at or beyond this count, are skipped: with 5 partitions the last usable
    // row is 4, and row 5 yields no ID.
    const size_t count = currentMap_.map->partitions().size();
    for (int row : rows)
        if (row >= 0 && static_cast<size_t>(row) < count)
            ids.push_back(currentMap_.map->IDFromIndex(static_cast<uint32_t>(row)));
    // A partition chosen in a view that has no rows selected in the table.
    if (ids.empty() && selectedPartition_) ids.push_back(selectedPartition_->partitionID());
    return ids;
}

// A refusal ends the loop, which leaves the deletions accepted so far in the queue and raises a
// single alert.
void QVMainController::destroyPartition() {
    // The IDs first: earlier deletions renumber the rows.
    for (int32_t id : selectedMapRowIDs())
        if (!destroyPartitionWithID(id)) break;
}

// Queues one wipe for each selected partition and stops at the first refusal, so one alert appears
// at most. Wipes accepted before it stay queued.
void QVMainController::wipePartition() {
    if (!selectedDevice_) return;
    for (int32_t id : selectedMapRowIDs()) {
        if (partMapController_->addOperation(PartWipeOperation::wipeOperationForDevice(selectedDevice_, id))) continue;
        // The refusal is already known from the test above, so a plain false goes in just to raise
        // the alert.
        refused(false, "Unable to wipe partition.",
                "Quorvane was unable to wipe the partition. This error should never occur; please file a bug report.");
        break;
    }
}

// Queues a format with the given parameters. The partition object is handed in from outside and
// may be older than the map shown now, so one that no longer belongs there is dropped silently,
// while one that is too small gets an alert naming the size it needs.
void QVMainController::formatPartition(const PartitionObjRef& partition, const ValueDict& parameters) {
    // 1. Only a partition of the disk shown, still in its map.
    if (!partition || !selectedDevice_ || !currentMap_.isMap()) return;
    // A partition without a map of its own skips the disk comparison and is judged by its ID alone
    // in the next test.
    const PartitionMap* own = partition->partitionMap();
    if (own && !hv_same_disk(own->device().get(), selectedDevice_.get())) return;
    if (!currentMap_.map->partitionByID(partition->partitionID())) return;
    // 2.
    if (auto support = PartitionSupportClass::supportObjectWithPartition(*partition)) {
        // The minimum depends on the chosen parameters and is compared with size(). With a minimum
        // of 2048, a partition of 2047 blocks is refused and one of 2048 goes on. When the support
        // object names no minimum, the size is not checked.
        const std::optional<uint64_t> minimum = support->minimumSizeAfterFormat(parameters);
        // 3.
        if (minimum && *minimum > partition->size()) {
            refusedWithText(false, L("Not enough space to format."),
                            L("Quorvane was unable to format the partition because it is too small.  Please enlarge "
                              "the partition to at least %1 blocks in size.")
                                .replace("%1", QString::number(*minimum)));
            return;
        }
    }
    // 4.
    refused(partMapController_->addOperation(
                PartFormatOperation::formatOperationForDevice(selectedDevice_, partition->partitionID(), parameters)),
            "Unable to format partition.",
            "Quorvane was unable to format the partition. This error should never occur; please file a bug report.");
}

// An ID the map does not hold goes on as a null partition and ends in a beep; without any map the
// call ends quietly here.
void QVMainController::formatPartitionWithID(int32_t partitionID) {
    if (!currentMap_.isMap()) return;
    formatPartitionWithPartition(currentMap_.map->partitionByID(partitionID));
}

void QVMainController::formatSelectedPartition() {
    // A format applies to one partition, so a selection of two or more rows beeps. With fewer rows
    // selectedPartition_ decides, and a null one beeps in the next method.
    if (partitionMapSelection_ && partitionMapSelection_->selectedRows().size() >= 2) return beep();
    formatPartitionWithPartition(selectedPartition_);
}

void QVMainController::formatPartitionWithPartition(const PartitionObjRef& partition) {
    if (!partition) return beep();
    // The registry picks the format interface by the partition's support class; when it reports
    // false, the user gets a beep instead.
    const PartitionSupportClass* cls = PartitionSupportClass::supportClassForPartition(*partition);
    if (!QVFormatUIRegistry::shared().runFormatUI(cls, *this, partition)) beep();
}

void QVMainController::sortPartitionMap() {
    if (!selectedDevice_) return;
    refused(partMapController_->addOperation(PartSortOperation::sortOperationForDevice(selectedDevice_)),
            "Unable to sort partition map.",
            "Quorvane was unable to sort the partition map. You may need to commit any changes you have made and/or "
            "resize the partition map table (if you can). If this does not seem to be relevant, report a bug.");
}

void QVMainController::expandPartitionMap() {
    if (!selectedDevice_) return;
    refused(partMapController_->addOperation(PartExpandMapOperation::expandMapOperationForDevice(selectedDevice_)),
            "Unable to expand partition map.",
            "Quorvane was unable to expand the partition map. This can happen if Quorvane runs out of room in the "
            "partition map data structure; you may wish to try expanding the partition map, or deleting a partition "
            "to make more room.");
}

void QVMainController::writeMBRBootCode() {
    // A refusal is silent.
    if (selectedDevice_)
        partMapController_->addOperation(std::make_shared<PartWriteMBRBootCodeOperation>(selectedDevice_, -1));
}

void QVMainController::changePartitionSchemeTo(const PartitionMapClass* scheme, const std::shared_ptr<HVDisk>& disk) {
    if (!scheme || !sameDisk(disk, selectedDisk_) || !selectedDevice_) return;
    // Kept in a variable because its failureError() is read after addOperation has refused it.
    auto op = PartMapConvertOperation::partMapConvertOperationForDevice(selectedDevice_, *scheme);
    if (partMapController_->addOperation(op)) return;
    QString text;
    // The text goes from the most specific reason to the least: the operation's own description if
    // it has one, then the controller's error 4, which is reported as a lack of room, then a
    // general explanation.
    const auto& controllerError = partMapController_->failureError();
    if (op->failureError() && !op->failureError()->localizedDescription.empty())
        text = QString::fromStdString(op->failureError()->localizedDescription);
    else if (controllerError && controllerError->domain == kPartMapControllerErrorDomain && controllerError->code == 4)
        text = L("Quorvane was unable to change the partition scheme for this disk because there is not enough room "
                 "to do so. Please shrink one or more of your partitions and then try again.");
    else
        text = L("Quorvane was unable to change the partition scheme for this disk because of an incompatible "
                 "operation or a partition that cannot be represented in the new scheme.");
    refusedWithText(false, L("Unable to change scheme."), text);
}

// ---- HFS volumes ----

void QVMainController::wrapOrUnwrapPartition() {
    const PartitionObjRef p = selectedPartition_;
    if (!p || !selectedDevice_) return beep();
    // This number picks the direction: nonzero queues an unwrap, zero a wrap. A volume without the
    // number is no candidate for either and beeps.
    const Value wrapped = findPropertyValueForKeyText(p->filesystemProperties(), "Wrapped");
    // 1.
    if (p->type() != "Apple_HFS" || !wrapped.isNumber()) return beep();
    // 2.
    if (wrapped.int64Value() != 0) {
        refused(partMapController_->addOperation(
                    PartUnwrapOperation::unwrapOperationForDevice(selectedDevice_, p->partitionID())),
                "Unable to unwrap partition.",
                "Quorvane was unable to unwrap the partition. This error should never occur; please file a bug "
                "report.");
        // An unwrap ends here, because the version and size tests below apply to wrapping alone.
        return;
    }
    // 3.
    const Value version = findPropertyValueForKeyText(p->filesystemProperties(), "FS Version");
    // Version 4, HFS Plus, passes; version 5, HFSX, beeps, and so does a volume that reports no
    // version number.
    if (!version.isNumber() || version.int64Value() > 4) return beep();
    // The bit of value 2 in hfs_option_flags lifts the size limit. Without it a partition of
    // exactly kLargestWrappableBytes still passes, and one byte more beeps.
    if ((hfs_option_flags & 2) == 0 && p->sizeInBytes() > QVActionRules::kLargestWrappableBytes) return beep();
    refused(partMapController_->addOperation(PartWrapOperation::wrapOperationForDevice(selectedDevice_, p->partitionID())),
            "Unable to wrap partition.",
            "Quorvane was unable to wrap the partition. This is probably because there isn't enough room to add the "
            "wrapper. You could try shrinking another partition (if you have one) to make enough room.");
}

// Switches the volume to the opposite of what it reports now. This needs a filesystem version of
// at least 4: version 3 beeps, as does a volume without a version number.
void QVMainController::toggleCaseSensitivity() {
    const PartitionObjRef p = selectedPartition_;
    if (!p || !selectedDevice_) return beep();
    const Value version = findPropertyValueForKeyText(p->filesystemProperties(), "FS Version");
    // 1.
    if ((p->type() != "Apple_HFSX" && p->type() != "Apple_HFS") || !version.isNumber() || version.int64Value() <= 3)
        return beep();
    // 2.
    const Value sensitive = findPropertyValueForKeyText(p->filesystemProperties(), "Case Sensitive");
    // A volume without the "Case Sensitive" number counts as case insensitive, so it takes the
    // second branch and is made case sensitive.
    if (sensitive.isNumber() && sensitive.int64Value() != 0) {
        refused(partMapController_->addOperation(
                    PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(selectedDevice_, p->partitionID())),
                "Unable to convert filesystem to case insensitive",
                "Quorvane was unable to convert the filesystem to case insensitive.  This error should never occur; "
                "please file a bug report.");
    } else {
        refused(partMapController_->addOperation(
                    PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(selectedDevice_, p->partitionID())),
                "Unable to convert filesystem to case sensitive",
                "Quorvane was unable to convert the filesystem to case sensitive.  This error should never occur; "
                "please file a bug report.");
    }
}

// ---- the inspector ----

void QVMainController::changePartitionType(int tag, const std::string& typeCode) {
    const PartitionObjRef p = selectedPartition_;
    if (!p || !selectedDevice_) return;
    std::string type = typeCode;
    // A tag of -1 means that typeCode itself is the new type. With any other tag typeCode is
    // ignored and the type map supplies the name; a tag it does not know beeps.
    if (tag != -1) {
        const std::optional<std::string> known =
            PartitionTypeMap::sharedPartitionTypeMap().partitionTypeForTag(static_cast<uint32_t>(tag));
        if (!known) return beep();
        type = *known;
    }
    // An empty or unchanged type leaves without a beep, so confirming the present type adds
    // nothing to the queue.
    if (type.empty() || type == p->type()) return;
    refused(partMapController_->addOperation(
                PartChangeTypeOperation::changeTypeOperationForDevice(selectedDevice_, p->partitionID(), type)),
            "Unable to change partition type.",
            "Quorvane was unable to change the partition type because it conflicts with other operations you have. "
            "Commit the changes you have made so far or remove other operations and then try again.");
}

// The order of the tests matters: an unchanged value leaves quietly before couldSetProperty is
// asked, so ending an edit without a change does not beep. A changed value that the partition
// rejects beeps, and an operation that the controller rejects shows an alert.
void QVMainController::setPartitionProperty(const QVPropertyRef& property, const Value& value) {
    const PartitionObjRef p = selectedPartition_;
    if (!property || !p || !selectedDevice_) return;
    // 1.
    if (value == property->value()) return;
    // 2.
    if (!p->couldSetProperty(property->key(), value)) return beep();
    // 3.
    auto op = PartSetPropertyOperation::setPropertyOperationForDevice(selectedDevice_, p->partitionID(), property, value);
    if (partMapController_->addOperation(op)) return;
    // The operation's own reason is shown as it stands: it may hold text
    // read from the disk, and is never taken as a format.
    const QString name = QString::fromStdString(property->name());
    // An operation error with an empty description counts as no reason at all and falls back to
    // the general text with the property's name filled in.
    const QString text =
        op->failureError() && !op->failureError()->localizedDescription.empty()
            ? QString::fromStdString(op->failureError()->localizedDescription)
            : fill("Quorvane was unable to set the \"%@\" property. This error should never occur; please file a bug "
                   "report.",
                   name);
    refusedWithText(false, L("Unable to set property."), text);
}

// Filesystem properties cannot be changed this way: nothing is queued, and a value that differs
// from the present one just beeps. An unchanged value or a null property passes in silence.
void QVMainController::setPartitionFSProperty(const QVPropertyRef& property, const Value& value) {
    if (property && !(value == property->value())) beep();
}

// The result tells the caller what to show in place of the typed block: nothing when the typed
// value stands, otherwise the block that movePartitionWithID reports. If 5000 was typed and 5120
// is reported, 5120 is returned.
std::optional<uint64_t> QVMainController::movePartitionFromInspector(std::optional<uint64_t> typedBlock) {
    const PartitionObjRef p = selectedPartition_;
    if (!p) return std::nullopt;
    if (!typedBlock) {
        refused(false, "Internal error: no destination",
                "Quorvane was unable to obtain the destination of a move operation.  This error should never occur; "
                "please file a bug report.");
        return std::nullopt;
    }
    const uint64_t now = movePartitionWithID(p->partitionID(), *typedBlock);
    if (now == *typedBlock) return std::nullopt;
    return now;
}

std::optional<uint64_t> QVMainController::resizePartitionFromInspector(std::optional<uint64_t> typedBlocks) {
    const PartitionObjRef p = selectedPartition_;
    if (!p) {
        beep();
        return std::nullopt;
    }
    if (!typedBlocks) {
        refused(false, "Internal error: no size",
                "Quorvane was unable to obtain the length of a resize operation.  This error should never occur; "
                "please file a bug report.");
        return std::nullopt;
    }
    // The typed size is pulled into the range from minimumSize() to maximumSize(), with a beep
    // when it had to change. For a range of 1000 to 9000 blocks, 500 becomes 1000 and 12000
    // becomes 9000, while both limits are taken as typed. The resize then goes ahead with the
    // corrected size.
    uint64_t size = *typedBlocks;
    if (size < p->minimumSize()) {
        size = p->minimumSize();
        beep();
    } else if (size > p->maximumSize()) {
        size = p->maximumSize();
        beep();
    }
    // Unlike in the move above, the outcome is not compared with the typed size; it goes back as
    // it comes.
    return resizePartitionWithID(p->partitionID(), size);
}

void QVMainController::renamePartitionFromInspector(const std::string& name) {
    // A name that arrives while a sheet is open, or without a map or a selected partition, is
    // dropped without a beep.
    if (mainWindowHasSheet() || !currentMap_.isMap() || !selectedPartition_) return;
    const uint32_t index = currentMap_.map->indexFromID(selectedPartition_->partitionID());
    // renamePartition takes a row, so the ID is turned into an index first, and an index outside
    // the partition list is not passed on.
    if (index < currentMap_.map->partitions().size()) renamePartition(static_cast<int>(index), name);
}

// ---- forwarded to the sheets ----

void QVMainController::createPartition() {
    // A sheet without a runner beeps just as a missing disk does, instead of an empty function
    // being called. The two actions below keep the same rule.
    if (!selectedDisk_ || !sheetRunners_.createPartition) return beep();
    sheetRunners_.createPartition(selectedDisk_);
}

void QVMainController::createPartitionMap() {
    if (!selectedDisk_ || !sheetRunners_.createPartitionMap) return beep();
    sheetRunners_.createPartitionMap(selectedDisk_);
}

void QVMainController::changePartitionScheme() {
    if (!selectedDisk_ || !sheetRunners_.changePartitionScheme) return beep();
    sheetRunners_.changePartitionScheme(selectedDisk_);
}

void QVMainController::createPartitionMapFromNotRecognisedView() {
    if (!notRecognisedPmapType_) return;
    // The visible text of the chosen entry is passed on as the scheme's name, so the entries have
    // to be names that createNewPartitionMapOfType accepts.
    createPartitionMapOfType(notRecognisedPmapType_->currentText().toStdString(), selectedDisk_);
}

void QVMainController::schemeChanged() {
    if (!diskScheme_) return;
    // Each entry carries the address of its map class as an integer; an entry without data reads
    // as 0 and so as null. The comparison below is by address too, so it relies on one shared
    // object for each scheme.
    const auto* scheme = reinterpret_cast<const PartitionMapClass*>(diskScheme_->currentData().value<quintptr>());
    // Choosing the scheme the disk has queues nothing.
    if (!scheme || (currentMap_.isMap() && scheme == &currentMap_.map->mapClass())) return;
    changePartitionSchemeTo(scheme, selectedDisk_);
}

// ---- Delete, cancelling, undo ----

void QVMainController::deleteSelection() {
    // The key window decides what is deleted: with the operations window in front the selected
    // operations are cancelled, otherwise the selected partitions are queued for deletion.
    if (keyWindow() == QVValidationState::Key::Operations)
        cancelOperation();
    else
        destroyPartition();
}

// Two questions are settled apart: whether the key window and its selection allow a removal at
// all, and which table sent the request, which picks the action. Deleting a partition needs a
// writable disk that is not the root device and a partition the map can give up; cancelling needs
// a selected operation. Both also need disk changes to be allowed and no commit to be running.
bool QVMainController::removeRowsFromTableView(QTableView* table) {
    // 1.
    const bool changeable = selectedDisk_ && selectedDisk_->mediaIsWritable() && !selectedDisk_->isRootDevice();
    // 2.
    const QVValidationState::Key key = keyWindow();
    const bool mapRequest = (key == QVValidationState::Key::Main || key == QVValidationState::Key::PartitionMap) &&
                            changeable && selectedPartition_ && currentMap_.isMap() &&
                            currentMap_.map->couldDestroyPartitionWithID(selectedPartition_->partitionID());
    // A table has no selection model until it is given a model, hence the test before
    // hasSelection().
    const bool operationRequest = key == QVValidationState::Key::Operations && pendingOperationsTableView_ &&
                                  pendingOperationsTableView_->selectionModel() &&
                                  pendingOperationsTableView_->selectionModel()->hasSelection();
    // 3.
    if ((!mapRequest && !operationRequest) || !diskChangeAllowed_ || committing()) {
        beep();
        // The request counts as handled even when it is refused; the beep is the whole answer.
        return true;
    }
    // 4.
    if (table == pendingOperationsTableView_)
        cancelOperation();
    else if (table == static_cast<QTableView*>(partitionMapTableView_))
        destroyPartition();
    return true;
}

// The two tables are reached by different routes: the operations table asks its data source to
// remove rows, while the map table's keys are caught by an event filter. Both end in
// removeRowsFromTableView.
void QVMainController::installRowRemovers() {
    if (pendingOperationsTableView_) {
        // rowRemovers_ owns the remover and the table gets a bare pointer, so the entry must stay
        // for as long as the table uses it. The unique_ptr keeps the remover's address fixed when
        // the vector grows.
        rowRemovers_.push_back(std::make_unique<RowRemover>([this](HVTableView* v) { return removeRowsFromTableView(v); }));
        pendingOperationsTableView_->setDataSource(rowRemovers_.back().get());
    }
    if (partitionMapTableView_) partitionMapTableView_->installEventFilter(new DeleteKeyFilter(this, partitionMapTableView_));
}

void QVMainController::cancelOperation() {
    if (!pendingOperationsTableView_ || !pendingOperationsTableView_->selectionModel()) return;
    std::vector<int> rows;
    for (const QModelIndex& r : pendingOperationsTableView_->selectionModel()->selectedRows()) rows.push_back(r.row());
    std::sort(rows.begin(), rows.end());
    // The operations first: each cancel rebuilds the list later.
    std::vector<std::shared_ptr<PartOperation>> ops;
    // The rows are walked backwards, so an operation further down the list is cancelled before one
    // above it: rows 1 and 3 give 3, then 1. Rows outside pendingOperations_ are skipped.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (*it >= 0 && static_cast<size_t>(*it) < pendingOperations_.size())
            ops.push_back(pendingOperations_[static_cast<size_t>(*it)].operationObject);
    // The collected shared pointers keep each operation alive while the cancels change the list it
    // came from.
    for (const auto& op : ops)
        if (op) partMapController_->cancelOperation(op.get());
}

void QVMainController::cancelAllOperations() { partMapController_->cancelAllOperations(); }

void QVMainController::undo() {
    // The undo history is the operations controller's own. Without a manager, or with nothing to
    // undo, the command beeps; redo() works the same way.
    HVUndoManager* u = partMapController_->undoManager();
    if (!u || !u->canUndo()) return beep();
    u->undo();
}

void QVMainController::redo() {
    HVUndoManager* u = partMapController_->undoManager();
    if (!u || !u->canRedo()) return beep();
    u->redo();
}
