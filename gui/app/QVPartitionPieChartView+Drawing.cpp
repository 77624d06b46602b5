// The older pie chart's drawing: wedges, the slid-out selection with its
// shadow, the minimum's inner wedges, and the labels with their dimension
// arrows and the resize handle.
#include <QPaintEvent>
#include <QPainter>
#include <QTextLayout>

#include "base/Localize.h"
#include "gui/app/QVPartitionPieChartView.h"
#include "gui/kit/KitColor.h"
#include "gui/kit/PieGeometry.h"

namespace geo = QVPieChartGeometry;

namespace {

// The alpha is clamped first because QColor takes it as a fraction from 0 to 1.
QColor withAlpha(QColor c, qreal alpha) {
    c.setAlphaF(static_cast<float>(std::clamp<qreal>(alpha, 0, 1)));
    return c;
}

// Angles in this drawing are degrees, while piegeom counts in fractions of a turn: 90 degrees goes
// in as 0.25.
QPainterPath wedge(qreal from, qreal to, QPointF c, qreal r) { return piegeom::wedge(from / 360, to / 360, c, r); }

void fillAndStroke(QPainter& p, const QPainterPath& path, const QColor& fill, const QColor& stroke) {
    p.fillPath(path, fill);
    p.strokePath(path, QPen(stroke, 1));
}

const QColor kLightGrey = hvkit::grey(2.0 / 3);

}  // namespace

void QVPartitionPieChartView::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    render(p, e->rect());
}

void QVPartitionPieChartView::render(QPainter& p, const QRect& dirty) {
    // Asking for the entries first loads them when there are none yet, which also sets diskSize_
    // for the test below.
    const auto& entries = partitions();
    // The white ground covers the whole dirty area because the widget is marked as painting
    // opaquely, so Qt erases nothing beforehand.
    p.fillRect(dirty, Qt::white);
    if (diskSize_ == 0) return;
    p.setRenderHint(QPainter::Antialiasing);
    // A selected ID that the loaded entries lack is dropped before geometry() reads it, directly,
    // with no slide.
    if (indexFromID(selectedPartition_) >= entries.size()) selectedPartition_ = -1;
    const Geometry g = geometry();
    const QPointF c = g.frame.centre;
    const qreal r = g.frame.radius;
    const bool canEdit = dataSourceCanEdit();
    const Entry* sel = g.selected >= 0 ? &entries[static_cast<size_t>(g.selected)] : nullptr;
    const geo::Wedge* selWedge = sel ? &g.wedges.entries[static_cast<size_t>(g.selected)] : nullptr;

    uint64_t free = dataSource_ ? dataSource_->freeSpaceForPieChartView(this) : 0;
    if (isTracking_ && sel) {
        // While dragging, the free space and the selected partition form one constant pool. With
        // 30 free and 50 selected, a drag to 60 shows 80 - 60 = 20 free; a size beyond the pool
        // shows 0 instead of wrapping round.
        const uint64_t pool = free + sel->size();
        free = pool > currentSelectedSize_ ? pool - currentSelectedSize_ : 0;
    }
    AttributedText freeText(QString::fromStdString(HVLocalized("Free: ")));
    freeText.append(sizeText(free));

    // The selected wedge, the minimum's part inside it, and the outline of the rest.
    QPainterPath selPath, selInner, selInnerMin, rest;
    const bool showMinimum = sel && displaysMinSizes_ && sel->canResize() && canEdit;
    if (sel) {
        selPath = wedge(selWedge->start, selWedge->end, g.slidCentre, r);
        if (displaysMinSizes_ && g.minimumEnd > selWedge->start) {
            selInner = wedge(selWedge->start, selWedge->end, g.slidCentre, 0.6 * r);
            selInnerMin = wedge(selWedge->start, g.minimumEnd, g.slidCentre, 0.6 * r);
        }
        // The rest runs from the selection's end round to its start a turn later: a selection from
        // 30 to 120 leaves 120 to 390. It keeps the unmoved centre.
        rest = wedge(selWedge->end, selWedge->start + 360, c, r);
    } else {
        rest.addEllipse(c, r, r);
    }

    for (size_t i = 0; i < entries.size(); i++) {
        const geo::Wedge& w = g.wedges.entries[i];
        if (!w.visible) continue;
        const Entry& e = entries[i];
        const bool isSelected = static_cast<int>(i) == g.selected;
        // The selected entry leaves a faint black shadow at its home place; its coloured wedge is
        // painted further down at the slid centre.
        const QColor fill = isSelected ? QColor(0, 0, 0, 38) : e.colour();
        fillAndStroke(p, wedge(w.start, w.end, c, r), fill, fill);
        // The selected entry's minimum is skipped here since it has to move with the slid wedge.
        if (isSelected || !displaysMinSizes_ || !e.canResize() || !canEdit || e.minimumSize() == 0) continue;
        const QColor whole = hvkit::highlight(e.colour(), 0.3), part = hvkit::blend(e.colour(), hvkit::grey(0.5), 0.6);
        fillAndStroke(p, wedge(w.start, w.end, c, 0.6 * r), whole, whole);
        // Painted over the paler inner wedge, so the darker part shows how much of the partition
        // its minimum takes up.
        fillAndStroke(p, wedge(w.start, geo::minimumAngle(w, g.entries[i], g.wedges.total), c, 0.6 * r), part, part);
    }
    if (g.wedges.hasFree())
        fillAndStroke(p, wedge(g.wedges.freeStart, g.wedges.freeEnd, c, r), kLightGrey, kLightGrey);
    // Stroked after the fills, whose own one-pixel strokes would otherwise cover the outline.
    p.strokePath(rest, QPen(Qt::black, 1));

    if (sel) {
        p.fillPath(selPath, sel->colour());
        if (showMinimum && !selInner.isEmpty()) {
            p.fillPath(selInner, hvkit::highlight(sel->colour(), 0.3));
            p.fillPath(selInnerMin, hvkit::blend(sel->colour(), hvkit::grey(0.5), 0.6));
        }
        p.strokePath(selPath, QPen(Qt::black, 1));
    }

    if (g.wedges.hasFree())
        labelPieSegment(p, g.wedges.freeStart, g.wedges.freeEnd, c, r + 10, freeText, hvkit::grey(0.5), Qt::black, {},
                        false);
    if (sel) {
        const qreal a0 = selWedge->start, a1 = selWedge->end;
        qreal end = a1;
        uint64_t shown = sel->size();
        QColor handle = withAlpha(Qt::white, selFrac_);
        if (isTracking_) {
            // The wedge keeps its size during a drag; the label's end, its arrow and its handle
            // follow the dragged size.
            shown = currentSelectedSize_;
            handle = palette().color(QPalette::Active, QPalette::Highlight);
            const uint64_t freeNow = dataSource_ ? dataSource_->freeSpaceForPieChartView(this) : 0;
            if (shown > sel->size()) {
                // Growth is drawn into the free wedge: the added bytes, as a share of the free
                // space, times that wedge's span. Adding 10 of 40 free, with a free wedge of 90
                // degrees, moves the end by 22.5. Without free space the end stays put, which also
                // avoids dividing by zero.
                if (freeNow && g.wedges.total > 0)
                    end = a1 + static_cast<qreal>(shown - sel->size()) * 360 / static_cast<qreal>(freeNow) *
                                   g.wedges.freeWeight / g.wedges.total;
            } else if (sel->size()) {
                // Shrinking scales the wedge's own span: 100 dragged down to 25 leaves a quarter
                // of the angle.
                end = a0 + (a1 - a0) * static_cast<qreal>(shown) / static_cast<qreal>(sel->size());
            }
        }
        labelPieSegment(p, a0, end, g.slidCentre, r + 10, sizeText(shown), hvkit::grey(0.2, selFrac_),
                        withAlpha(Qt::black, selFrac_), handle, sel->canResize() && canEdit);
        // At 0.3 of the radius the minimum's label runs midway through the inner wedge, which
        // reaches 0.6.
        if (showMinimum)
            labelPieSegment(p, a0, g.minimumEnd, g.slidCentre, 0.3 * r, sizeText(sel->minimumSize()),
                            hvkit::grey(0.2, selFrac_), withAlpha(Qt::black, 0.6 * selFrac_), {}, false);
    }
}

void QVPartitionPieChartView::labelPieSegment(QPainter& p, qreal b0, qreal b1, QPointF centre, qreal radius,
                                              const AttributedText& text, const QColor& lineColour,
                                              const QColor& textColour, const QColor& handleColour,
                                              bool withHandle) {
    AttributedText label = text;
    label.setForeground(textColour);
    // More than a full turn would make the arrow overlap itself, so the span stops at 360.
    if (b1 - b0 > 360) b1 = b0 + 360;
    const QPen line(lineColour, 1);
    p.setPen(line);
    p.drawLine(geo::polar(centre, radius - 8, b0), geo::polar(centre, radius + 8, b0));
    p.drawLine(geo::polar(centre, radius - 8, b1), geo::polar(centre, radius + 8, b1));
    if (withHandle) {
        // An invalid colour falls back to white. The brush is cleared again afterwards so that
        // later shapes are not filled with it.
        p.setBrush(handleColour.isValid() ? handleColour : QColor(Qt::white));
        p.drawEllipse(geo::polar(centre, radius + 10.5, b1), 2.5, 2.5);
        p.setBrush(Qt::NoBrush);
    }
    p.save();
    p.setPen(line);
    renderArcArrow(p, b0, b1, radius, centre);
    p.restore();
    QTextLayout layout;
    const QSizeF box = label.layOut(layout, labelFont());
    const QPointF at = geo::labelCentre(centre, radius, b0, b1, box);
    // labelCentre answers the middle of the text, but a layout is drawn from its top left corner,
    // hence half the box is taken off.
    layout.draw(&p, at - QPointF(box.width() / 2, box.height() / 2));
}

void QVPartitionPieChartView::renderArcArrow(QPainter& p, qreal b0, qreal b1, qreal radius, QPointF centre) {
    const geo::Arrow arrow = geo::arcArrow(centre, radius, b0, b1);
    // The colour comes from the painter's pen, so the caller has to set that before calling.
    const QColor colour = p.pen().color();
    p.fillPath(arrow.heads, colour);
    p.strokePath(arrow.heads, QPen(colour, 1));
    p.strokePath(arrow.shaft, QPen(colour, 1));
}
