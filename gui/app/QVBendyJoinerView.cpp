/*
 * Draws and hit-tests the curved bands that tie each partition in the map bar to its row in the
 * table. rectsForRow() brings both rectangles into this widget's coordinates and bandPath() joins
 * them. Painting, clicks and partial repaints all start from those two, so a band is hit where it
 * is drawn. The geometry is worked out afresh on each call, and a row that lacks either rectangle
 * has no band.
 */
#include "gui/app/QVBendyJoinerView.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>

#include "gui/app/QVPartitionMapView.h"
#include "gui/kit/KitColor.h"

QVBendyJoinerView::QVBendyJoinerView(QWidget* parent) : QWidget(parent) {
    // Qt no longer clears the background before a paint, so paintEvent() has to fill the whole
    // dirty rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// The control points sit level with their end points, so each curve leaves both sides
// horizontally. At a width of 64 they lie at x = 40 and x = 24: they pass each other, which makes
// the middle of the band steep.
QPainterPath QVBendyJoinerView::bandPath(qreal L, qreal R, const QRectF& S, const QRectF& T) {
    QPainterPath path;
    path.moveTo(L, S.top());
    path.cubicTo(L + kControlOffset, S.top(), R - kControlOffset, T.top(), R, T.top());
    path.lineTo(R, T.bottom());
    path.cubicTo(R - kControlOffset, T.bottom(), L + kControlOffset, S.bottom(), L, S.bottom());
    path.closeSubpath();
    return path;
}

int QVBendyJoinerView::entryCount() { return partitionMap_ ? int(partitionMap_->numberOfPartitions()) : 0; }

// False means the row has no band. `bar` may already be written by then, so callers use neither
// rectangle.
bool QVBendyJoinerView::rectsForRow(int row, QRectF* bar, QRectF* table) {
    if (!partitionMap_ || !tableView_ || !tableView_->model() || row < 0) return false;
    const QRectF s = partitionMap_->partitionRectForIndex(unsigned(row));
    // The bar and the table need not be ancestors of the joiner, so points travel through the
    // window. mapTo() requires an ancestor, hence all three widgets must share one window.
    QWidget* top = window();
    *bar = QRectF(mapFrom(top, partitionMap_->mapTo(top, s.topLeft())), s.size());
    const QModelIndex index = tableView_->model()->index(row, 0);
    if (!index.isValid()) return false;
    // visualRect() answers in the viewport's coordinates, not the view's, so the mapping starts
    // from the viewport.
    QRectF t = QRectF(tableView_->visualRect(index));
    QWidget* viewport = tableView_->viewport();
    *table = QRectF(mapFrom(top, viewport->mapTo(top, t.topLeft())), t.size());
    return true;
}

QPainterPath QVBendyJoinerView::bandForPartition(int row) {
    QRectF S, T;
    if (!rectsForRow(row, &S, &T)) return {};
    const QRectF b(rect());
    return bandPath(b.left(), b.left() + b.width(), S, T);
}

QRectF QVBendyJoinerView::boundsForPartition(int row) {
    QRectF S, T;
    if (!rectsForRow(row, &S, &T)) return {};
    const qreal top = std::min(S.top(), T.top());
    const qreal bottom = std::max(S.bottom(), T.bottom());
    return QRectF(rect().x(), top, rect().width(), bottom - top);
}

int QVBendyJoinerView::rowAt(const QPointF& point) {
    // Runs against paintEvent()'s order: later rows are painted over earlier ones, so where rows 2
    // and 3 overlap, 3 is found first. A row without a band gives an empty path, which contains no
    // point.
    for (int row = entryCount() - 1; row >= 0; row--)
        if (bandForPartition(row).contains(point)) return row;
    return -1;
}

void QVBendyJoinerView::setSelectedPartition(int row) {
    const int n = entryCount();
    int old = selectedPartition_;
    selectedPartition_ = row;
    // A row past the end is kept but highlights nothing.
    if (old >= n) {
        // The entries have shrunk below the old selection, so it has no bounds left to repaint and
        // the whole strip is redrawn.
        old = -1;
        update();
    }
    if (row >= n) {
        row = -1;
        update();
    }
    // The new row is already stored here, so a slot that reads selectedPartition() during the
    // signal sees the new value.
    if (old == row) return;
    emit selectionDidChange(this);
    // The strokes' half line either side.
    if (old >= 0) update(boundsForPartition(old).toAlignedRect().adjusted(0, -1, 0, 1));
    if (row >= 0) update(boundsForPartition(row).toAlignedRect().adjusted(0, -1, 0, 1));
}

void QVBendyJoinerView::paintEvent(QPaintEvent* event) {
    const int n = entryCount();
    QPainter p(this);
    const QRect dirty = event->rect();
    p.fillRect(dirty, palette().color(QPalette::Window));
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF b(rect());
    const qreal L = b.left(), R = b.left() + b.width();
    for (int row = 0; row < n; row++) {
        QRectF S, T;
        if (!rectsForRow(row, &S, &T)) continue;
        const QPainterPath band = bandPath(L, R, S, T);
        // The extra pixel above and below keeps a band whose outline alone reaches into the dirty
        // rectangle.
        if (!band.boundingRect().adjusted(0, -1, 0, 1).intersects(QRectF(dirty))) continue;
        QColor fill = partitionMap_->colorForIndex(unsigned(row));
        if (selectedPartition_ >= 0 && row == selectedPartition_) fill = hvkit::blend(fill, Qt::white, 0.6);
        p.fillPath(band, fill);
        // Only the curved edges: the ends at the bar and the table stay open.
        QPainterPath edges;
        edges.moveTo(L, S.top());
        edges.cubicTo(L + kControlOffset, S.top(), R - kControlOffset, T.top(), R, T.top());
        edges.moveTo(R, T.bottom());
        edges.cubicTo(R - kControlOffset, T.bottom(), L + kControlOffset, S.bottom(), L, S.bottom());
        p.setPen(QPen(partitionMap_->frameColorForIndex(unsigned(row)), 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(edges);
    }
}

void QVBendyJoinerView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int row = rowAt(event->position());
    if (row < 0) {
        // A click beside the bands clears the selection without asking shouldSelectRow_.
        setSelectedPartition(-1);
        return;
    }
    // A refusal leaves the earlier selection as it was; with no function set, each row may be
    // selected.
    if (shouldSelectRow_ && !shouldSelectRow_(row)) return;
    setSelectedPartition(row);
    if (tableView_) tableView_->setFocus(Qt::MouseFocusReason);
}

void QVBendyJoinerView::wheelEvent(QWheelEvent* event) {
    // The bar's scroll view scrolls: the wheel over the joiner moves the bar.
    for (QWidget* w = partitionMap_; w; w = w->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
            // QAbstractScrollArea takes wheel events through its viewport, so the event goes there
            // and not to the area itself.
            QApplication::sendEvent(area->viewport(), event);
            return;
        }
    // With no bar, or a bar outside a scroll area, the event is left for the parent widget.
    event->ignore();
}
