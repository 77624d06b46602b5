// The disk details of the selected disk, the size units every size field
// shares, and the set-up of the disk list's and the partition views'
// models, cells and selections.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "base/Localize.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskDevice.h"
#include "gui/app/QVGatedSelectionModel.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVMountTableModel.h"
#include "gui/app/QVPartitionMapTableModel.h"
#include "gui/app/QVPartitionTableModel.h"
#include "gui/app/QVSizeUnits.h"
#include "gui/app/QVTableCells.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/HVGradientTableView.h"
#include "gui/kit/HVTableView.h"
#include "gui/kit/UnitTextField.h"

namespace {

// The English text itself is handed to HVLocalized, so rewording a literal here also changes what
// is looked up.
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// Makes a label that shows a value of the selected disk. The outlet string becomes the object
// name, by which the widget can be found with findChild.
QLabel* valueLabel(QWidget* parent, const char* outlet) {
    auto* value = new QLabel(parent);
    value->setObjectName(outlet);
    // A QLabel left on its automatic format would render a string that looks like markup; plain
    // text shows names read from a disk exactly as they are.
    value->setTextFormat(Qt::PlainText);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return value;
}

// The field's title; a value shown as a label is read as its text, with
// the title as its description.
QLabel* fieldLabel(const QString& text, QWidget* field, QWidget* parent) {
    // The buddy ties the title to its field, so a mnemonic in the title would move the focus
    // there.
    auto* label = new QLabel(text, parent);
    label->setBuddy(field);
    QString name = text;
    // The description drops the colon of the visible title: "Device:" is read as "Device".
    if (name.endsWith(':')) name.chop(1);
    // This applies to label fields alone. The size field and the scheme pop-up get no description
    // here; updateDiskDetails gives the size field the exact byte count instead.
    if (qobject_cast<QLabel*>(field)) field->setAccessibleDescription(name);
    return label;
}

QString yesNo(bool yes) { return yes ? L("Yes") : L("No"); }

}  // namespace

// A beep function supplied in the options replaces the application's own beep.
void QVMainController::beep() const {
    if (options_.beep) options_.beep();
    else QApplication::beep();
}

// ---- the disk details ----

QWidget* QVMainController::buildDiskDetails(QWidget* parent) {
    // Builds the panel with empty values, which updateDiskDetails fills later. The panel must
    // exist before setUpDiskAndPartitionViews runs, because that method uses diskSize_ without a
    // check. The widgets hang from the parent passed in, so the controller's pointers to them are
    // good as long as that parent lives.
    auto* details = new QWidget(parent);
    details->setObjectName("diskDetails");
    details->setAccessibleName(L("Disk details"));
    auto* column = new QVBoxLayout(details);
    column->setContentsMargins(16, 16, 16, 16);
    auto* form = new QFormLayout;
    column->addLayout(form);
    diskImage_ = valueLabel(details, "diskImage");
    // The same 32 by 32 size is asked of the icon in updateDiskDetails; being fixed, the row keeps
    // its height when the image is cleared.
    diskImage_->setFixedSize(32, 32);
    diskType_ = valueLabel(details, "diskType");
    auto* head = new QHBoxLayout;
    head->addWidget(diskImage_);
    head->addWidget(diskType_, 1);
    // The row holds a layout with the image and the name, and a layout cannot be a buddy, so the
    // title is tied to the name label inside it.
    form->addRow(fieldLabel(L("Name:"), diskType_, details), head);
    diskSize_ = new UnitTextField(details);
    diskSize_->setObjectName("diskSize");
    diskSize_->setReadOnly(true);
    diskSize_->setFrame(false);
    // Read like the labels around it.
    QPalette flat = diskSize_->palette();
    // The field's background takes the window colour, so that without its frame it does not look
    // like a box to type in.
    flat.setColor(QPalette::Base, flat.color(QPalette::Window));
    diskSize_->setPalette(flat);
    QLabel* sizeLabel = fieldLabel(L("Size:"), diskSize_, details);
    diskSize_->setAccessibilityTitleLabel(sizeLabel);
    form->addRow(sizeLabel, diskSize_);
    diskBSDName_ = valueLabel(details, "diskBSDName");
    form->addRow(fieldLabel(L("Device:"), diskBSDName_, details), diskBSDName_);
    diskBSDMajorMinor_ = valueLabel(details, "diskBSDMajorMinor");
    form->addRow(fieldLabel(L("Device number:"), diskBSDMajorMinor_, details), diskBSDMajorMinor_);
    diskEjectable_ = valueLabel(details, "diskEjectable");
    form->addRow(fieldLabel(L("Ejectable:"), diskEjectable_, details), diskEjectable_);
    diskRemovable_ = valueLabel(details, "diskRemovable");
    form->addRow(fieldLabel(L("Removable:"), diskRemovable_, details), diskRemovable_);
    diskReadOnly_ = valueLabel(details, "diskReadOnly");
    form->addRow(fieldLabel(L("Read-only:"), diskReadOnly_, details), diskReadOnly_);
    // The scheme: a pop-up while the disk's map is shown, its read-only
    // twin while the disk is locked.
    auto* scheme = new QStackedWidget(details);
    // Both pages of the stack are made here, and showScheme picks the one on view. The stack, not
    // either page, is what goes into the form row.
    diskScheme_ = new QComboBox(scheme);
    diskScheme_->setObjectName("diskScheme");
    diskSchemeWhenUnauthorised_ = valueLabel(scheme, "diskSchemeWhenUnauthorised");
    scheme->addWidget(diskScheme_);
    scheme->addWidget(diskSchemeWhenUnauthorised_);
    scheme->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QLabel* schemeLabel = fieldLabel(L("Scheme:"), diskScheme_, details);
    form->addRow(schemeLabel, scheme);
    auto showScheme = [this, scheme, schemeLabel] {
        // The cast gives both branches one pointer type, since a QComboBox pointer and a QLabel
        // pointer have no common type the conditional could choose by itself.
        scheme->setCurrentWidget(schemeWhenUnauthorisedHidden() ? static_cast<QWidget*>(diskScheme_)
                                                                : diskSchemeWhenUnauthorised_);
        // The title follows the page on view; otherwise it would stay tied to a hidden widget.
        schemeLabel->setBuddy(scheme->currentWidget());
    };
    // The stack is the context object of this connection, so the connection ends when the stack is
    // destroyed and the captured pointer to it is not used afterwards.
    connect(this, &QVMainController::diskLockStateChanged, scheme, showScheme);
    // The signal reports later changes, so the first page has to be chosen by a direct call.
    showScheme();
    connect(this, &QVMainController::diskSchemeEnabledChanged, diskScheme_,
            [this] { diskScheme_->setEnabled(diskSchemeEnabled()); });
    // QComboBox emits activated for a choice by the user, not for setCurrentIndex. Filling the
    // list or putting the index back below therefore does not run this handler again.
    connect(diskScheme_, &QComboBox::activated, this, [this](int index) {
        // A scheme other than the disk's own queues the conversion; the
        // pop-up then shows the scheme the disk will have.
        if (index == diskScheme_->count() - 1) return;
        schemeChanged();
        // The last entry stands for the disk's own scheme. In a list of four, choosing index 3
        // returns at once, while choosing index 1 calls schemeChanged and then puts the pop-up
        // back on the last entry. The count is read again after the call, so this still holds if
        // the list changed length meanwhile.
        if (diskScheme_->currentIndex() != diskScheme_->count() - 1) diskScheme_->setCurrentIndex(diskScheme_->count() - 1);
    });
    // The pop-up starts disabled and stays so until diskSchemeEnabledChanged makes the handler
    // above ask diskSchemeEnabled.
    diskScheme_->setEnabled(false);

    auto* mountsLabel = new QLabel(L("Mounted volumes:"), details);
    column->addSpacing(8);
    column->addWidget(mountsLabel);
    diskMountTableView_ = new HVTableView(details);
    diskMountTableView_->setObjectName("diskMountTableView");
    diskMountTableView_->setAccessibleName(L("Mounts"));
    mountsLabel->setBuddy(diskMountTableView_);
    mountTableModel_ = new QVMountTableModel(diskMountTableView_);
    diskMountTableView_->setModel(mountTableModel_);
    diskMountTableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    diskMountTableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    diskMountTableView_->verticalHeader()->hide();
    diskMountTableView_->horizontalHeader()->setStretchLastSection(true);
    diskMountTableView_->setColumnWidth(QVMountTableModel::PartitionColumn, 180);
    diskMountTableView_->setShowGrid(false);
    column->addWidget(diskMountTableView_, 1);
    return details;
}

// Copies the selected disk's properties into the panel, or blanks the panel when there is no disk
// or its properties are null. commitDidEnd calls it after flushing the disk's cached information,
// so the values shown are read anew.
void QVMainController::updateDiskDetails() {
    // The widgets are made together in buildDiskDetails, so a null diskType_ means the panel has
    // not been built and there is nothing to fill.
    if (!diskType_) return;
    // The local copy shares ownership, so the disk stays alive to the end of the method even if
    // the selection is replaced by a call made from here.
    const std::shared_ptr<HVDisk> d = selectedDisk_;
    const bool known = d && !d->properties().isNull();
    if (!known) {
        diskImage_->clear();
        diskType_->clear();
        diskSize_->clear();
        // The tooltip and the description hold the previous disk's byte count and are not part of
        // the field's text, so they are emptied separately.
        diskSize_->setToolTip({});
        diskSize_->setAccessibleDescription({});
        for (QLabel* l : {diskEjectable_, diskRemovable_, diskReadOnly_, diskBSDName_, diskBSDMajorMinor_}) l->clear();
        mountTableModel_->setMounts(Value());
        // The mount and unmount texts are refreshed on this path too, since returning without it
        // would leave them worded for the previous disk.
        updateMountUnmountText();
        return;
    }
    // Chooses the bundled picture to fall back on. The first test is for a prefix, so a longer
    // name such as "drive-removable-media-usb" also matches; the optical name must match in full,
    // and everything else gets the hard disk.
    QIcon icon = d->mediaIconName().rfind("drive-removable-media", 0) == 0
                     ? QIcon(":/icons/drive-removable-media.svg")
                     : d->mediaIconName() == "media-optical" ? QIcon(":/icons/media-optical.svg")
                                                             : QIcon(":/icons/drive-harddisk.svg");
    // The desktop theme's icon comes first; the bundled one is used when the theme has none of
    // that name.
    icon = QIcon::fromTheme(QString::fromStdString(d->mediaIconName()), icon);
    diskImage_->setPixmap(icon.pixmap(32, 32));
    diskType_->setText(QString::fromStdString(HVDiskDevice::displayNameForDisk(*d)));
    const uint64_t size = d->mediaSize();
    // The unit is chosen anew from the size of this disk, so a unit picked by hand for the
    // previous one is not carried over.
    diskSize_->setUnit(chooseUnitForValue(size));
    diskSize_->setValue(size);
    // The C locale writes the digits the same way whatever the user's locale. The text gives the
    // exact count beside a field that shows the size in a larger unit.
    const QString exact = L("%1 bytes").arg(QLocale::c().toString(qulonglong(size)));
    diskSize_->setToolTip(exact);
    diskSize_->setAccessibleDescription(exact);
    diskEjectable_->setText(yesNo(d->mediaIsEjectable()));
    diskRemovable_->setText(yesNo(d->mediaIsRemovable()));
    // The row asks whether the disk is read-only while the disk reports whether it is writable, so
    // the answer is turned round: writable gives "No".
    diskReadOnly_->setText(d->mediaIsWritable() ? L("No") : L("Yes"));
    diskBSDName_->setText(QString::fromStdString(d->rawDiskDeviceName()));
    // Major 8 and minor 16 are shown as "8/16".
    diskBSDMajorMinor_->setText(QStringLiteral("%1/%2").arg(d->mediaBSDMajor()).arg(d->mediaBSDMinor()));
    mountTableModel_->setMounts(d->currentMounts());
    updateMountUnmountText();
}

// ---- the size units ----

UnitInformationRef QVMainController::unitInformationForSizeField() {
    // Rebuilds the unit list from the preference at each call and keeps it in unitInformation_,
    // which the set-up code then hands to the size fields.
    unitInformation_ = QVSizeUnits::unitInformation(defaults_->boolForKey("sizesUseIECUnits"));
    return unitInformation_;
}

int QVMainController::chooseUnitForValue(uint64_t bytes) const {
    // This preference is separate from the one that picks the unit list above: one bears on which
    // unit suits a value, the other on the list of units.
    return QVSizeUnits::chooseUnitForValue(bytes, defaults_->boolForKey("sizesUseBase10Units"));
}

void QVMainController::resetUnitInformation() {
    // 1.
    const UnitInformationRef info = unitInformationForSizeField();
    // 2. The field keeps its unit: the tags are the same in both lists.
    const int diskUnit = diskSize_->unit();
    // The unit was read before the list is replaced and is set again afterwards, so the swap
    // cannot leave the field on another unit. The two table cells below follow the same order.
    diskSize_->setUnitInformation(info);
    diskSize_->setUnit(diskUnit);
    diskSize_->update();
    // 3. Each table's rows keep the units they show.
    for (QVSizeCellDelegate* cell : {partitionSizeCell_, sizeTableColumn_}) {
        const int unit = cell->sourceCell().unit();
        cell->sourceCell().setUnitInformation(info);
        cell->sourceCell().setUnit(unit);
    }
    // An item view paints its rows on its viewport, so it is the viewport that has to be
    // repainted.
    partitionTable_->viewport()->update();
    partitionMapTableView_->viewport()->update();
    // 4.-5. (the inspector's property columns follow unitInformationChanged)
    updatePartitionList();
}

// Picking another unit changes how the size is shown and not the size itself, so a repaint is
// enough. A null field is ignored.
void QVMainController::unitChangedForField(UnitTextField* field) {
    if (field) field->update();
}

// ---- set-up ----

void QVMainController::setUpDiskAndPartitionViews() {
    // Must come first: the size cells and the disk's size field further down are given
    // unitInformation_, which this call fills.
    unitInformationForSizeField();
    blockFormatter_ = QVSizeFormatter(512, -1);
    // Starting a running QTimer again restarts its countdown, so requests less than 100 ms apart
    // end in one rebuild of the disk list.
    updateTimer_.setSingleShot(true);
    updateTimer_.setInterval(100);
    connect(&updateTimer_, &QTimer::timeout, this, &QVMainController::refreshDiskDeviceList);

    // The disk list: one row per disk, chosen only while disk changes are allowed.
    diskListModel_ = new QVDiskListModel(drawerDiskTable_);
    // The model gets the address of the controller's own list, so the list must outlive the
    // model's use of it. The partition table is set up the same way.
    diskListModel_->setRows(&visibleDiskList_);
    drawerDiskTable_->setModel(diskListModel_);
    diskSelection_ = new QVGatedSelectionModel(diskListModel_, drawerDiskTable_);
    // The gate reads the flag when it is called. startCommit clears the flag and commitDidEnd sets
    // it again, so the selected disk cannot be switched by the user while operations are being
    // written.
    diskSelection_->setGate([this] { return diskChangeAllowed_; });
    // Must follow setModel, which installs a fresh selection model of its own and would replace
    // this one. Both must also refer to the same model.
    drawerDiskTable_->setSelectionModel(diskSelection_);
    drawerDiskTable_->setSelectionMode(QAbstractItemView::SingleSelection);
    // A view does not take ownership of a delegate set on it; the table passed as parent is what
    // deletes it.
    drawerDiskTable_->setItemDelegateForColumn(QVDiskListModel::IconColumn, new QVIconCellDelegate(drawerDiskTable_));
    drawerDiskTable_->setItemDelegateForColumn(QVDiskListModel::DetailColumn,
                                               new QVTwoLineCellDelegate(drawerDiskTable_));
    drawerDiskTable_->horizontalHeader()->hide();
    drawerDiskTable_->setColumnWidth(QVDiskListModel::IconColumn, 44);
    drawerDiskTable_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    drawerDiskTable_->verticalHeader()->setDefaultSectionSize(46);
    drawerDiskTable_->setWordWrap(false);
    connect(diskSelection_, &QItemSelectionModel::selectionChanged, this, &QVMainController::diskSelectionDidChange);

    // The partition table.
    partitionTableModel_ = new QVPartitionTableModel(partitionTable_);
    partitionTableModel_->setRows(&partitionList_);
    partitionTable_->setModel(partitionTableModel_);
    partitionSelection_ = new QVGatedSelectionModel(partitionTableModel_, partitionTable_);
    // Partition rows cannot be chosen while a bezel message is up. The partition-map table below
    // has the same gate.
    partitionSelection_->setGate([this] { return bezelMessage_ == nullptr; });
    partitionTable_->setSelectionModel(partitionSelection_);
    partitionTable_->setSelectionMode(QAbstractItemView::SingleSelection);
    partitionTable_->setItemDelegateForColumn(QVPartitionTableModel::ColorColumn,
                                              new QVSwatchCellDelegate(partitionTable_));
    partitionSizeCell_ = new QVSizeCellDelegate(partitionTable_);
    partitionSizeCell_->sourceCell().setUnitInformation(unitInformation_);
    partitionSizeCell_->sourceCell().setUnit(QVSizeUnits::Bytes);
    partitionTable_->setItemDelegateForColumn(QVPartitionTableModel::SizeColumn, partitionSizeCell_);
    partitionTableModel_->setSizeDelegate(partitionSizeCell_);
    partitionTable_->setColumnWidth(QVPartitionTableModel::ColorColumn, 28);
    partitionTable_->setColumnWidth(QVPartitionTableModel::NameColumn, 170);
    partitionTable_->setColumnWidth(QVPartitionTableModel::TypeColumn, 190);
    connect(partitionSizeCell_, &UnitTextDelegate::unitChanged, this, [this](int row, int tag) {
        // The chosen unit is kept under the partition's ID and not its row, so it stays with the
        // partition when rows move. A row without an entry is ignored.
        if (const QVPartitionEntry* e = partitionTableModel_->entryAt(row)) partitionTableUnits_[e->partitionID] = tag;
    });
    connect(partitionSelection_, &QItemSelectionModel::selectionChanged, this,
            &QVMainController::partitionTableSelectionDidChange);

    // The partition-map table: edited in place, rows reordered by dragging.
    partitionMapModel_ = new QVPartitionMapTableModel(partitionMapTableView_);
    // The hooks leave the decisions to the controller: whether a cell may be edited or rows
    // dragged, where a drop may land, and what an edit or a drop does. They are installed before
    // the view gets the model, so the view cannot query it without them.
    QVPartitionMapTableModel::Hooks hooks;
    hooks.canEdit = [this](int row, int column) { return partitionMapCellEditable(row, column); };
    hooks.setValue = [this](int row, int column, const QVariant& v) { setPartitionMapCellValue(row, column, v); };
    hooks.canDrag = [this](const QList<int>& rows) { return canWritePartitionRows(rows); };
    hooks.canDrop = [this](int first, int proposed) { return validatePartitionRowDrop(first, proposed); };
    hooks.drop = [this](int first, int target) { return acceptPartitionRowDrop(first, target); };
    partitionMapModel_->setHooks(std::move(hooks));
    partitionMapTableView_->setModel(partitionMapModel_);
    partitionMapSelection_ = new QVGatedSelectionModel(partitionMapModel_, partitionMapTableView_);
    partitionMapSelection_->setGate([this] { return bezelMessage_ == nullptr; });
    partitionMapTableView_->setSelectionModel(partitionMapSelection_);
    // Several rows may be selected here, unlike in the two tables above, and canDrag accordingly
    // receives a list of rows.
    partitionMapTableView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    partitionMapTableView_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    sizeTableColumn_ = new QVSizeCellDelegate(partitionMapTableView_);
    sizeTableColumn_->sourceCell().setUnitInformation(unitInformation_);
    // Sizes start in blocks here, while the partition table starts in bytes.
    sizeTableColumn_->sourceCell().setUnit(QVSizeUnits::Blocks);
    sizeTableColumn_->sourceCell().setRoundingMultiple(512);
    sizeTableColumn_->sourceCell().setDividesByRoundingMultiple(true);
    partitionMapTableView_->setItemDelegateForColumn(QVPartitionMapTableModel::SizeColumn, sizeTableColumn_);
    partitionMapModel_->setSizeDelegate(sizeTableColumn_);
    // Each column at least as wide as its title. The size column, last, takes
    // what the others leave of the panel's width: the width given it here is
    // the least it stretches to.
    for (const auto& [column, width] : {std::pair{QVPartitionMapTableModel::NameColumn, 60},
                                        {QVPartitionMapTableModel::TypeColumn, 68},
                                        {QVPartitionMapTableModel::StartColumn, 76},
                                        {QVPartitionMapTableModel::SizeColumn, 0}})
        partitionMapTableView_->setColumnWidth(
            column, std::max(width, partitionMapTableView_->horizontalHeader()->sectionSizeHint(column)));
    partitionMapTableView_->setDragEnabled(true);
    partitionMapTableView_->setAcceptDrops(true);
    partitionMapTableView_->setDropIndicatorShown(true);
    partitionMapTableView_->setDragDropMode(QAbstractItemView::DragDrop);
    // A plain drag moves the rows, so reordering needs no modifier key.
    partitionMapTableView_->setDefaultDropAction(Qt::MoveAction);
    // QTableView starts with overwriting on, where a drop replaces the cells under it; switched
    // off, a drop goes between rows.
    partitionMapTableView_->setDragDropOverwriteMode(false);
    connect(sizeTableColumn_, &UnitTextDelegate::unitChanged, this, [this](int row, int tag) {
        // Units picked in this table are kept apart from those of the partition table, so the same
        // partition can show a different unit in each.
        if (PartitionObjRef p = partitionMapModel_->partitionAt(row)) mapTableUnits_[p->partitionID()] = tag;
    });
    connect(partitionMapSelection_, &QItemSelectionModel::selectionChanged, this,
            &QVMainController::partitionMapTableSelectionDidChange);

    // The pie and its bezel.
    pieChart_->setDataSource(this);
    pieChart_->setDelegate(this);
    buildBezelViews();
    // The partition-map bar and joiner.
    setUpPartitionMapBar();

    // The disk details' size field.
    diskSize_->setUnitInformation(unitInformation_);
    // A starting unit only: updateDiskDetails picks one to suit the size once a disk is shown.
    diskSize_->setUnit(QVSizeUnits::Bytes);
    connect(diskSize_, &UnitTextField::unitChanged, this, &QVMainController::unitChangedForField);
    // Connected after the tables, their size cells and the size field are ready, because
    // resetUnitInformation uses all of them without a check.
    connect(this, &QVMainController::unitInformationChanged, this, &QVMainController::resetUnitInformation);

    buildDiskMenu();
    // The inspector.
    setUpInspector();
    connect(this, &QVMainController::diskLockStateChanged, this, [this] {
        // The text names what choosing the action will do, not the present state: state 0 offers
        // "Unlock Disk" and any other value offers "Lock Disk".
        if (QAction* a = action("toggleDiskLock:"))
            a->setText(diskLockState_ == 0 ? L("Unlock Disk") : L("Lock Disk"));
    });
}
