#include "gui/kit/PieGeometry.h"

#include <QTransform>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace piegeom {

namespace {
constexpr qreal kPi = std::numbers::pi;
}

QPointF centre(const QRectF& b) { return {b.x() + b.width() / 2, b.y() + b.height() / 2}; }

qreal radius(const QRectF& b) {
    const QPointF c = centre(b);
    return 0.8 * std::min(c.x(), c.y());
}

QPainterPath wedge(qreal from, qreal to, QPointF c, qreal r) {
    // Qt's arcs already run counterclockwise on screen from 3 o'clock.
    QPainterPath p;
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    p.moveTo(c);
    p.arcTo(box, 360 * from, 360 * (to - from));
    p.closeSubpath();
    return p;
}

QPainterPath bar(QPointF c, qreal inner, qreal outer, qreal start, qreal end) {
    QPainterPath p;
    const QRectF out(c.x() - outer, c.y() - outer, 2 * outer, 2 * outer);
    const QRectF in(c.x() - inner, c.y() - inner, 2 * inner, 2 * inner);
    p.arcMoveTo(out, 360 * start);
    p.arcTo(out, 360 * start, 360 * (end - start));
    p.arcTo(in, 360 * end, -360 * (end - start));
    p.closeSubpath();
    return p;
}

qreal SliderMetrics::handleFraction() const { return handle / (2 * kPi * inner); }

SliderMetrics sliderMetrics(const QRectF& bounds) {
    const qreal b = std::min<qreal>(0.1 * std::min(bounds.width(), bounds.height()), 20);
    const qreal r = radius(bounds);
    return {b, b - 4, r + 4, r + b};
}

QPainterPath handleSquare(QPointF c, const SliderMetrics& m, qreal trackEnd) {
    QTransform t;
    t.translate(c.x(), c.y());
    t.rotate(360 - 360 * trackEnd);
    t.translate(m.inner, 0);
    QPainterPath square;
    square.addRect(QRectF(0, 0, m.handle, m.handle));
    return t.map(square);
}

qreal labelDistance(qreal s) { return s > 0.5 ? 0.45 : 0.5 * (1 - s) + 0.2; }

QSizeF fitLabel(qreal a, qreal R, qreal f, qreal t, qreal k) {
    if (!(a > 0) || !std::isfinite(a) || !(R > 0)) return {0, 0};
    qreal t1 = 2 * kPi * f, t2 = 2 * kPi * t;
    const qreal m = t1 + (t2 - t1) / 2;
    const qreal q = 1 + 1 / (a * a);
    if (t - f == 1) {
        const qreal W = std::sqrt(4 * R * R / q);
        return {W, W / a};
    }
    const qreal X = 2 * k * R * std::cos(m), Y = 2 * k * R * std::sin(m);
    // The circle: the corner farthest from the centre stays inside.
    const qreal B = 2 * (std::abs(X) + std::abs(Y) / a);
    const qreal C = X * X + Y * Y - 4 * R * R;
    if (C >= 0 || 4 * q * C > B * B) return {0, 0};
    const qreal root = std::sqrt(B * B - 4 * q * C);
    const qreal T = -0.5 * (B + (B < 0 ? -root : root));
    qreal W = std::fmin(std::abs(T / q), std::abs(C / T));
    if (t - f >= 0.5) {
        t1 = m - kPi / 2;
        t2 = m + kPi / 2;
    }
    // Each side is a line through the centre: the corner nearest to it
    // stays on the centre's side. This is the distance bound written once
    // for every direction of the line.
    for (const qreal side : {t1, t2}) {
        const qreal cs = std::cos(side), sn = std::sin(side);
        W = std::fmin(W, std::abs(Y * cs - X * sn) / (std::abs(cs) / a + std::abs(sn)));
    }
    return {W, W / a};
}

qreal mouseAngle(QPointF c, QPointF p) {
    qreal deg = std::atan2(c.y() - p.y(), p.x() - c.x()) * 180 / kPi;
    if (deg < 0) deg += 360;
    if (deg >= 360) deg -= 360;
    return deg;
}

HandleDrag::HandleDrag(qreal trackStart, qreal trackEnd, qreal min, qreal max, qreal pressAngle)
    : start_(360 * trackStart),
      accumulated_(360 * trackEnd),
      last_(pressAngle),
      min_(min),
      max_(max),
      value_(trackEnd - trackStart) {}

qreal HandleDrag::step(qreal angle) {
    qreal delta = angle - last_;
    while (delta > 180) delta -= 360;
    while (delta <= -180) delta += 360;
    accumulated_ += delta;
    qreal v = (accumulated_ - start_) / 360;
    if (v >= max_ + 1) {
        v -= 1;
        accumulated_ -= 360;
    } else if (v <= min_ - 1) {
        v += 1;
        accumulated_ += 360;
    }
    const bool inRange = v >= min_ && v <= max_;
    switch (pin_) {
    case Free:
        if (inRange) value_ = v;
        else if (v < min_) {
            value_ = min_;
            pin_ = AtMinimum;
        } else {
            value_ = max_;
            pin_ = AtMaximum;
        }
        break;
    case AtMinimum:
        if (inRange && delta > 0) {
            value_ = v;
            pin_ = Free;
        } else value_ = min_;
        break;
    case AtMaximum:
        if (inRange && delta < 0) {
            value_ = v;
            pin_ = Free;
        } else value_ = max_;
        break;
    }
    last_ = angle;
    return value_;
}

}  // namespace piegeom
