// The rules of the stacked split view (horizontal divider) that holds the
// partition views: the divider stays at least 100 from the top and from the
// bottom; on a resize every pane keeps its height and takes the new width,
// and the first pane takes the whole change of height, but never below 100:
// the shortfall is then shared equally by the other panes. The panes below
// the first follow it down.
#pragma once

#include <QRectF>
#include <QSizeF>

#include <vector>

class QVPartSplitViewController {
public:
    static constexpr qreal kMinimumPane = 100;

    static qreal minimumCoordinate() { return kMinimumPane; }
    static qreal maximumCoordinate(qreal height) { return height - kMinimumPane; }
    // The panes' frames (top to bottom) after the view took newSize;
    // divider is the thickness between two panes.
    static std::vector<QRectF> resizeSubviews(const std::vector<QRectF>& frames, QSizeF newSize, qreal divider);
};
