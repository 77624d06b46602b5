/*
 * Computes pane frames and divider bounds without keeping state; resizing and dragging share the
 * same minimum for the right pane.
 */
#include "gui/app/QVMainSplitViewController.h"

#include <algorithm>

std::vector<QRectF> QVMainSplitViewController::resizeSubviews(const std::vector<QRectF>& frames, QSizeF newSize) {
    std::vector<QRectF> out = frames;
    for (QRectF& f : out) f = QRectF(f.x(), 0, f.width(), newSize.height());
    if (out.empty()) return out;
    QRectF& last = out.back();
    last.setWidth(newSize.width() - last.x());
    if (last.width() < kMinimumRight) {
        // Widths 300 and 499 at x 0 and 301, resized to 700: the last would get 399, so 24 is
        // missing; it moves to 277 and the first shrinks to 276.
        const qreal missing = kMinimumRight - last.width();
        last = QRectF(newSize.width() - kMinimumRight, 0, kMinimumRight, newSize.height());
        if (out.size() > 1) out.front().setWidth(out.front().width() - missing);
    }
    return out;
}

std::optional<qreal> QVMainSplitViewController::constrainMinCoordinate(HVThinSplitView*, qreal proposed, int) {
    return std::max(proposed, kMinimumLeft);
}

// In a view 1000 wide the divider stops at 577.
std::optional<qreal> QVMainSplitViewController::constrainMaxCoordinate(HVThinSplitView* view, qreal proposed, int) {
    return std::min(proposed, maximumCoordinate(view->width()));
}
