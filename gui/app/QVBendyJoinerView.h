// The strip between the partition-map bar and the partition-map table: for
// every entry, a filled band with curved edges from the entry's rectangle in
// the bar to its row in the table, in the bar's colours (lighter for the
// selected row). It keeps no data of its own: every paint reads the bar and
// the table, so whoever reloads or scrolls either redraws the joiner too.
// A click selects the band on top (the highest row) under the pointer and
// announces it (selectionDidChange); the wheel scrolls the bar.
#pragma once

#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>

#include <QAbstractItemView>
class QVPartitionMapView;

class QVBendyJoinerView : public QWidget {
    Q_OBJECT
public:
    // The horizontal reach of the curves' control points from each side.
    static constexpr qreal kControlOffset = 40;

    explicit QVBendyJoinerView(QWidget* parent = nullptr);

    void setPartitionMap(QVPartitionMapView* bar) { partitionMap_ = bar; }
    QVPartitionMapView* partitionMap() const { return partitionMap_; }
    void setTableView(QAbstractItemView* table) { tableView_ = table; }
    QAbstractItemView* tableView() const { return tableView_; }
    void setShouldSelectRow(std::function<bool(int row)> ask) { shouldSelectRow_ = std::move(ask); }

    int selectedPartition() const { return selectedPartition_; }
    void setSelectedPartition(int row);

    // The band of a bar rectangle S and a table row T (both in the joiner's
    // coordinates) between the left and right edges L and R.
    static QPainterPath bandPath(qreal left, qreal right, const QRectF& S, const QRectF& T);
    // Row `row`'s band, and the rectangle that encloses it: the joiner's
    // width, from the higher top of S and T down to the lower bottom.
    QPainterPath bandForPartition(int row);
    QRectF boundsForPartition(int row);
    // The row whose band is on top under the point, or -1.
    int rowAt(const QPointF& point);

    QSize sizeHint() const override { return {64, 200}; }

signals:
    void selectionDidChange(QVBendyJoinerView* view);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    // The bar's and the table's rectangles of a row, in this view's coordinates.
    bool rectsForRow(int row, QRectF* bar, QRectF* table);
    int entryCount();

    QPointer<QVPartitionMapView> partitionMap_;
    QPointer<QAbstractItemView> tableView_;
    std::function<bool(int)> shouldSelectRow_;
    int selectedPartition_ = -1;
};
