// The partition-map bar: a narrow vertical bar in which each entry of the
// disk's map is a rectangle whose height is in proportion to its size, the
// start of the disk at the top. Entries are read lazily from the data source
// (once per reloadData) and known by partition ID; a click selects one and
// the bar announces its selection (selectionDidChange) before it redraws.
// Only what intersects the area to redraw is painted, and a selection change
// redraws the two rectangles it concerns.
//
// The colours are the preferences "systemPartitionColor",
// "normalPartitionColor" and "freeSpaceColor" as "#RRGGBB" text, read again
// at every load and shared by every bar; a missing or unreadable one is
// yellow, blue or green blended 0.3 of the way towards white.
#pragma once

#include <QColor>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/Value.h"

#include <QAbstractItemView>
class QVPartitionMapView;
class QVUserDefaults;

// What the bar is told about its entries. The dictionary has "Start" and
// "Size" (bytes), "Type" ("System", "Free", or anything else for a normal
// partition) and "Partition ID".
class QVPartitionMapViewDataSource {
public:
    virtual ~QVPartitionMapViewDataSource() = default;
    virtual unsigned numberOfPartitionsInPartitionMapView(QVPartitionMapView* view) = 0;
    virtual std::optional<ValueDict> partitionMapViewPartitionInfoAtIndex(QVPartitionMapView* view, unsigned index) = 0;
    virtual uint64_t diskSizeForPartitionMapView(QVPartitionMapView* view) = 0;
};

// One drawn entry of the bar, fixed once made.
struct QVPartitionMapViewObject {
    QColor color, frameColor;
    uint64_t start = 0, size = 0;
    int32_t partitionID = -1;

    // The entry's rectangle inside `bounds` (Qt's y-down coordinates): the
    // full width from one point right of the left edge (so it runs one point
    // past the right edge, into the joiner), the disk's usable height
    // (bounds less a point above and below) shared in proportion to the
    // sizes, the disk's start at the top. Empty for a disk of no size.
    QRectF rectForBounds(const QRectF& bounds, uint64_t diskSize) const;
};

class QVPartitionMapView : public QWidget {
    Q_OBJECT
public:
    explicit QVPartitionMapView(QWidget* parent = nullptr);

    QVPartitionMapViewDataSource* dataSource() const { return dataSource_; }
    // Stores only; nothing is loaded again.
    void setDataSource(QVPartitionMapViewDataSource* ds) { dataSource_ = ds; }
    // The table whose rows are the entries; a click selects only what its
    // selection would allow (`shouldSelectRow`), then gives it the focus.
    void setTableView(QAbstractItemView* table) { tableView_ = table; }
    QAbstractItemView* tableView() const { return tableView_; }
    void setShouldSelectRow(std::function<bool(int row)> ask) { shouldSelectRow_ = std::move(ask); }
    // Where the colour preferences are read (none: the defaults).
    void setUserDefaults(QVUserDefaults* defaults) { defaults_ = defaults; }

    // Drops the entries and redraws all; the next use loads them again.
    void reloadData();
    // Loads if needed.
    unsigned numberOfPartitions();
    uint64_t diskSize() const { return diskSize_; }
    bool isLoaded() const { return loaded_; }
    // The index of the first entry with that ID, else the number of
    // entries; does not load.
    unsigned indexFromID(int32_t partitionID) const;
    const QVPartitionMapViewObject* partitionFromID(int32_t partitionID) const;
    // Load if needed. An index past the end answers an empty rectangle and
    // invalid colours.
    QRectF partitionRectForIndex(unsigned index);
    QRectF rectForPartition(int32_t partitionID);
    QColor colorForIndex(unsigned index);
    QColor frameColorForIndex(unsigned index);
    QColor colorForPartition(int32_t partitionID);
    QColor frameColorForPartition(int32_t partitionID);

    int32_t selectedPartition() const { return selectedPartition_; }
    void setSelectedPartition(int32_t partitionID);

    // The colours every bar draws with, as the last load read them.
    struct Colours {
        QColor systemFill, normalFill, freeFill;
        QColor systemFrame, normalFrame, freeFrame;
    };
    static Colours colours();
    // A preference's colour, or `fallback` when it is not "#RRGGBB" text.
    static QColor colourFromText(const QVariant& text, const QColor& fallback);

    QSize sizeHint() const override { return {28, 200}; }
    QSize minimumSizeHint() const override { return {16, 40}; }

signals:
    void selectionDidChange(QVPartitionMapView* view);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void loadData();
    void ensureLoaded() {
        if (!loaded_) loadData();
    }
    void updateEntry(int32_t partitionID);

    QVPartitionMapViewDataSource* dataSource_ = nullptr;
    QPointer<QAbstractItemView> tableView_;
    std::function<bool(int)> shouldSelectRow_;
    QVUserDefaults* defaults_ = nullptr;
    uint64_t diskSize_ = 0;
    std::vector<QVPartitionMapViewObject> partitions_;
    bool loaded_ = false;
    int32_t selectedPartition_ = -1;
};
