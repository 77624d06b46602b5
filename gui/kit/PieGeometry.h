// The pie chart's geometry as pure functions: positions are fractions of a
// turn from 3 o'clock counterclockwise, in view coordinates with y down.
// Also the label fitting and the handle drag's angle arithmetic with its
// pinning at the slice's limits.
#pragma once

#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace piegeom {

QPointF centre(const QRectF& bounds);
// 0.8 × the smaller coordinate of the centre.
qreal radius(const QRectF& bounds);

// The wedge from position `from` to `to`: an arc and the two radii.
QPainterPath wedge(qreal from, qreal to, QPointF c, qreal r);
// The ring segment between two radii from `start` to `end`.
QPainterPath bar(QPointF c, qreal inner, qreal outer, qreal start, qreal end);

// The slider bar's sizes for a view: bar width (at most 20) and the handle's
// length, which is also the bar's radial thickness.
struct SliderMetrics {
    qreal barWidth, handle, inner, outer;
    // The handle's length as a fraction of a turn along the inner radius.
    qreal handleFraction() const;
};
SliderMetrics sliderMetrics(const QRectF& bounds);

// The handle's square: side `handle`, one corner on the inner radius at the
// slice's end, reaching one handle length back along the rim.
QPainterPath handleSquare(QPointF c, const SliderMetrics& m, qreal trackEnd);

// Width and height of the largest rectangle of aspect a (width over height)
// whose centre lies at k·R from the centre on the bisector of the wedge from
// f to t, inside the circle of radius R and inside the wedge (a half-plane
// through the centre for wedges of half a turn or more). y up.
QSizeF fitLabel(qreal a, qreal R, qreal f, qreal t, qreal k);
// Where a label's centre lies, as a fraction of the radius, for a slice of size s.
qreal labelDistance(qreal s);

// The mouse's angle round c in degrees, counterclockwise from 3 o'clock
// with y up, in [0, 360).
qreal mouseAngle(QPointF c, QPointF p);

// One drag of the slider handle. The value is the slice's size at the
// handle; it can go round more than once and sticks at a limit until the
// mouse comes back into range from the inside.
class HandleDrag {
public:
    enum Pin { Free, AtMinimum, AtMaximum };
    HandleDrag(qreal trackStart, qreal trackEnd, qreal min, qreal max, qreal pressAngle);
    // Takes the mouse angle of a drag or release event; answers the value.
    qreal step(qreal angle);
    qreal value() const { return value_; }
    Pin pin() const { return pin_; }

private:
    qreal start_, accumulated_, last_, min_, max_, value_;
    Pin pin_ = Free;
};

}  // namespace piegeom
