/*
 * Converts partition sizes into pie angles and, during a drag, a pointer angle back into a size.
 * wedges() lays the weights of the visible entries end to end round the circle; dragSize() inverts
 * that layout, using the two limit angles to bound what it reads. Both directions rest on the same
 * scale of 360 / total degrees per unit of weight, so a change to one needs the matching change in
 * the other. The remaining functions place arrows, labels and the handle, mostly through polar().
 * No state is kept between calls.
 */
#include "gui/app/QVPieChartGeometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "gui/kit/PieGeometry.h"

namespace QVPieChartGeometry {

namespace {

constexpr qreal kPi = std::numbers::pi;
constexpr qreal kSnapDegrees = 20;

qreal radians(qreal degrees) { return degrees * kPi / 180; }
qreal degrees(qreal radians) { return radians * 180 / kPi; }

// A count of bytes from a double: truncated, 0 below 1 (and for NaN), the
// largest count beyond 64 bits.
uint64_t toBytes(qreal x) {
    if (!(x > 0)) return 0;
    // Casting a double outside the target's range is undefined, so the limit is tested first, as
    // 2^64, which a double holds exactly.
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

// The angle a size beyond the wedge's own takes from the free wedge; none
// without free space.
qreal growthAngle(uint64_t beyond, const Drag& d) {
    // With a free weight of 0.25, a total of 1 and 100 bytes free, the free wedge spans 90
    // degrees, so 20 bytes beyond the size take 18 degrees.
    if (d.freeSpace == 0 || !(d.total > 0)) return 0;
    return static_cast<qreal>(beyond) * d.freeWeight * 360 / d.total / static_cast<qreal>(d.freeSpace);
}

qreal shareOf(uint64_t part, uint64_t whole) {
    return whole ? static_cast<qreal>(part) / static_cast<qreal>(whole) : 0;
}

qreal modTurn(qreal a) {
    // fmod keeps the sign of its argument: -30 stays -30 and needs the extra turn to become 330.
    a = std::fmod(a, 360);
    return a < 0 ? a + 360 : a;
}

QPointF rotated(QPointF q, QPointF about, qreal deg) {
    const qreal a = radians(deg), c = std::cos(a), s = std::sin(a);
    const QPointF v = q - about;
    // Counterclockwise on the screen, y down.
    return about + QPointF(v.x() * c + v.y() * s, -v.x() * s + v.y() * c);
}

// Adds to `path` (at p0) the arc of the circle through p0, p1 and p2 that
// runs from p0 through p1 to p2; a straight line when they are in a row.
void arcThrough(QPainterPath& path, QPointF p0, QPointF p1, QPointF p2) {
    const qreal ax = p1.x() - p0.x(), ay = p1.y() - p0.y();
    const qreal bx = p2.x() - p0.x(), by = p2.y() - p0.y();
    // Twice the cross product of the two chords, near zero when the points are in a row and no
    // circle exists. Otherwise it scales the circumcentre: chords (2, 0) and (0, 2) give 8 and a
    // centre at p0 + (1, 1).
    const qreal det = 2 * (ax * by - ay * bx);
    if (std::abs(det) < 1e-12) {
        path.lineTo(p1);
        path.lineTo(p2);
        return;
    }
    const qreal a2 = ax * ax + ay * ay, b2 = bx * bx + by * by;
    const QPointF o(p0.x() + (by * a2 - ay * b2) / det, p0.y() + (ax * b2 - bx * a2) / det);
    const qreal rho = std::hypot(p0.x() - o.x(), p0.y() - o.y());
    const qreal s0 = angleOf(o, p0);
    const qreal d1 = modTurn(angleOf(o, p1) - s0), d2 = modTurn(angleOf(o, p2) - s0);
    // Both angles are measured counterclockwise from p0. If p1 comes first the sweep is d2;
    // otherwise the arc must run clockwise to meet p1: d1 = 330 and d2 = 300 give -60.
    const qreal sweep = d1 < d2 ? d2 : d2 - 360;
    path.arcTo(QRectF(o.x() - rho, o.y() - rho, 2 * rho, 2 * rho), s0, sweep);
}

// An arrowhead with its tip at `tip` degrees on the circle, reaching
// `direction` (+1 towards larger angles, -1 towards smaller).
void addHead(QPainterPath& heads, QPointF p, qreal r, qreal tipAngle, int direction) {
    const QPointF tip = polar(p, r, tipAngle);
    // The sides are bent through points 3 and 6 units along the circle, turned 22.5 degrees each
    // way about the tip, so the head follows the curve. The division needs r above 0, which
    // arcArrow() checks.
    const QPointF p3 = polar(p, r, tipAngle + direction * degrees(3 / r));
    const QPointF p6 = polar(p, r, tipAngle + direction * degrees(6 / r));
    const QPointF plus3 = rotated(p3, tip, 22.5), plus6 = rotated(p6, tip, 22.5);
    const QPointF minus3 = rotated(p3, tip, -22.5), minus6 = rotated(p6, tip, -22.5);
    QPainterPath head;
    head.moveTo(tip);
    arcThrough(head, tip, plus3, plus6);
    head.lineTo(minus6);
    arcThrough(head, minus6, minus3, tip);
    head.closeSubpath();
    heads.addPath(head);
}

void addArc(QPainterPath& path, QPointF p, qreal r, qreal from, qreal to) {
    const QRectF box(p.x() - r, p.y() - r, 2 * r, 2 * r);
    // Starting with arcMoveTo opens a new subpath, so two tails in one path are not joined by a
    // line.
    path.arcMoveTo(box, from);
    path.arcTo(box, from, to - from);
}

}  // namespace

Frame frame(QSizeF bounds, Allowance allowance) {
    // The radius comes to 0.4 of the room, and with the slide of 0.1 a selected wedge reaches
    // exactly half of it. A 300 by 200 view with an allowance of 50 by 40 has room 160, offset 16
    // and radius 64.
    const qreal room = std::max<qreal>(0, std::min(bounds.width() - allowance.width, bounds.height() - allowance.height));
    Frame f;
    f.centre = QPointF(bounds.width() / 2, bounds.height() / 2);
    f.selectionOffset = 0.1 * room;
    f.radius = room / 2 - f.selectionOffset;
    return f;
}

QPointF polar(QPointF centre, qreal radius, qreal deg) {
    const qreal a = radians(deg);
    return {centre.x() + radius * std::cos(a), centre.y() - radius * std::sin(a)};
}

qreal angleOf(QPointF c, QPointF p) { return piegeom::mouseAngle(c, p); }

Wedges wedges(const std::vector<Entry>& entries, uint64_t diskSize, uint64_t freeSpace) {
    Wedges w;
    // Hidden entries keep a default wedge, so indexes match the caller's list even on the early
    // returns.
    w.entries.resize(entries.size());
    if (diskSize == 0) return w;
    for (size_t i = 0; i < entries.size(); i++) {
        if (!entries[i].visible) continue;
        w.entries[i].visible = true;
        // The floor of 0.05 can push the sum above 1, hence the division by the total below. On a
        // disk of 100, sizes 50 and 2 with 48 free weigh 0.5, 0.05 and 0.48, total 1.03, and span
        // about 174.8, 17.5 and 167.8 degrees.
        w.entries[i].weight = std::max<qreal>(shareOf(entries[i].size, diskSize), 0.05);
        w.total += w.entries[i].weight;
    }
    if (freeSpace) w.freeWeight = std::max<qreal>(shareOf(freeSpace, diskSize), 0.05);
    w.total += w.freeWeight;
    if (!(w.total > 0)) return w;
    qreal a = 0;
    for (Wedge& e : w.entries) {
        if (!e.visible) continue;
        e.start = a;
        e.end = a + 360 * e.weight / w.total;
        a = e.end;
    }
    w.freeStart = a;
    w.freeEnd = a + 360 * w.freeWeight / w.total;
    return w;
}

qreal minimumAngle(const Wedge& w, const Entry& e, qreal total) {
    if (!(total > 0)) return w.start;
    // A minimum of 30 in a size of 60 marks half the wedge; a size of 0 yields the start angle.
    return w.start + 360 * (w.weight * shareOf(e.minimumSize, e.size)) / total;
}

QPointF slidOutCentre(QPointF centre, const Wedge& w, qreal distance) {
    return polar(centre, distance, (w.start + w.end) / 2);
}

qreal trackingOffset(qreal pointerAngle, qreal end) {
    qreal x = pointerAngle - end;
    // An infinite difference would never leave the loops below. An ordinary one such as 2 - 358 =
    // -356 becomes 4.
    if (!std::isfinite(x)) return 0;
    while (x < -10) x += 360;
    while (x > 10) x -= 360;
    return x;
}

qreal minimumLimitAngle(const Drag& d) {
    // A minimum inside the present size lies within the wedge, at the scale of the original span:
    // 25 of 100 over 180 degrees is 45 past the start. A larger one reaches into the free wedge
    // instead.
    if (d.minimum <= d.size) return d.start + d.originalSpan * shareOf(d.minimum, d.size);
    return d.end + growthAngle(d.minimum - d.size, d);
}

qreal maximumLimitAngle(const Drag& d) {
    if (d.maximum > d.size) return d.end + growthAngle(d.maximum - d.size, d);
    return d.start + d.originalSpan * shareOf(d.maximum, d.size);
}

uint64_t dragSize(const Drag& d) {
    const qreal minAngle = minimumLimitAngle(d), maxAngle = maximumLimitAngle(d);
    const uint64_t lo = std::min(d.minimum, d.maximum), hi = std::max(d.minimum, d.maximum);
    // Halving the difference avoids overflowing the sum. The last chosen size decides which limit
    // can snap, so a pointer pushed past the maximum is not caught by the minimum on the far side.
    const uint64_t middle = lo + (hi - lo) / 2;
    std::optional<uint64_t> size;
    if (d.current < middle) {
        // One added turn carries the test across 0 degrees: a minimum at 5 with the pointer at 350
        // gives -345, then 15, which snaps.
        qreal past = minAngle - d.theta;
        if (past < 0) past += 360;
        if (past <= kSnapDegrees) size = d.minimum;
    } else {
        qreal past = d.theta - maxAngle;
        if (past < 0) past += 360;
        if (past <= kSnapDegrees) size = d.maximum;
    }
    if (!size) {
        if (minAngle < d.theta && d.theta < maxAngle) {
            // Up to the wedge's end the angle is read at the partition's own scale, beyond it at
            // the free wedge's. With size 100 over 180 degrees and 100 free over the next 180, 90
            // gives 50 and 225 gives 125.
            if (d.theta <= d.end) {
                size = d.originalSpan > 0 ? toBytes((d.theta - d.start) * static_cast<qreal>(d.size) / d.originalSpan)
                                          : d.size;
            } else if (d.freeWeight > 0 && d.total > 0) {
                size = toBytes(static_cast<qreal>(d.size) + (d.theta - d.end) * static_cast<qreal>(d.freeSpace) /
                                                                (d.freeWeight * 360 / d.total));
            } else {
                size = d.size;
            }
        } else {
            // Outside the limits the nearer one wins, judged from the middle of the allowed arc.
            // For limits at 60 and 180, a pointer at 210 gives 270, then -90, so the maximum; 30
            // gives 90, so the minimum.
            qreal x = d.theta - (minAngle + maxAngle) / 2 + 180;
            if (x > 180) x -= 360;
            size = x < 0 ? d.maximum : d.minimum;
        }
    }
    const uint64_t block = d.blockSize ? d.blockSize : 1;
    // The limits are applied after the rounding and win over it: with blocks of 4096, 10000
    // becomes 8192, but a minimum of 9000 lifts it to 9000.
    uint64_t s = *size - *size % block;
    if (s == 0) s = block;
    if (s < d.minimum) s = d.minimum;
    if (s > d.maximum) s = d.maximum;
    return s;
}

QPointF labelCentre(QPointF p, qreal r, qreal b0, qreal b1, QSizeF text) {
    const qreal t = radians((b0 + b1) / 2);
    const qreal q = r + 10, hw = text.width() / 2, hh = text.height() / 2;
    const qreal c = std::cos(t), s = std::sin(t);
    // The corner of the box nearest to p touches the circle of radius q.
    const qreal uv = std::abs(c) * hw + std::abs(s) * hh;
    // Setting the nearest corner's distance from p to q gives a quadratic in d, and this is its
    // discriminant; the larger root puts the box outside. For a box straight above p the edge rule
    // takes over: q = 110 and half height 5 give 115.
    const qreal disc = uv * uv - (hw * hw + hh * hh) + q * q;
    qreal d = uv + std::sqrt(std::max<qreal>(0, disc));
    // A box across the vertical through p rests its edge on the circle.
    if (hw > std::abs(c * d) && std::abs(s) > 1e-12) d = std::abs((q + hh) / s);
    return {p.x() + d * c, p.y() - d * s};
}

Arrow arcArrow(QPointF p, qreal r, qreal b0, qreal b1) {
    Arrow a;
    if (!(r > 0)) return a;
    // At radius 100 a span of 30 degrees is about 52 long and swaps, while 40 degrees is about 70
    // and does not. After the swap the same two addHead() calls draw the heads outside the span.
    if (2 * kPi * r * std::abs(b1 - b0) / 360 < 64) {
        std::swap(b0, b1);
        a.swapped = true;
    }
    addHead(a.heads, p, r, b0, +1);
    addHead(a.heads, p, r, b1, -1);
    if (a.swapped) {
        // Heads are 6 long and tails 12, so each tail shows for 6 beyond its head.
        const qreal tail = degrees(12 / r);
        addArc(a.shaft, p, r, b0, b0 + tail);
        addArc(a.shaft, p, r, b1, b1 - tail);
    } else {
        addArc(a.shaft, p, r, b0, b1);
    }
    return a;
}

QPainterPath handleHitArea(QPointF s, qreal radius, qreal end) {
    QPainterPath knob;
    knob.addEllipse(polar(s, radius + 20.5, end), 6, 6);
    QPolygonF quad;
    quad << polar(s, radius, end - 5) << polar(s, radius + 20.5, end - 5) << polar(s, radius + 20.5, end + 5)
         << polar(s, radius, end + 5);
    QPainterPath stem;
    stem.addPolygon(quad);
    stem.closeSubpath();
    // A true union is needed: under the path's default odd-even fill, the overlap of knob and stem
    // would otherwise count as outside.
    return knob.united(stem);
}

qreal hue(unsigned k, unsigned nonFree) {
    if (nonFree == 0) return 0;
    // Even places count up from 0 and odd ones down from the top, so neighbours differ clearly and
    // no hue repeats while k is below nonFree. Five partitions get 0, 0.8, 0.2, 0.6 and 0.4.
    const unsigned h = k % 2 == 0 ? k / 2 : nonFree - 1 - (k - 1) / 2;
    return static_cast<qreal>(h) / nonFree;
}

}  // namespace QVPieChartGeometry
