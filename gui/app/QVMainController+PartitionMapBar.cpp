// The partition-map panel's bar and joiner: the bar is told the selected
// disk's size and every partition of its map in map order (free ones too),
// a choice in either view becomes the one selection of every view, and the
// window's selection and rebuilds reach both.
#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QScrollBar>

#include "base/Localize.h"
#include "disk/HVDisk.h"
#include "gui/app/QVBendyJoinerView.h"
#include "gui/app/QVGatedSelectionModel.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVPartitionMapScrollView.h"
#include "gui/app/QVPartitionMapView.h"
#include "gui/kit/HVGradientTableView.h"
#include "shared/model/PartitionMap.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// The bar and the joiner have fixed widths, so a wider window leaves its extra room to whatever
// shares the row with them.
constexpr int kBarWidth = 28;
constexpr int kJoinerWidth = 72;

}  // namespace

// ---- the bar's answers ----

unsigned QVMainController::numberOfPartitionsInPartitionMapView(QVPartitionMapView*) {
    // The count is the bound that partitionMapViewPartitionInfoAtIndex checks against: with five
    // entries this answers 5, and indexes 0 to 4 get a dictionary. Without a map it is 0.
    return currentMap_.isMap() ? unsigned(currentMap_.map->partitions().size()) : 0;
}

std::optional<ValueDict> QVMainController::partitionMapViewPartitionInfoAtIndex(QVPartitionMapView*, unsigned index) {
    // The map test must come first, since the size is read through currentMap_.map. An index equal
    // to the count is already out of range and gets no dictionary.
    if (!currentMap_.isMap() || index >= currentMap_.map->partitions().size()) return std::nullopt;
    const PartitionObjRef& p = currentMap_.map->partitions()[index];
    // Start and Size are both in bytes. Free space has an entry like the rest, told apart by its
    // Type, so indexes here match those of partitions() with nothing skipped.
    return ValueDict{
        {"Start", Value(static_cast<unsigned long long>(p->baseInBytes()))},
        {"Size", Value(static_cast<unsigned long long>(p->sizeInBytes()))},
        {"Type", Value(p->isFree() ? "Free" : "Normal")},
        {"Partition ID", Value(p->partitionID())},
    };
}

uint64_t QVMainController::diskSizeForPartitionMapView(QVPartitionMapView*) {
    return selectedDisk_ ? selectedDisk_->mediaSize() : 0;
}

// ---- selections ----

void QVMainController::partitionMapViewSelectionDidChange(QVPartitionMapView* view) {
    // A change reported while settingSelection_ is set goes no further, which keeps a selection
    // made by the program from starting another round through setSelectedPartitionByID.
    if (settingSelection_ || !view) return;
    setSelectedPartitionByID(view->selectedPartition());
}

void QVMainController::bendyJoinerViewSelectionDidChange(QVBendyJoinerView* view) {
    if (settingSelection_ || !view) return;
    const int row = view->selectedPartition();
    // The joiner reports a row, not an ID, so it needs the map to be translated. With four
    // partitions, row 3 passes and becomes that partition's ID; row 4 or -1 fails and -1 is passed
    // on, meaning no selection.
    const bool valid = row >= 0 && currentMap_.isMap() && size_t(row) < currentMap_.map->partitions().size();
    setSelectedPartitionByID(valid ? currentMap_.map->IDFromIndex(uint32_t(row)) : -1);
}

void QVMainController::syncPartitionMapBarSelection() {
    // Testing the bar alone is enough for both pointers, because buildPartitionMapBar makes the
    // bar and the joiner together.
    if (!partitionMapView_) return;
    const int32_t id = selectedPartitionID();
    int row = -1;
    if (currentMap_.isMap() && id >= 0) {
        const uint32_t index = currentMap_.map->indexFromID(id);
        // An index outside the list leaves row at -1, so an ID that the present map does not place
        // selects nothing in either view.
        if (index < currentMap_.map->partitions().size()) row = int(index);
    }
    // The bar takes a partition ID and the joiner a row. If ID 7 stands at index 2, the bar gets 7
    // and the joiner 2; if no row was found, both get -1 and are cleared together.
    partitionMapView_->setSelectedPartition(row >= 0 ? id : -1);
    bendyJoinerView_->setSelectedPartition(row);
}

// ---- set-up ----

void QVMainController::buildPartitionMapBar(QWidget* panel, QLayout* row) {
    partitionMapScrollView_ = new QVPartitionMapScrollView(panel);
    partitionMapScrollView_->setObjectName("partitionMapScrollView");
    partitionMapScrollView_->setFrameShape(QFrame::NoFrame);
    partitionMapScrollView_->setWidgetResizable(true);
    partitionMapScrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    partitionMapScrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    partitionMapScrollView_->setFixedWidth(kBarWidth);
    // Made without a parent: setWidget below hands it to the scroll view, which then owns it.
    partitionMapView_ = new QVPartitionMapView;
    partitionMapView_->setObjectName("partitionMapView");
    partitionMapView_->setAccessibleName(L("Partition map bar"));
    partitionMapScrollView_->setWidget(partitionMapView_);
    bendyJoinerView_ = new QVBendyJoinerView(panel);
    bendyJoinerView_->setObjectName("bendyJoinerView");
    bendyJoinerView_->setAccessibleName(L("Partition map joiner"));
    bendyJoinerView_->setFixedWidth(kJoinerWidth);
    partitionMapScrollView_->setBendyView(bendyJoinerView_);
    row->addWidget(partitionMapScrollView_);
    row->addWidget(bendyJoinerView_);
}

void QVMainController::setUpPartitionMapBar() {
    if (!partitionMapView_) return;
    // This object answers the bar's three questions: the count, the entry at an index and the
    // disk's size. It must run after buildPartitionMapBar, or the early return above leaves
    // nothing connected.
    partitionMapView_->setDataSource(this);
    partitionMapView_->setTableView(partitionMapTableView_);
    partitionMapView_->setUserDefaults(defaults_);
    bendyJoinerView_->setPartitionMap(partitionMapView_);
    bendyJoinerView_->setTableView(partitionMapTableView_);
    // The table's own rule: no choice while the bezel shows a message.
    auto allowed = [this](int) { return bezelMessage_ == nullptr; };
    // The lambda reads bezelMessage_ at the moment of the click, so the rule follows
    // displayViewInBezelView without being installed again.
    partitionMapView_->setShouldSelectRow(allowed);
    bendyJoinerView_->setShouldSelectRow(allowed);
    connect(partitionMapView_, &QVPartitionMapView::selectionDidChange, this,
            &QVMainController::partitionMapViewSelectionDidChange);
    connect(bendyJoinerView_, &QVBendyJoinerView::selectionDidChange, this,
            &QVMainController::bendyJoinerViewSelectionDidChange);
    // The joiner reads the table's rows as they are now: it follows the
    // table's scrolling and changes of its rows.
    auto redrawJoiner = [this] { bendyJoinerView_->update(); };
    // The joiner is the context object here and below, so these connections end with it and the
    // redraw cannot reach a deleted view.
    connect(partitionMapTableView_->verticalScrollBar(), &QScrollBar::valueChanged, bendyJoinerView_, redrawJoiner);
    // The connections go to the model the table has at this moment. A table without one gets just
    // the scrolling connection, so the model has to be set before this method runs.
    if (QAbstractItemModel* m = partitionMapTableView_->model()) {
        connect(m, &QAbstractItemModel::modelReset, bendyJoinerView_, redrawJoiner);
        connect(m, &QAbstractItemModel::layoutChanged, bendyJoinerView_, redrawJoiner);
        connect(m, &QAbstractItemModel::rowsInserted, bendyJoinerView_, redrawJoiner);
        connect(m, &QAbstractItemModel::rowsRemoved, bendyJoinerView_, redrawJoiner);
    }
    // Every rebuild of the views loads the bar again; the selection follows.
    connect(this, &QVMainController::partitionListChanged, this, [this] {
        // The bar is reloaded before the selection is put back, because the selection is looked up
        // in the rebuilt map and has to meet a bar that already holds the same partitions.
        partitionMapView_->reloadData();
        bendyJoinerView_->update();
        syncPartitionMapBarSelection();
    });
    connect(this, &QVMainController::selectedPartitionChanged, this, [this] { syncPartitionMapBarSelection(); });
}
