// The inspector: the selected partition's type (a pop-up of the scheme's
// types, with a field for a type of the user's own behind "Other"), name,
// start block and size, and two outlines of properties, the map entry's
// (editable where the partition allows it) and the volume's (read-only).
// The units chosen for sizes and the opened rows are remembered by property
// key, across partitions and restarts.
#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

#include "base/Localize.h"
#include "gui/app/HVSafePerform.h"
#include "gui/app/PartitionTypeMap+GUI.h"
#include "gui/app/QVBlockNumberFormatter.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVPanel.h"
#include "gui/app/QVPropertyOutlineModel.h"
#include "gui/app/QVPropertyTableColumn.h"
#include "gui/app/QVSizeUnits.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/kit/KitClock.h"
#include "gui/kit/KitControlSize.h"
#include "gui/kit/UnitTextField.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionTypeMap.h"

namespace {

// The unnamed namespace keeps this helper private to the file, so other files can have one of the
// same name.
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

constexpr QSize kInspectorSize(320, 560);
// The type pop-up's width while the type-code field shows beside it.
constexpr int kNarrowTypeWidth = 72;
constexpr int kTypeGap = 6;
constexpr double kAnimationSeconds = 0.25;
// 250 ms at 20 ms a tick make about 12 steps. The position is taken from the clock, so a late tick
// makes the movement coarser but not longer.
constexpr int kAnimationTickMilliseconds = 20;

// The row of the type pop-up and its code field, laid out by hand so the
// pop-up's width can follow the animation.
class TypeRow : public QWidget {
public:
    // The row has no layout of its own. It calls layOut whenever its size changes, and the owner
    // places the two children.
    TypeRow(QWidget* parent, std::function<void()> layOut) : QWidget(parent), layOut_(std::move(layOut)) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        QSize s(200, 24);
        // Hidden children are counted too, so the row is already tall enough for the code field
        // and does not jump when that appears. The height is at least 24.
        for (QObject* o : children())
            if (auto* w = qobject_cast<QWidget*>(o)) s.setHeight(std::max(s.height(), w->sizeHint().height()));
        return s;
    }
    // Room for two narrow widths, 144 pixels, so the code field keeps some space beside the
    // narrowed pop-up.
    QSize minimumSizeHint() const override { return {kNarrowTypeWidth * 2, sizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (layOut_) layOut_();
    }

private:
    std::function<void()> layOut_;
};

std::map<std::string, int> unitsFrom(const QVariant& v) {
    std::map<std::string, int> out;
    const QVariantMap m = v.toMap();
    for (auto it = m.begin(); it != m.end(); ++it) {
        bool ok = false;
        const int tag = it.value().toInt(&ok);
        // A value that is no whole number is left out, so a damaged setting costs that one key and
        // not the rest. A setting that is no map at all gives an empty result.
        if (ok) out[it.key().toStdString()] = tag;
    }
    return out;
}

QVariantMap unitsTo(const std::map<std::string, int>& units) {
    QVariantMap m;
    // The counterpart of unitsFrom. updatePropertyUnits compares its result with the stored map to
    // see whether anything has to be written.
    for (const auto& [key, tag] : units) m.insert(QString::fromStdString(key), tag);
    return m;
}

std::set<std::string> keysFrom(const QVariant& v) {
    std::set<std::string> out;
    for (const QString& k : v.toStringList()) out.insert(k.toStdString());
    return out;
}

QStringList keysTo(const std::set<std::string>& keys) {
    QStringList out;
    // A std::set is walked in sorted order, so the same keys are written as the same list whatever
    // order the rows were opened in.
    for (const std::string& k : keys) out << QString::fromStdString(k);
    return out;
}

QTreeView* outline(QWidget* parent, const char* outlet, const QString& accessibleName) {
    auto* view = new QTreeView(parent);
    view->setObjectName(outlet);
    view->setAccessibleName(accessibleName);
    // Lets the view measure one row and take it for all, so every row must stay equally high.
    view->setUniformRowHeights(true);
    view->setAlternatingRowColors(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    // These say which gestures may start an editor. Whether a given cell gets one is up to the
    // model, which asks outlineCanEdit through its hook.
    view->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                          QAbstractItemView::SelectedClicked);
    view->header()->setStretchLastSection(true);
    view->setFont(hvkit::fontForControlSize(hvkit::ControlSize::Small));
    return view;
}

}  // namespace

// ---- the panel ----

QVPanel* QVMainController::buildInspector() {
    // Creates and places the widgets only. Models, units and connections follow in setUpInspector,
    // which needs the widgets made here.
    auto* panel = new QVPanel(L("Inspector"), mainWindow_);
    panel->setObjectName("inspector");
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    column->addLayout(form);

    inspectorTypeRow_ = new TypeRow(panel, [this] { layOutInspectorTypeRow(); });
    inspectorTypeRow_->setObjectName("inspectorTypeRow");
    inspectorPartitionType_ = new QComboBox(inspectorTypeRow_);
    inspectorPartitionType_->setObjectName("inspectorPartitionType");
    inspectorPartitionType_->setMaxVisibleItems(24);
    // Together with the minimum length of 4 this keeps the longest type name from setting the
    // pop-up's preferred width.
    inspectorPartitionType_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    inspectorPartitionType_->setMinimumContentsLength(4);
    PartitionTypeMapGUI::fillPartitionTypePopUp(inspectorPartitionType_, PartitionTypeMap::sharedPartitionTypeMap());
    inspectorPartitionTypeCode_ = new QLineEdit(inspectorTypeRow_);
    inspectorPartitionTypeCode_->setObjectName("inspectorPartitionTypeCode");
    inspectorPartitionTypeCode_->setAccessibleName(L("Type code"));
    // Shown once "Other" is chosen and the pop-up has finished narrowing, see
    // inspectorAnimationTick.
    inspectorPartitionTypeCode_->hide();
    auto* typeLabel = new QLabel(L("Type:"), panel);
    typeLabel->setBuddy(inspectorPartitionType_);
    form->addRow(typeLabel, inspectorTypeRow_);

    // Adds a labelled row to the form. The buddy ties the label to its field for keyboard and
    // assistive use, and the label is returned because the size field is given it separately.
    auto field = [&](const QString& title, QLineEdit* edit, const char* outlet) {
        edit->setObjectName(outlet);
        auto* label = new QLabel(title, panel);
        label->setBuddy(edit);
        form->addRow(label, edit);
        return label;
    };
    inspectorPartitionName_ = new QLineEdit(panel);
    field(L("Name:"), inspectorPartitionName_, "inspectorPartitionName");
    inspectorPartitionStartBlock_ = new QLineEdit(panel);
    // Serves twice: as validator for what is typed, and in realUpdateInspector to turn the
    // partition's base into text, so shown and accepted forms agree.
    startBlockFormatter_ = new QVBlockNumberFormatter(inspectorPartitionStartBlock_);
    inspectorPartitionStartBlock_->setValidator(startBlockFormatter_);
    field(L("Start Block:"), inspectorPartitionStartBlock_, "inspectorPartitionStartBlock");
    inspectorPartitionSize_ = new UnitTextField(panel);
    QLabel* sizeLabel = field(L("Size:"), inspectorPartitionSize_, "inspectorPartitionSize");
    inspectorPartitionSize_->setAccessibilityTitleLabel(sizeLabel);

    auto* split = new QSplitter(Qt::Vertical, panel);
    split->setObjectName("inspectorSplitView");
    split->setChildrenCollapsible(false);
    // A titled outline in a box of its own, one per splitter pane.
    auto titledOutline = [&](const QString& title, const char* objectName, const QString& accessibleName,
                             QWidget** box) {
        *box = new QWidget(split);
        auto* boxColumn = new QVBoxLayout(*box);
        boxColumn->setContentsMargins(0, 0, 0, 0);
        auto* titleLabel = new QLabel(title, *box);
        boxColumn->addWidget(titleLabel);
        auto* view = outline(*box, objectName, accessibleName);
        titleLabel->setBuddy(view);
        boxColumn->addWidget(view);
        return view;
    };
    // Filled in by titledOutline through its last parameter.
    QWidget* mapBox = nullptr;
    QWidget* fsBox = nullptr;
    inspectorPartitionPropertyView_ =
        titledOutline(L("Partition properties:"), "inspectorPartitionPropertyView", L("Inspector"), &mapBox);
    inspectorPartitionFSPropertyView_ =
        titledOutline(L("Volume properties:"), "inspectorPartitionFSPropertyView", L("Volume properties"), &fsBox);
    // The boxes already have the splitter as parent. Adding them explicitly fixes their order, map
    // properties above volume properties.
    split->addWidget(mapBox);
    split->addWidget(fsBox);
    // The stretch of 1 gives the outlines all the spare height, while the form above keeps its
    // own.
    column->addWidget(split, 1);

    panel->resize(kInspectorSize);
    return panel;
}

void QVMainController::layOutInspectorTypeRow() {
    if (!inspectorTypeRow_) return;
    const int W = inspectorTypeRow_->width();
    const int h = inspectorTypeRow_->height();
    // With W = 272 and a width factor of 0.5, narrow is 72 and the pop-up 72 + 200 * 0.5 = 172
    // wide. The code field starts at 78 and is 194 wide. A row narrower than 72 limits the pop-up
    // to W.
    const int narrow = std::min(kNarrowTypeWidth, W);
    const int popUpWidth = int(std::lround(narrow + (W - narrow) * std::clamp(inspectorTypeWidth_, 0.0, 1.0)));
    inspectorPartitionType_->setGeometry(0, 0, popUpWidth, h);
    // The field's place does not depend on the animation, so a widening pop-up lies over it. That
    // is why the field is hidden unless the pop-up is narrow.
    const int codeLeft = narrow + kTypeGap;
    inspectorPartitionTypeCode_->setGeometry(codeLeft, 0, std::max(0, W - codeLeft), h);
}

void QVMainController::setUpInspector() {
    // The remembered units and opened rows.
    propertyUnits_ = unitsFrom(defaults_->objectForKey("propertyUnits"));
    // All four are read before any column exists: updatePropertyUnits writes the maps back to the
    // defaults, and maps still empty would replace what was stored.
    fsPropertyUnits_ = unitsFrom(defaults_->objectForKey("fsPropertyUnits"));
    expandedProperties_ = keysFrom(defaults_->objectForKey("expandedProperties"));
    fsExpandedProperties_ = keysFrom(defaults_->objectForKey("fsExpandedProperties"));

    // The outlines and their value columns.
    struct Outline {
        // Model and column are references to the controller's own pointers, so assigning to them
        // in the loop sets the fields for the map entry's outline and then for the volume's.
        QTreeView* view;
        QVPropertyOutlineModel*& model;
        QVPropertyTableColumn*& column;
        bool filesystem;
    };
    for (Outline o : {Outline{inspectorPartitionPropertyView_, propertyModel_, propTableColumn_, false},
                      Outline{inspectorPartitionFSPropertyView_, fsPropertyModel_, fsPropTableColumn_, true}}) {
        o.model = new QVPropertyOutlineModel(o.view);
        o.column = new QVPropertyTableColumn(o.view);
        o.column->setUnitInformation(unitInformation_);
        // The hook captures this plain pointer and the flag by value, because the loop variable o
        // is gone by the time the hook is called.
        QVPropertyTableColumn* column = o.column;
        const bool fs = o.filesystem;
        QVPropertyOutlineModel::Hooks hooks;
        hooks.displayText = [column](const QVProperty& p) { return column->displayText(p); };
        hooks.canEdit = [this, fs](const QVProperty& p) { return outlineCanEdit(fs, p); };
        hooks.setValue = [this, fs](const QVPropertyRef& p, const Value& v) { outlineSetValue(fs, p, v); };
        o.model->setHooks(std::move(hooks));
        o.view->setModel(o.model);
        // The column object is the delegate for the values, so it draws them in the chosen unit,
        // with the text that the displayText hook also asks it for.
        o.view->setItemDelegateForColumn(QVPropertyOutlineModel::ValueColumn, o.column);
        o.view->setColumnWidth(QVPropertyOutlineModel::PropertyColumn, 140);
        // Reading the choices again redraws the rows with them.
        connect(o.column, &QVPropertyTableColumn::unitChanged, this, [this] { updatePropertyUnits(); });
        connect(o.view, &QTreeView::expanded, this,
                [this, fs](const QModelIndex& i) { inspectorItemExpandedOrCollapsed(fs, i, true); });
        connect(o.view, &QTreeView::collapsed, this,
                [this, fs](const QModelIndex& i) { inspectorItemExpandedOrCollapsed(fs, i, false); });
    }
    // Volume properties are never edited, but their rows open and their
    // sizes take units.
    inspectorPartitionFSPropertyView_->setEditTriggers(QAbstractItemView::NoEditTriggers);

    // The size field and the outlines' sizes in blocks: blocks of the shown
    // map, until a map of another block size is shown.
    for (QVPropertyTableColumn* c : {propTableColumn_, fsPropTableColumn_}) c->setBlockSize(inspectorBlockSize_);
    inspectorPartitionSize_->setUnitInformation(unitInformation_);
    inspectorPartitionSize_->setUnit(QVSizeUnits::Bytes);
    inspectorPartitionSize_->setRoundingMultiple(inspectorBlockSize_);
    // With the block size as multiple, the field's value is a count of blocks, which is what
    // realUpdateInspector hands it.
    inspectorPartitionSize_->setDividesByRoundingMultiple(true);
    connect(inspectorPartitionSize_, &UnitTextField::unitChanged, this, &QVMainController::unitChangedForField);
    connect(this, &QVMainController::unitInformationChanged, this, [this] {
        // The unit is read before the new information is set and put back after it, so the user's
        // choice outlives the exchange.
        const int unit = inspectorPartitionSize_->unit();
        inspectorPartitionSize_->setUnitInformation(unitInformation_);
        inspectorPartitionSize_->setUnit(unit);
        // The columns' choices are noted before they get the new information and restored from the
        // noted maps afterwards. In another order the current choices could be lost.
        updatePropertyUnits();
        for (QVPropertyTableColumn* c : {propTableColumn_, fsPropTableColumn_}) c->setUnitInformation(unitInformation_);
        propTableColumn_->restoreUnits(*propertyModel_, propertyUnits_);
        fsPropTableColumn_->restoreUnits(*fsPropertyModel_, fsPropertyUnits_);
        inspectorPartitionPropertyView_->viewport()->update();
        inspectorPartitionFSPropertyView_->viewport()->update();
    });

    // The fields' actions, when the user changed what they show.
    connect(inspectorPartitionName_, &QLineEdit::editingFinished, this, [this] {
        // editingFinished also comes when the field just loses focus. The modified flag is set by
        // typing and reset by setText, so tabbing through the field renames nothing.
        if (inspectorPartitionName_->isModified()) renamePartition(inspectorPartitionName_);
    });
    connect(inspectorPartitionStartBlock_, &QLineEdit::editingFinished, this, [this] {
        if (inspectorPartitionStartBlock_->isModified()) movePartition(inspectorPartitionStartBlock_);
    });
    connect(inspectorPartitionSize_, &UnitTextField::valueCommitted, this,
            [this] { resizePartition(inspectorPartitionSize_); });
    connect(inspectorPartitionTypeCode_, &QLineEdit::editingFinished, this, [this] {
        if (inspectorPartitionTypeCode_->isModified()) {
            // Cleared before the change is asked for, so a second editingFinished, such as from a
            // loss of focus meanwhile, does not ask again.
            inspectorPartitionTypeCode_->setModified(false);
            changePartitionType();
        }
    });
    // activated comes for a choice by the user and not for setCurrentIndex, which is why
    // realUpdateInspector calls the handler by hand.
    connect(inspectorPartitionType_, &QComboBox::activated, this, [this] { inspectorPartitionTypeChanged(); });

    inspectorAnimation_.setInterval(kAnimationTickMilliseconds);
    connect(&inspectorAnimation_, &QTimer::timeout, this, &QVMainController::inspectorAnimationTick);

    // The inspector follows the selection and every rebuild of the list.
    connect(this, &QVMainController::selectedPartitionChanged, this, [this] { updateInspector(); });
    // A refused edit's alert ends with the map's values shown again.
    connect(this, &QVMainController::errorSheetEnded, this, [this] { updateInspector(); });
    connect(this, &QVMainController::partitionListChanged, this, [this] {
        if (currentMap_.isMap()) {
            const uint32_t b = currentMap_.map->blockSize();
            if (b != inspectorBlockSize_) {
                // The new size is stored first, then the units noted, and only then are the
                // columns and the field switched to it.
                inspectorBlockSize_ = b;
                updatePropertyUnits();
                for (QVPropertyTableColumn* c : {propTableColumn_, fsPropTableColumn_}) c->setBlockSize(b);
                inspectorPartitionSize_->setRoundingMultiple(b);
            }
            // A new map can be of another scheme, so the types on offer are checked here, before
            // the inspector selects one of them.
            enableAppropriatePartitionTypes();
        }
        updateInspector();
    });
    realUpdateInspector();
}

// ---- refreshing ----

void QVMainController::updateInspector() {
    // The update may run after this call has returned. If the controller is gone by then, the
    // guarded pointer is null and nothing happens.
    QPointer<QVMainController> self(this);
    HVSafePerform::onMainThread([self] {
        if (self) self->realUpdateInspector();
    });
}

void QVMainController::realUpdateInspector() {
    if (!inspector_ || !inspectorPartitionType_) return;
    // 1.
    const bool writable = diskIsWritable();
    // Holds the partition for the whole update, even if a call below were to replace
    // selectedPartition_. The map is needed as well, for the block size and the scheme.
    const PartitionObjRef p = selectedPartition_;
    if (p && currentMap_.isMap()) {
        // 2. The HFS commands' titles follow the volume.
        if (p->type() == "Apple_HFS" || p->type() == "Apple_HFSX") {
            const Value wrapped = findPropertyValueForKeyText(p->filesystemProperties(), "Wrapped");
            const Value caseSensitive = findPropertyValueForKeyText(p->filesystemProperties(), "Case Sensitive");
            const Value version = findPropertyValueForKeyText(p->filesystemProperties(), "FS Version");
            // The title names what the command would do, so a volume that is wrapped gets "Remove
            // HFS Wrapper". A property the volume does not report leaves the title as it was.
            if (QAction* a = action("wrapOrUnwrapPartition:"); a && !wrapped.isNull())
                a->setText(wrapped.int64Value() != 0 ? L("Remove HFS Wrapper") : L("Add HFS Wrapper"));
            // Needs a numeric version of 4 or more. With version 3, or none given, the title stays
            // as it is.
            if (QAction* a = action("toggleCaseSensitivity:");
                a && !caseSensitive.isNull() && version.isNumber() && version.int64Value() >= 4)
                a->setText(caseSensitive.int64Value() != 0 ? L("Make Case Insensitive") : L("Make Case Sensitive"));
        }
        // 3.
        const bool rename = writable && p->couldRename();
        // Each permission needs both a writable disk and the partition's consent. Running
        // background jobs make writable false, and so withdraw all four at once.
        const bool changeType = writable && p->couldChangeType();
        const bool resize = writable && p->couldResize();
        const bool move = writable && p->couldUserMove();
        // 4.
        const QVPropertyArray props = p->properties();
        const QVPropertyArray fsProps = p->filesystemProperties();
        // The two arrays are local. reloadPartitionProperties copies them into the controller's
        // fields, so the pointers need to last just for the call.
        reloadPartitionProperties(&props, &fsProps);
        // 5.
        // The name is put in after the dash, never read as a format.
        QString title = L("Inspector %C Partition %@");
        // The dash goes in before the name, so a "%C" within the name is left alone. A partition
        // named "Data" gives "Inspector – Partition Data".
        title.replace(QLatin1String("%C"), QString(QChar(0x2013)));
        const qsizetype at = title.indexOf(QLatin1String("%@"));
        if (at >= 0) title.replace(at, 2, QString::fromStdString(p->name()));
        inspector_->setWindowTitle(title);
        inspectorPartitionTypeCode_->setText(QString::fromStdString(p->type()));
        // The editingFinished handlers act on modified text, so each field filled here must end
        // unmodified or leaving it would count as an edit.
        inspectorPartitionTypeCode_->setModified(false);
        // The field shows the stored name, empty if there is none, while the window title above
        // uses name().
        inspectorPartitionName_->setText(QString::fromStdString(p->storedName().value_or("")));
        inspectorPartitionName_->setModified(false);
        inspectorPartitionStartBlock_->setText(startBlockFormatter_->stringForObjectValue(Value(p->base())));
        inspectorPartitionStartBlock_->setModified(false);
        // 6.
        const uint64_t b = currentMap_.map->blockSize();
        inspectorPartitionSize_->setRoundingMultiple(b);
        if (shouldUpdateUnitInInspector_) {
            // The unit is chosen from bytes: 2048 blocks of 512 make 1048576. The value set below
            // stays in blocks. Clearing the flag keeps the user's own choice of unit until another
            // disk is selected.
            inspectorPartitionSize_->setUnit(chooseUnitForValue(p->size() * b));
            shouldUpdateUnitInInspector_ = false;
        }
        inspectorPartitionSize_->setValue(p->size());
        // The exact size, for the pointer and for assistive clients.
        const QString exact = L("%1 bytes").arg(QLocale::c().toString(qulonglong(p->size() * b)));
        inspectorPartitionSize_->setToolTip(exact);
        inspectorPartitionSize_->setAccessibleDescription(exact);
        // 7.
        const int tag = PartitionTypeMap::sharedPartitionTypeMap().tagForPartitionType(p->type(),
                                                                                      currentMap_.map->mapClass());
        // findData gives -1 when no item carries the tag, and the handler called next treats that
        // like no selection.
        inspectorPartitionType_->setCurrentIndex(inspectorPartitionType_->findData(tag));
        // Brings the pop-up's width and the code field in line with the new item. It asks for no
        // change of type here when the item's type is the partition's own.
        inspectorPartitionTypeChanged();
        // 8.
        inspectorPartitionType_->setEnabled(changeType);
        inspectorPartitionTypeCode_->setEnabled(changeType);
        // Read-only and not disabled, so a name that may not be changed can still be selected and
        // copied.
        inspectorPartitionName_->setReadOnly(!rename);
        inspectorPartitionName_->setEnabled(true);
        inspectorPartitionStartBlock_->setEnabled(move);
        inspectorPartitionSize_->setEnabled(resize);
        inspectorPartitionPropertyView_->setEnabled(true);
        inspectorPartitionSize_->update();
    } else {
        // 9.
        inspector_->setWindowTitle(L("Inspector"));
        inspectorPartitionTypeCode_->clear();
        inspectorPartitionName_->clear();
        inspectorPartitionStartBlock_->clear();
        inspectorPartitionSize_->clear();
        inspectorPartitionSize_->setToolTip({});
        inspectorPartitionSize_->setAccessibleDescription({});
        inspectorPartitionType_->setEnabled(false);
        inspectorPartitionTypeCode_->setEnabled(false);
        inspectorPartitionName_->setReadOnly(true);
        inspectorPartitionName_->setEnabled(false);
        inspectorPartitionStartBlock_->setEnabled(false);
        inspectorPartitionSize_->setEnabled(false);
        inspectorPartitionPropertyView_->setEnabled(false);
        // Set before the handler is called, which at -1 stops any animation, hides the code field
        // and gives the pop-up the whole row.
        inspectorPartitionType_->setCurrentIndex(-1);
        // Done after the fields are disabled, so the keyboard focus does not stay in a field that
        // no longer takes input.
        if (QWidget* focused = inspector_->focusWidget()) focused->clearFocus();
        inspectorPartitionTypeChanged();
        reloadPartitionProperties(nullptr, nullptr);
    }
    // 10. Volume properties are shown, never edited (see setUpInspector).
}

void QVMainController::reloadPartitionProperties(const QVPropertyArray* properties,
                                                 const QVPropertyArray* filesystemProperties) {
    if (!propertyModel_) return;
    // 1.-2.
    updatePropertyUnits();
    // The steps depend on their order: the units are noted from the old cells, the cells thrown
    // away, the new properties set, and the units put back by key. So a unit chosen for one
    // partition's property also holds for the same property of the next.
    propTableColumn_->flushCellCache();
    fsPropTableColumn_->flushCellCache();
    // 3.
    selectedPartitionProperties_ = properties ? *properties : QVPropertyArray();
    // A null pointer means no partition, and the outline is emptied.
    selectedPartitionFSProperties_ = filesystemProperties ? *filesystemProperties : QVPropertyArray();
    propertyModel_->setProperties(selectedPartitionProperties_);
    fsPropertyModel_->setProperties(selectedPartitionFSProperties_);
    // 4.
    propTableColumn_->restoreUnits(*propertyModel_, propertyUnits_);
    fsPropTableColumn_->restoreUnits(*fsPropertyModel_, fsPropertyUnits_);
    // 5.
    restoringExpansion_ = true;
    // expand sends expanded, whose handler would flush the cells and write the defaults for every
    // row opened here; the flag makes it return at once. A key this partition lacks stays in the
    // set and opens its row again for a partition that has it.
    for (const std::string& key : expandedProperties_)
        if (QModelIndex i = propertyModel_->topLevelIndexForKey(key); i.isValid())
            inspectorPartitionPropertyView_->expand(i);
    for (const std::string& key : fsExpandedProperties_)
        if (QModelIndex i = fsPropertyModel_->topLevelIndexForKey(key); i.isValid())
            inspectorPartitionFSPropertyView_->expand(i);
    restoringExpansion_ = false;
}

void QVMainController::updatePropertyUnits() {
    if (!propTableColumn_) return;
    // Merged into the map, not put in its place, so units chosen for properties that are not on
    // show now are kept.
    for (const auto& [key, tag] : propTableColumn_->currentUnits()) propertyUnits_[key] = tag;
    for (const auto& [key, tag] : fsPropTableColumn_->currentUnits()) fsPropertyUnits_[key] = tag;
    const QVariantMap units = unitsTo(propertyUnits_), fsUnits = unitsTo(fsPropertyUnits_);
    // Written only when they changed: every write is announced to the window.
    if (defaults_->objectForKey("propertyUnits").toMap() != units) defaults_->setObject("propertyUnits", units);
    if (defaults_->objectForKey("fsPropertyUnits").toMap() != fsUnits) defaults_->setObject("fsPropertyUnits", fsUnits);
    // The views repaint even when nothing was written, because a unit may have changed in a cell
    // without the model knowing.
    inspectorPartitionPropertyView_->viewport()->update();
    inspectorPartitionFSPropertyView_->viewport()->update();
}

void QVMainController::inspectorItemExpandedOrCollapsed(bool filesystem, const QModelIndex& index, bool expanded) {
    // The rows are being opened from the remembered keys, so there is nothing new to remember.
    if (restoringExpansion_) return;
    QVPropertyOutlineModel* model = filesystem ? fsPropertyModel_ : propertyModel_;
    QVPropertyTableColumn* column = filesystem ? fsPropTableColumn_ : propTableColumn_;
    // The rows below moved: the cells are made again with the units noted.
    updatePropertyUnits();
    column->flushCellCache();
    const QVPropertyRef item = model->propertyAt(index);
    // A row without a key cannot be found again later, so its state is not stored.
    if (item && item->key()) {
        std::set<std::string>& keys = filesystem ? fsExpandedProperties_ : expandedProperties_;
        if (expanded) keys.insert(item->key());
        else keys.erase(item->key());
        defaults_->setObject(filesystem ? "fsExpandedProperties" : "expandedProperties", keysTo(keys));
    }
    // The flush above threw away the cells with their units. They are set again from the map that
    // was brought up to date just before it.
    column->restoreUnits(*model, filesystem ? fsPropertyUnits_ : propertyUnits_);
}

// ---- editing the outlines ----

bool QVMainController::outlineCanEdit(bool filesystem, const QVProperty& item) const {
    // Asked both when an editor is about to open and when its value comes back, since the disk's
    // state can change in between.
    if (!diskIsWritable() || !selectedPartition_) return false;
    return filesystem ? selectedPartition_->isEditableFilesystemProperty(item.key())
                      : selectedPartition_->isEditableProperty(item.key());
}

void QVMainController::outlineSetValue(bool filesystem, const QVPropertyRef& item, const Value& value) {
    if (!item) return;
    // A background job may have started, or the selection gone, while the editor was open. The
    // value is then refused with a beep and the partition is not touched.
    if (!outlineCanEdit(filesystem, *item)) {
        beep();
        return;
    }
    if (filesystem) setPartitionFSProperty(item, value);
    else setPartitionProperty(item, value);
}

// ---- the type pop-up ----

void QVMainController::inspectorPartitionTypeChanged() {
    const int index = inspectorPartitionType_->currentIndex();
    const QVariant data = index >= 0 ? inspectorPartitionType_->itemData(index) : QVariant();
    // Both no current item and an item without data, such as a separator, give -1. "Other" carries
    // -1 itself, so the index is what tells it from no selection below.
    const int tag = data.isValid() ? data.toInt() : -1;
    if (index >= 0 && tag != -1) {
        // 1.
        if (inspectorPartitionTypeCode_->isVisible() || inspectorTypeWidth_ < 1) {
            // Hidden before the pop-up widens over it. The test on the width also catches a
            // narrowing still under way, when the field is not visible yet.
            inspectorPartitionTypeCode_->hide();
            startInspectorAnimation(true);
        }
        const auto type = PartitionTypeMap::sharedPartitionTypeMap().partitionTypeForTag(uint32_t(tag));
        inspectorPartitionTypeCode_->setText(type ? QString::fromStdString(*type) : QString());
        // A refresh arrives here with the partition's own type and asks for nothing. A different
        // type chosen by the user leads to the change.
        if (type && selectedPartition_ && *type != selectedPartition_->type()) changePartitionType();
        return;
    }
    // 2. "Other" leaves the type to the code field. Without a selection
    // the field stays hidden.
    if (index < 0) {
        // Goes straight to the end state without animating. A tick still to come would otherwise
        // narrow the pop-up and show the field again.
        inspectorAnimation_.stop();
        inspectorPartitionTypeCode_->hide();
        inspectorTypeWidth_ = 1;
        layOutInspectorTypeRow();
        return;
    }
    // A refresh can come in the middle of the narrowing. Starting over each time would put off the
    // field's appearance, so a running narrowing is left to finish.
    if (!inspectorPartitionTypeCode_->isVisible() && !(inspectorAnimation_.isActive() && !inspectorAnimationGrows_))
        startInspectorAnimation(false);
}

bool QVMainController::inspectorAnimationRunning() const { return inspectorAnimation_.isActive(); }

void QVMainController::startInspectorAnimation(bool grow) {
    // 3.
    inspectorAnimation_.stop();
    inspectorAnimationGrows_ = grow;
    // The end is fixed as a moment on the clock and each tick works out its position from the time
    // left.
    inspectorAnimationFinishDate_ = KitClock::system().now() + kAnimationSeconds;
    inspectorAnimation_.start();
    // The first position is set at once, without waiting 20 ms for the timer.
    inspectorAnimationTick();
}

void QVMainController::inspectorAnimationTick() {
    // t runs from 1 down to 0 over the animation.
    const double t = std::max(0.0, (inspectorAnimationFinishDate_ - KitClock::system().now()) / kAnimationSeconds);
    // With 0.05 s left, t is 0.05 / 0.25 = 0.2, so a widening pop-up stands at 0.8 and a narrowing
    // one at 0.2.
    inspectorTypeWidth_ = inspectorAnimationGrows_ ? 1 - t : t;
    if (t <= 0) {
        inspectorAnimation_.stop();
        // Set to the exact end value, because inspectorPartitionTypeChanged takes a width below 1
        // as a sign that the pop-up still has to widen.
        inspectorTypeWidth_ = inspectorAnimationGrows_ ? 1 : 0;
        // The field appears once the pop-up has cleared its place, so the two do not overlap.
        if (!inspectorAnimationGrows_) inspectorPartitionTypeCode_->show();
    }
    layOutInspectorTypeRow();
    inspectorTypeRow_->update();
}

void QVMainController::enableAppropriatePartitionTypes() {
    if (!currentMap_.isMap() || !inspectorPartitionType_) return;
    const PartitionMapClass& scheme = currentMap_.map->mapClass();
    // Schemes are compared by address, so the items are gone through once per change of scheme and
    // not at every change of the list.
    if (typesEnabledFor_ == &scheme) return;
    typesEnabledFor_ = &scheme;
    auto* items = qobject_cast<QStandardItemModel*>(inspectorPartitionType_->model());
    // The items can be greyed only in a QStandardItemModel, the kind a QComboBox has by default.
    // With another model they all stay as they are.
    if (!items) return;
    const PartitionTypeMap& types = PartitionTypeMap::sharedPartitionTypeMap();
    for (int i = 0; i < inspectorPartitionType_->count(); i++) {
        const QVariant data = inspectorPartitionType_->itemData(i);
        if (!data.isValid() || data.toInt() == -1) continue;  // a separator, or "Other"
        const auto type = types.partitionTypeForTag(uint32_t(data.toInt()));
        // Types the scheme does not know are disabled, not removed. The rows keep their places,
        // and findData can still select such a type for a partition that already has it.
        if (QStandardItem* item = items->item(i)) item->setEnabled(type && types.isKnownType(*type, scheme));
    }
}
