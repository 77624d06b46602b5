/*
 * Computes new pane frames from the old ones as plain arithmetic, without touching a widget.
 */
#include "gui/app/QVPartSplitViewController.h"

std::vector<QRectF> QVPartSplitViewController::resizeSubviews(const std::vector<QRectF>& frames, QSizeF newSize,
                                                              qreal divider) {
    std::vector<QRectF> out = frames;
    if (out.empty()) return out;
    qreal used = divider * static_cast<qreal>(out.size() - 1);
    for (const QRectF& f : out) used += f.height();
    // Example: panes of 300 and 200 with a divider of 6 use 506. At a new height of 290 the change
    // is -216, so the first pane would get 84; it is held at 100 and the second gives up the
    // missing 16: 100 + 6 + 184 = 290.
    const qreal change = newSize.height() - used;
    qreal first = out.front().height() + change;
    qreal shortfall = 0;
    if (first < kMinimumPane) {
        shortfall = kMinimumPane - first;
        first = kMinimumPane;
    }
    const qreal share = out.size() > 1 ? shortfall / static_cast<qreal>(out.size() - 1) : 0;
    out.front() = QRectF(0, out.front().y(), newSize.width(), first);
    qreal y = out.front().bottom() + divider;
    for (size_t i = 1; i < out.size(); ++i) {
        out[i] = QRectF(0, y, newSize.width(), out[i].height() - share);
        y = out[i].bottom() + divider;
    }
    return out;
}
