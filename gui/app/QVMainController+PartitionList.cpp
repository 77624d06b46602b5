// The selected disk's map and every view of it kept in step: the map read
// again after each change of disk or queue, the message the bezel shows
// when it cannot be shown, the partition list of the partition table and
// the pie, the one partition selected in all views, and the partition-map
// table's edits and row drags.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Localize.h"
#include "gui/app/QVGatedSelectionModel.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVPartitionMapTableModel.h"
#include "gui/app/QVPartitionTableModel.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVSizeUnits.h"
#include "gui/app/QVTableCells.h"
#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/HVGradientTableView.h"
#include "gui/kit/HVStatusBarTextField.h"
#include "shared/model/PartitionMapDetector.h"
#include "shared/mover/RepairOperation.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/operations/PartReorderOperation.h"
#include "shared/operations/PartResizeOperation.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

QTextCharFormat smallSystemFormat() {
    QTextCharFormat f;
    QFont font = QApplication::font();
    font.setPointSizeF(11);
    f.setFont(font, QTextCharFormat::FontPropertiesAll);
    return f;
}

}  // namespace

// ---- the map and the views ----

int32_t QVMainController::selectedPartitionID() const {
    return selectedPartition_ ? selectedPartition_->partitionID() : -1;
}

// Keeps the unit of each size cell by partition ID, because rows shift when the map changes: if ID
// 5 moves from row 2 to row 1, its unit goes with it. Must run while currentMap_ is still the map
// the column shows; after the exchange, rows would be matched to the wrong IDs.
void QVMainController::rememberMapTableUnits() {
    if (!currentMap_.isMap() || !sizeTableColumn_) return;
    const auto& parts = currentMap_.map->partitions();
    for (size_t row = 0; row < parts.size(); row++)
        mapTableUnits_[parts[row]->partitionID()] = sizeTableColumn_->unitForRow(static_cast<int>(row));
}

// Run once the model holds the new map, as the rows are those of currentMap_. A partition without
// a remembered unit, such as a new one, is left as the column has it.
void QVMainController::restoreMapTableUnits() {
    if (!currentMap_.isMap() || !sizeTableColumn_) return;
    const auto& parts = currentMap_.map->partitions();
    for (size_t row = 0; row < parts.size(); row++) {
        auto it = mapTableUnits_.find(parts[row]->partitionID());
        if (it != mapTableUnits_.end()) sizeTableColumn_->setUnitForRow(static_cast<int>(row), it->second);
    }
}

// Reads the selected disk's map again and rebuilds what depends on it. The selected ID and the
// units are noted first, since they come from the map about to be replaced. The partition is then
// looked up by ID in the new map, so selectedPartition_ does not go on pointing into the old one,
// and it stays null if the partition is gone.
void QVMainController::reloadPartitionInformation() {
    // 1.
    const int32_t noted = selectedPartitionID();
    rememberMapTableUnits();
    // 2.
    selectedPartition_.reset();
    currentMap_ = selectedDevice_ ? partMapController_->partitionMapForDevice(selectedDevice_, false)
                                  : PartMapValue::none();
    if (currentMap_.isMap() && noted >= 0) selectedPartition_ = currentMap_.map->partitionByID(noted);
    // 3.
    if (sizeTableColumn_) sizeTableColumn_->flushCellCache();
    if (currentMap_.isMap() && currentMap_.map->repairState() == 0) {
        // The formatter must have the block size before updatePartitionList() runs below, which
        // formats sizes counted in blocks: 2048 blocks are 1 MiB at 512 bytes a block, but 8 MiB
        // at 4096.
        const uint32_t b = currentMap_.map->blockSize();
        blockFormatter_.setBlockSize(b);
        if (sizeTableColumn_) sizeTableColumn_->sourceCell().setRoundingMultiple(b);
        partitionMapModel_->setMap(currentMap_);
        restoreMapTableUnits();
        pieChart_->reloadData();
    } else {
        // 4.
        partitionMapModel_->setMap(currentMap_);
        partitionMapSelection_->clearInternally();
    }
    // 5. (the inspector follows the selection)
    updatePartitionList();
}

// Builds the list behind the partition table, with the shares, labels and colours of the pie. Its
// rows follow the slices of the layout, not the rows of the map, so a row number from one table
// must not be used in the other; the partition ID links the two.
void QVMainController::updatePartitionList() {
    // 1.
    const bool haveMap = currentMap_.isMap();
    const uint64_t freeBlocks = haveMap ? currentMap_.map->freeSpace() : 0;
    AttributedText freeText(L("Free space: "), smallSystemFormat());
    freeText.append(haveMap ? QString::fromStdString(blockFormatter_.stringForObjectValue(freeBlocks)) : L("n/a"),
                    smallSystemFormat());
    freeSpaceText_->setText(freeText);
    freeSpaceText_->setVisible(selectedDisk_ != nullptr);
    // 2.
    if (!haveMap) {
        partitionList_.clear();
        totalPieSize_ = freeSpaceSize_ = 0;
        // With a disk but no map the pie stays unlabelled, because sortOutViewsAfterDiskChange()
        // lays a message over it. With no disk there is no such message, so the pie says so
        // itself.
        if (selectedDisk_) {
            pieChart_->setEmptyLabel(std::nullopt);
        } else {
            QTextCharFormat f;
            f.setForeground(Qt::white);
            QFont font = pieChart_->font();
            font.setPointSizeF(13);
            f.setFont(font, QTextCharFormat::FontPropertiesAll);
            pieChart_->setEmptyLabel(AttributedText(L("No disk selected"), f));
        }
        partitionTableModel_->setRows(&partitionList_);
        pieChart_->reloadData();
        emit partitionListChanged();
        return;
    }
    // 3.
    const PartitionMap& map = *currentMap_.map;
    const uint64_t b = map.blockSize();
    const int32_t noted = selectedPartitionID();
    // A map awaiting repair lies under the bezel, which the pie's labels would
    // show through: the slices go unlabelled, as a disk without a map shows none.
    const bool underBezel = map.repairState() != 0;
    // 4. - 8.
    const std::vector<QVPartitionFacts> facts = QVPartitionList::factsOf(map);
    const QVPieLayout layout = QVPartitionList::layOut(facts, map.usableSizeInBytes(), freeBlocks * b,
                                                       displaysSystemPartitions_, QVPartitionColours::shared());
    const QFont system = QApplication::font();
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    std::vector<QVPartitionEntry> list;
    for (const QVPieSlice& s : layout.slices) {
        // s.fact indexes both the facts and the map's partitions, so the two must be in the same
        // order. An entry's place in the list is also its slice's place, which is why
        // setSelectedPartitionByID() can use one number for the table row and the slice.
        const PartitionObjRef& p = map.partitions()[s.fact];
        const QVPartitionFacts& f = facts[s.fact];
        QVPartitionEntry e;
        e.name = p->storedName().value_or("");
        e.type = p->type();
        e.partitionID = s.partitionID;
        e.detail = QVPartitionList::detailText(e.name, e.type, p->size(), blockFormatter_, system);
        e.size = f.size;
        e.minSize = f.minSize;
        e.maxSize = f.maxSize;
        if (!underBezel)
            e.pieLabel = QVPartitionList::pieLabel(p->storedName(), e.type, p->size(), blockFormatter_, system, fixed);
        e.color = QVPartitionColours::colorForIndex(s.colorIndex);
        e.pieSize = s.share;
        e.pieMinSize = s.minShare;
        e.pieMaxSize = s.maxShare;
        list.push_back(std::move(e));
    }
    partitionList_ = std::move(list);
    totalPieSize_ = layout.totalPieSize;
    freeSpaceSize_ = layout.freeSpaceSize;
    // 9.
    pieChart_->setEmptyLabel(underBezel ? std::nullopt
                                        : std::optional(pieLabelForPartition(HVLocalized("Free space"), "Apple_Free",
                                                                             freeBlocks)));
    partitionTableModel_->setRows(&partitionList_);
    partitionSizeCell_->flushCellCache();
    for (size_t row = 0; row < partitionList_.size(); row++) {
        const QVPartitionEntry& e = partitionList_[row];
        // A unit stored for this partition's ID wins over the one that suits its size. All rows
        // are set anew, since the cell keeps units by row and the rows may now hold other
        // partitions.
        auto chosen = partitionTableUnits_.find(e.partitionID);
        partitionSizeCell_->setUnitForRow(static_cast<int>(row), chosen != partitionTableUnits_.end()
                                                                     ? chosen->second
                                                                     : chooseUnitForValue(e.size));
    }
    pieChart_->reloadData();
    // Comes last, when the rows and slices to be selected exist. If setSelectedPartitionByID()
    // itself set off this rebuild, settingSelection_ is still on, the call returns at once and the
    // outer call makes the selection.
    setSelectedPartitionByID(noted);
    emit partitionListChanged();
}

// Rereads the map, then chooses the view laid over the pie and fills the scheme pop-up. There are
// three outcomes for a device: no map value, where the error decides between the not-authorised
// and the unreadable view; a null map, shown as not recognised; and a real map, shown either
// plainly or under the repair view.
void QVMainController::sortOutViewsAfterDiskChange() {
    if (!pieChart_) return;
    reloadPartitionInformation();
    if (!selectedDevice_) {
        displayViewInBezelView(nullptr);
        return;
    }
    const bool authorised = opener_ && opener_->haveAuthorisedAccessFor(selectedDevice_->identity());
    if (currentMap_.isNone()) {
        const int error = partMapController_->lastErrorForDevice(*selectedDevice_);
        // Only these two errors are taken as missing permission. If access had been granted and
        // reading failed all the same, an alert explains it and the authorisation is given up; in
        // either case the not-authorised view is shown with lock state 0.
        if (error == EPERM || error == EACCES) {
            if (authorised) {
                QVSheetHost::shared().beginAlertSheet(
                    mainWindow_, L("Unable to read disk"),
                    L("Quorvane was unable to read the disk, despite being granted authorization.  This probably "
                      "indicates that Quorvane has only been run from a write-protected medium (such as the "
                      "installation disk or disk image)."),
                    L("OK"), {}, {}, {});
                const PartitionMapDeviceRef dev = selectedDevice_;
                opener_->deauthoriseAccessTo(dev->rawDiskDeviceName(), dev->identity(), false);
            }
            displayViewInBezelView(notAuthorisedView_);
            setDiskLockState(0);
        } else {
            unreadableReason_->setText(error > 0 ? QString::fromLocal8Bit(std::strerror(error)) : QString());
            unreadableReason_->setVisible(error > 0);
            displayViewInBezelView(unreadableView_);
        }
        return;
    }
    diskScheme_->clear();
    if (currentMap_.isNull()) {
        displayViewInBezelView(diskIsWritable() ? notRecognisedView_ : notRecognisedROView_);
        diskScheme_->addItem(L("Unknown"));
    } else {
        const int repair = currentMap_.map->repairState();
        if (repair != 0) {
            // Only state 1 on a writable disk lets the repair be queued; any other nonzero state
            // shows the same view with the button disabled.
            repairViewAddRepairOpButton_->setEnabled(repair == 1 && diskIsWritable());
            displayViewInBezelView(repairView_);
        } else {
            displayViewInBezelView(nullptr);
        }
        // Offers the schemes this map can convert to, as far as the detector knows them too. The
        // map's own scheme goes in last and is made current by its place: after two conversions
        // the count is 3, so index 2 is chosen. The item data is the address of the class object,
        // which must therefore outlive the item.
        const auto known = PartitionMapDetector::sharedPartitionMapDetector().schemes();
        for (const PartitionMapClass* c : currentMap_.map->convertSchemes())
            if (std::find(known.begin(), known.end(), c) != known.end())
                diskScheme_->addItem(QString::fromStdString(c->userVisibleName()),
                                     QVariant::fromValue(reinterpret_cast<quintptr>(c)));
        const PartitionMapClass& own = currentMap_.map->mapClass();
        diskScheme_->addItem(QString::fromStdString(own.userVisibleName()),
                             QVariant::fromValue(reinterpret_cast<quintptr>(&own)));
        diskScheme_->setCurrentIndex(diskScheme_->count() - 1);
    }
    diskSchemeWhenUnauthorised_->setText(diskScheme_->currentText());
    emit diskSchemeEnabledChanged();
    setDiskLockState(authorised ? 1 : 2);
}

// ---- the selection ----

void QVMainController::setSelectedPartitionByID(int32_t partitionID) {
    // Brings one partition into the map table, the partition table and the pie together. Selecting
    // rows can make the tables announce a change, and their handlers would come back here; the
    // flag ends that loop. While bezelMessage_ is set, the request is dropped.
    if (settingSelection_ || bezelMessage_) return;
    struct Guard {
        bool& flag;
        explicit Guard(bool& f) : flag(f) { flag = true; }
        ~Guard() { flag = false; }
    } guard(settingSelection_);
    // Noted before the pending reload, which can replace the map and drop the selected partition.
    // The reload in turn has to precede the look-up, or the ID would be sought in a map about to
    // be exchanged.
    const int32_t previous = selectedPartitionID();
    // 1.
    performScheduledReload();
    // 2.
    int mapIndex = -1, listRow = -1;
    if (currentMap_.isMap()) {
        selectedPartition_ = partitionID >= 0 ? currentMap_.map->partitionByID(partitionID) : nullptr;
        if (selectedPartition_) {
            const uint32_t index = currentMap_.map->indexFromID(partitionID);
            // An index outside the partitions leaves mapIndex at -1, and the request then ends as
            // no selection in every view.
            if (index < currentMap_.map->partitions().size()) mapIndex = static_cast<int>(index);
            for (size_t i = 0; i < partitionList_.size(); i++)
                if (partitionList_[i].partitionID == partitionID) listRow = static_cast<int>(i);
        }
    } else {
        selectedPartition_.reset();
    }
    if (mapIndex < 0) {
        // 3.
        selectedPartition_.reset();
        partitionMapSelection_->clearInternally();
        partitionSelection_->clearInternally();
        pieChart_->setSelectedSlice(-1);
    } else {
        // 4. A hidden system partition is selected in the map table only.
        // Rows chosen together in the map table (to delete or wipe them
        // together) stay chosen.
        if (!keepMapTableRows_ || !partitionMapSelection_->isRowSelected(mapIndex, QModelIndex()))
            partitionMapSelection_->selectRowInternally(mapIndex);
        partitionMapTableView_->scrollTo(partitionMapModel_->index(mapIndex, 0));
        if (listRow >= 0) {
            partitionSelection_->selectRowInternally(listRow);
            partitionTable_->scrollTo(partitionTableModel_->index(listRow, 0));
        } else {
            partitionSelection_->clearInternally();
        }
        pieChart_->setSelectedSlice(listRow);
    }
    // 5.
    if (selectedPartitionID() != previous) shouldUpdateUnitInInspector_ = true;
    // Sent even when the ID is the same as before, because the partition object behind it may be a
    // new one after a reload. The inspector's unit flag above is set only for a different ID.
    emit selectedPartitionChanged(selectedPartitionID());
}

void QVMainController::partitionTableSelectionDidChange() {
    if (settingSelection_) return;
    const QVPartitionEntry* e = partitionTableModel_->entryAt(partitionSelection_->selectedRow());
    setSelectedPartitionByID(e ? e->partitionID : -1);
}

void QVMainController::partitionMapTableSelectionDidChange() {
    if (settingSelection_) return;
    const int row = partitionMapSelection_->selectedRow();
    const bool valid = row >= 0 && currentMap_.isMap() && row < static_cast<int>(currentMap_.map->partitions().size());
    // Set for this one call: several rows may be chosen, and selecting a single row again would
    // reduce them to one. Selections that begin elsewhere leave the flag off, and do replace the
    // rows.
    keepMapTableRows_ = true;
    setSelectedPartitionByID(valid ? currentMap_.map->IDFromIndex(static_cast<uint32_t>(row)) : -1);
    keepMapTableRows_ = false;
}

// ---- edits the partition-map table queues ----

bool QVMainController::refused(bool ok, const char* title, const char* message) {
    return refusedWithText(ok, L(title), L(message));
}

// An unchanged name counts as success and queues nothing, so ending an edit without a change adds
// no operation. False means a row or map that cannot be used, or an operation that was refused.
bool QVMainController::renamePartition(int row, const std::string& name) {
    if (!currentMap_.isMap() || !selectedDevice_ || row < 0) return false;
    const auto& parts = currentMap_.map->partitions();
    if (row >= static_cast<int>(parts.size())) return false;
    const PartitionObjRef p = parts[static_cast<size_t>(row)];
    if (p->storedName().value_or("") == name) return true;
    const bool ok =
        partMapController_->addOperation(PartRenameOperation::renameOperationForDevice(selectedDevice_, p->partitionID(), name));
    return !refused(ok, "Unable to change partition name.",
                    "Quorvane was unable to change the partition name. This error should never occur; please file a "
                    "bug report.");
}

// Takes a start in blocks and returns the start the partition ends up with: the rounded one if the
// move was queued, the present one if not, and 0 if there is no such partition. With 512-byte
// blocks, block 100 is byte 51200; if the partition rounds that to 49152, the result is block 96.
uint64_t QVMainController::movePartitionWithID(int32_t partitionID, uint64_t block) {
    if (!currentMap_.isMap() || !selectedDevice_) return 0;
    const PartitionObjRef p = currentMap_.map->partitionByID(partitionID);
    if (!p) return 0;
    const uint64_t b = currentMap_.map->blockSize();
    const uint64_t base = p->roundBaseInBytes(block * b) / b;
    // Rounding can lead back to the present start, and block 0 is not taken as a destination; in
    // both cases nothing is queued.
    if (base == 0 || base == p->base()) return p->base();
    if (refused(partMapController_->addMoveOperationForDevice(selectedDevice_, partitionID, base),
                "Unable to move partition.",
                "Quorvane was unable to move the partition. You may need to commit any changes you have made and/or "
                "resize the partition map table (if you can). If this does not seem to be relevant, report a bug."))
        return p->base();
    return base;
}

uint64_t QVMainController::resizePartitionWithID(int32_t partitionID, uint64_t blocks) {
    if (!currentMap_.isMap() || !selectedDevice_) return 0;
    const PartitionObjRef p = currentMap_.map->partitionByID(partitionID);
    if (!p) return 0;
    const uint64_t b = currentMap_.map->blockSize();
    const uint64_t size = p->roundSizeInBytes(blocks * b) / b;
    if (size == p->size()) return size;
    // Read before the operation is queued, so that a refusal gives back the size the partition had
    // until then.
    const uint64_t before = p->size();
    if (refused(partMapController_->addOperation(PartResizeOperation::resizeOperationForDevice(selectedDevice_, *p, size)),
                "Unable to resize partition.",
                "Quorvane was unable to resize the partition. You may need to commit any changes you have made and/or "
                "resize the partition map table (if you can). If this does not seem to be relevant, report a bug."))
        return before;
    return size;
}

void QVMainController::reorderPartition(int row, int index) {
    if (row == index || !currentMap_.isMap() || !selectedDevice_ || row < 0 || index < 0) return;
    const auto& parts = currentMap_.map->partitions();
    if (row >= static_cast<int>(parts.size())) return;
    refused(partMapController_->addOperation(PartReorderOperation::reorderOperationForDevice(
                selectedDevice_, parts[static_cast<size_t>(row)]->partitionID(), static_cast<uint32_t>(index))),
            "Unable to reorder partition.",
            "Quorvane was unable to reorder the partition. This error should never occur; please file a bug report.");
}

void QVMainController::addRepairOperation() {
    // A refusal is silent.
    if (selectedDevice_) partMapController_->addOperation(RepairOperation::repairOperationForDevice(selectedDevice_));
}

// The disk must be writable before the partition is asked at all, so on a read-only disk no cell
// can be edited. After that each of the three columns has its own test: a partition may allow a
// new name and still refuse to be moved.
bool QVMainController::partitionMapCellEditable(int row, int column) const {
    if (!currentMap_.isMap() || !diskIsWritable()) return false;
    const auto& parts = currentMap_.map->partitions();
    if (row < 0 || row >= static_cast<int>(parts.size())) return false;
    const PartitionObj& p = *parts[static_cast<size_t>(row)];
    switch (column) {
    case QVPartitionMapTableModel::NameColumn: return p.couldRename();
    case QVPartitionMapTableModel::StartColumn: return p.couldUserMove();
    case QVPartitionMapTableModel::SizeColumn: return p.couldResize();
    default: return false;
    }
}

// Leaving the switch by break means rejected input and ends in the beep; return means that the
// value was passed on. An empty name, text that is not a number, and a start or size the map does
// not allow all break. A change the queue refuses returns without a beep, since the rename, move
// and resize methods hand their own message to refused().
void QVMainController::setPartitionMapCellValue(int row, int column, const QVariant& value) {
    if (!currentMap_.isMap() || row < 0 || row >= static_cast<int>(currentMap_.map->partitions().size())) return;
    const PartitionObjRef p = currentMap_.map->partitions()[static_cast<size_t>(row)];
    const int32_t id = p->partitionID();
    bool ok = false;
    switch (column) {
    case QVPartitionMapTableModel::NameColumn: {
        const QString name = value.toString();
        if (name.isEmpty()) break;
        renamePartition(row, name.toStdString());
        return;
    }
    case QVPartitionMapTableModel::StartColumn: {
        const quint64 block = value.toULongLong(&ok);
        if (!ok || !currentMap_.map->couldMovePartitionWithID(id, block)) break;
        movePartitionWithID(id, block);
        return;
    }
    case QVPartitionMapTableModel::SizeColumn: {
        const quint64 blocks = value.toULongLong(&ok);
        if (!ok || !currentMap_.map->couldResizePartitionWithID(id, blocks)) break;
        resizePartitionWithID(id, blocks);
        return;
    }
    default: return;
    }
    beep();
}

bool QVMainController::canWritePartitionRows(const QList<int>& rows) const {
    if (bezelMessage_ || rows.isEmpty() || !currentMap_.isMap() || !diskIsWritable()) return false;
    return rows.first() >= 0 && currentMap_.map->canReorderPartition(static_cast<uint32_t>(rows.first()));
}

bool QVMainController::validatePartitionRowDrop(int firstRow, int proposedRow) const {
    if (bezelMessage_ || !currentMap_.isMap() || !diskIsWritable() || !selectedPartition_) return false;
    const uint32_t index = currentMap_.map->indexFromID(selectedPartition_->partitionID());
    if (!currentMap_.map->canReorderPartition(index)) return false;
    // Two tests must pass: the map has to let the selected partition be reordered, and the place
    // itself has to be allowed, which is judged from the two row numbers alone.
    return QVPartitionList::dropAllowed(firstRow, proposedRow);
}

// The drop row is first turned into the index the reorder operation takes. The result is true even
// when the queue refuses the operation, since reorderPartition() has its own message for that
// case.
bool QVMainController::acceptPartitionRowDrop(int firstRow, int targetRow) {
    reorderPartition(firstRow, QVPartitionList::dropIndex(firstRow, targetRow));
    return true;
}
