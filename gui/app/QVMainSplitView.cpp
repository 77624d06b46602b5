/*
 * Feeds the splitter's geometry to the controller's rules and puts the answer back. applyLimits()
 * does its work only once two panes are in. resizeEvent() turns the pane sizes into frames, has
 * them corrected and sets the resulting widths.
 */
#include "gui/app/QVMainSplitView.h"

#include <QResizeEvent>

#include <cmath>

QVMainSplitView::QVMainSplitView(QWidget* parent) : HVThinSplitView(parent) {
    setDelegate(&rules_);
    // Otherwise a drag could collapse a pane to nothing despite its minimum width.
    setChildrenCollapsible(false);
}

void QVMainSplitView::applyLimits() {
    if (count() < 2) return;
    widget(0)->setMinimumWidth(static_cast<int>(QVMainSplitViewController::kMinimumLeft));
    widget(count() - 1)->setMinimumWidth(static_cast<int>(QVMainSplitViewController::kMinimumRight));
    setStretchFactor(0, 0);
    setStretchFactor(count() - 1, 1);
}

std::vector<QRectF> QVMainSplitView::paneFrames() const {
    std::vector<QRectF> frames;
    qreal x = 0;
    for (int s : sizes()) {
        frames.emplace_back(x, 0, s, height());
        x += s + handleWidth();
    }
    return frames;
}

void QVMainSplitView::resizeEvent(QResizeEvent* e) {
    // Taken before the base class lays the panes out anew, so the rules start from the old widths.
    const QList<int> before = sizes();
    HVThinSplitView::resizeEvent(e);
    if (count() < 2 || e->oldSize().width() <= 0) return;
    int total = 0;
    for (int s : before) total += s;
    if (total <= 0) return;
    std::vector<QRectF> frames;
    qreal x = 0;
    for (int s : before) {
        frames.emplace_back(x, 0, s, e->oldSize().height());
        x += s + handleWidth();
    }
    const auto after = QVMainSplitViewController::resizeSubviews(frames, QSizeF(e->size()));
    QList<int> sizes;
    // A first pane that gave up more than it had comes back negative and becomes 0 here.
    for (const QRectF& f : after) sizes << std::max(0, static_cast<int>(std::lround(f.width())));
    setSizes(sizes);
}
