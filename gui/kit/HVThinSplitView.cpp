#include "gui/kit/HVThinSplitView.h"

#include <QApplication>
#include <QPainter>

#include "base/HVException.h"

#include "gui/kit/DevicePixels.h"
#include "gui/kit/HVStatusBar.h"
#include "gui/kit/KitAccessible.h"
#include "gui/kit/KitColor.h"

namespace {

class ThinHandle : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // One device pixel of grey 0.75 inside the one-point handle.
        const qreal px = hvkit::onePixel(hvkit::deviceScale(this));
        p.fillRect(QRectF(0, 0, orientation() == Qt::Horizontal ? px : width(),
                          orientation() == Qt::Horizontal ? height() : px),
                   hvkit::grey(0.75));
    }
};

}  // namespace

HVThinSplitView::HVThinSplitView(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
    hvkit::installKitAccessibility();
    setHandleWidth(1);
    setChildrenCollapsible(false);
}

QSplitterHandle* HVThinSplitView::createHandle() { return new ThinHandle(orientation(), this); }

void HVThinSplitView::checkPanes() const {
    if (count() != 2) throw HVException("NSInternalInconsistencyException", "Must have exactly two subviews in a HVThinSplitView.");
}

qreal HVThinSplitView::dividerThickness() const { return handleWidth(); }

void HVThinSplitView::beginThumbDrag(HVStatusBar* bar, QPointF pressInBar) {
    grip_ = pressInBar.x() - bar->rectForSplitViewThumb().right();
    dragging_ = true;
    QGuiApplication::setOverrideCursor(Qt::SplitHCursor);
}

void HVThinSplitView::dragThumbTo(QPoint pos) {
    if (dragging_) dragDividerTo(pos.x() - grip_);
}

void HVThinSplitView::endThumbDrag() {
    if (!dragging_) return;
    dragging_ = false;
    QGuiApplication::restoreOverrideCursor();
}

void HVThinSplitView::dragDividerTo(qreal x) {
    if (count() != 2) return;
    const qreal W = width(), d = dividerThickness();
    qreal lo = 0, hi = W - d;
    if (delegate_) {
        if (auto m = delegate_->constrainMinCoordinate(this, 0.0, 0); m && *m > 0) lo = *m;
        if (auto m = delegate_->constrainMaxCoordinate(this, W - d, 0)) hi = std::min(W - d, *m);
    }
    // Raised to the minimum, then lowered to the maximum: the maximum wins.
    qreal position = std::min(std::max(x, lo), hi);
    if (delegate_)
        if (auto c = delegate_->constrainSplitPosition(this, position, 0)) position = *c;
    position = std::clamp<qreal>(position, 0, W - d);
    const int first = qRound(position);
    setSizes({first, std::max(0, qRound(W - d) - first)});
}
