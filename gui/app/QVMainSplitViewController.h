// The rules of the main window's side-by-side split view (vertical
// divider): the divider stays at least 180 from the left edge and 423 from
// the right; on a resize every pane keeps its left edge and width and takes
// the new height, the last pane reaches the right edge, and when that leaves
// it narrower than 423 it is placed 423 from the right edge and the first
// pane gives up the missing width.
#pragma once

#include <QRectF>
#include <QSizeF>

#include <vector>

#include "gui/kit/HVThinSplitView.h"

class QVMainSplitViewController : public HVSplitViewDelegate {
public:
    static constexpr qreal kMinimumLeft = 180;
    static constexpr qreal kMinimumRight = 423;

    // The smallest and largest divider position for a view width.
    static qreal minimumCoordinate() { return kMinimumLeft; }
    static qreal maximumCoordinate(qreal width) { return width - kMinimumRight; }
    // The panes' frames after the view took newSize.
    static std::vector<QRectF> resizeSubviews(const std::vector<QRectF>& frames, QSizeF newSize);

    std::optional<qreal> constrainMinCoordinate(HVThinSplitView*, qreal proposed, int pane) override;
    std::optional<qreal> constrainMaxCoordinate(HVThinSplitView* view, qreal proposed, int pane) override;
};
