#include "gui/kit/HVFlashOverlay.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <numbers>

#include "gui/kit/KitAccessible.h"
#include "gui/kit/KitClock.h"

HVFlashOverlay* HVFlashOverlay::flashOverlayForWindow(QWidget* window, KitClock* clock) {
    return new HVFlashOverlay(window, clock ? clock : &KitClock::system());
}

HVFlashOverlay::HVFlashOverlay(QWidget* window, KitClock* clock) : QWidget(window), clock_(clock) {
    hvkit::installKitAccessibility();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(window->rect());
    window->installEventFilter(this);
    timer_.setInterval(kTickMilliseconds);
    connect(&timer_, &QTimer::timeout, this, &HVFlashOverlay::tick);
    hide();
}

QRect HVFlashOverlay::flashFrameForWindowFrame(const QRect& f) {
    const int b = static_cast<int>(kBorder);
    return f.adjusted(-b, -b, b, b);
}

qreal HVFlashOverlay::opacityAt(double elapsed) {
    const double t = elapsed / kDuration;
    if (t < 0 || t >= 1) return 0;
    const double s = std::sin(2 * std::numbers::pi * t);
    return s * s;
}

void HVFlashOverlay::addFlashRect(const QRectF& r) {
    rects_.append(r.translated(-kBorder, -kBorder));
    update();
}

void HVFlashOverlay::addFlashBorder() {
    border_ = true;
    update();
}

void HVFlashOverlay::flashThenRelease() {
    if (timer_.isActive()) return;
    first_ = true;
    opacity_ = 0;
    raise();
    show();
    timer_.start();
}

void HVFlashOverlay::tick() {
    if (first_) {
        start_ = clock_->now();
        first_ = false;
    }
    const double elapsed = clock_->now() - start_;
    if (elapsed / kDuration < 1) {
        opacity_ = opacityAt(elapsed);
        update();
        return;
    }
    opacity_ = 0;
    timer_.stop();
    hide();
    deleteLater();
}

bool HVFlashOverlay::eventFilter(QObject* watched, QEvent* e) {
    if (watched == parent() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, e);
}

void HVFlashOverlay::paintEvent(QPaintEvent*) {
    if (opacity_ <= 0) return;
    QPainter p(this);
    p.setOpacity(opacity_);
    const QColor accent = palette().color(QPalette::Active, QPalette::Highlight);
    if (border_) {
        QPainterPath frame;
        frame.addRect(QRectF(rect()));
        frame.addRect(QRectF(rect()).adjusted(kBorder, kBorder, -kBorder, -kBorder));
        frame.setFillRule(Qt::OddEvenFill);
        p.fillPath(frame, accent);
    }
    QColor half = accent;
    half.setAlphaF(accent.alphaF() / 2);
    for (const QRectF& r : rects_) p.fillRect(r, half);
}
