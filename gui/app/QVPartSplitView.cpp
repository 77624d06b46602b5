/*
 * Keeps the lower panes' heights through a resize by replacing the layout the base class makes
 * with the one resizeSubviews computes from the old sizes.
 */
#include "gui/app/QVPartSplitView.h"

#include <QResizeEvent>

#include <cmath>

QVPartSplitView::QVPartSplitView(QWidget* parent) : HVSmoothSplitView(Qt::Vertical, parent) {
    setChildrenCollapsible(false);
}

void QVPartSplitView::applyLimits() {
    for (int i = 0; i < count(); ++i) {
        widget(i)->setMinimumHeight(static_cast<int>(QVPartSplitViewController::kMinimumPane));
        setStretchFactor(i, i == 0 ? 1 : 0);
    }
}

void QVPartSplitView::resizeEvent(QResizeEvent* e) {
    // Read before the base handler runs, since that handler lays the panes out anew and the old
    // heights would be lost.
    const QList<int> before = sizes();
    HVSmoothSplitView::resizeEvent(e);
    if (count() < 2 || e->oldSize().height() <= 0) return;
    int total = 0;
    for (int s : before) total += s;
    if (total <= 0) return;
    std::vector<QRectF> frames;
    qreal y = 0;
    for (int s : before) {
        frames.emplace_back(0, y, e->oldSize().width(), s);
        y += s + handleWidth();
    }
    const auto after = QVPartSplitViewController::resizeSubviews(frames, QSizeF(e->size()), handleWidth());
    QList<int> sizes;
    // Sharing out the shortfall can push a lower pane's height below zero, hence the clamp.
    for (const QRectF& f : after) sizes << std::max(0, static_cast<int>(std::lround(f.height())));
    setSizes(sizes);
    saveSizesToDefaults();
}
