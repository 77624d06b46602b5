#include "gui/kit/HVSmoothSplitView.h"

#include <QPainter>

#include "gui/kit/DevicePixels.h"
#include "gui/kit/KitAccessible.h"
#include "gui/kit/KitColor.h"
#include "gui/kit/KitGradient.h"

namespace {

class SmoothHandle : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const qreal px = hvkit::onePixel(hvkit::deviceScale(this));
        const bool across = orientation() == Qt::Vertical;  // stacked panes: a horizontal divider
        const QRectF r(rect());
        const qreal thickness = across ? r.height() : r.width();
        QLinearGradient g = across ? QLinearGradient(QPointF(0, px), QPointF(0, thickness - px))
                                   : QLinearGradient(QPointF(px, 0), QPointF(thickness - px, 0));
        g.setStops(hvkit::steppedGradientStops(hvkit::grey(0.92)));
        p.fillRect(r, g);
        const QColor border = hvkit::grey(0.75);
        if (across) {
            p.fillRect(QRectF(0, 0, r.width(), px), border);
            p.fillRect(QRectF(0, r.height() - px, r.width(), px), border);
        } else {
            p.fillRect(QRectF(0, 0, px, r.height()), border);
            p.fillRect(QRectF(r.width() - px, 0, px, r.height()), border);
        }
        // The grip mark in the middle.
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setBrush(hvkit::grey(0.55));
        p.setPen(Qt::NoPen);
        const QPointF c = r.center();
        p.drawEllipse(c, 2.0, 2.0);
    }
};

}  // namespace

HVSmoothSplitView::HVSmoothSplitView(Qt::Orientation o, QWidget* parent) : QSplitter(o, parent) {
    hvkit::installKitAccessibility();
    setHandleWidth(9);
    connect(this, &QSplitter::splitterMoved, this, [this] { saveSizesToDefaults(); });
}

QSplitterHandle* HVSmoothSplitView::createHandle() { return new SmoothHandle(orientation(), this); }

QSettings& HVSmoothSplitView::settings() { return settings_ ? *settings_ : own_; }

void HVSmoothSplitView::resizeEvent(QResizeEvent* e) {
    QSplitter::resizeEvent(e);
    saveSizesToDefaults();
}

void HVSmoothSplitView::saveSizesToDefaults() {
    if (saveName_.isEmpty() || !isVisible()) return;
    QVariantList sizes;
    for (int s : this->sizes()) sizes.append(static_cast<double>(s));
    settings().setValue(saveName_, sizes);
}

void HVSmoothSplitView::restoreSizesFromDefaults() {
    if (saveName_.isEmpty()) return;
    const QVariantList saved = settings().value(saveName_).toList();
    QList<int> sizes = this->sizes();
    int total = 0;
    for (int s : sizes) total += s;
    const qsizetype restored = std::min(sizes.size(), saved.size());
    for (qsizetype i = 0; i < restored; i++) sizes[i] = std::max(0, qRound(saved[i].toDouble()));
    // Panes without a saved size keep theirs; the last of them takes up the
    // difference, so that the restored ones come out as saved.
    if (restored < sizes.size()) {
        int sum = 0;
        for (int s : sizes) sum += s;
        sizes.last() = std::max(0, sizes.last() + total - sum);
    }
    setSizes(sizes);
}
