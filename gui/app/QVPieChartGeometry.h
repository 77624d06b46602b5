// The arithmetic of the older partition pie chart, as pure functions its
// drawing, its mouse handling and the tests share: the frame of the pie
// inside the room left by the label allowance, the weights and angles of
// the wedges, the handle's angle-to-size rule with its snapping, the
// dimension arrow's heads and the place of a label outside its arc.
//
// Angles are degrees counterclockwise on the screen from 3 o'clock; points
// are in the widget's coordinates (y down), so a point at angle a and
// distance r from c is c + r (cos a, -sin a).
#pragma once

#include <QPainterPath>
#include <QPointF>
#include <QSizeF>
#include <cstdint>
#include <optional>
#include <vector>

namespace QVPieChartGeometry {

// The room reserved around the pie for labels.
struct Allowance {
    qreal width = 0, height = 0;
};

struct Frame {
    QPointF centre;
    qreal selectionOffset = 0;  // how far a wedge slides out, in full
    qreal radius = 0;
};
// For a view of the given size; nothing drawn (radius 0) when the
// allowance leaves no room.
Frame frame(QSizeF bounds, Allowance allowance);

QPointF polar(QPointF centre, qreal radius, qreal degrees);
// The angle of p seen from c, in [0, 360).
qreal angleOf(QPointF c, QPointF p);

// What the wedge layout needs of one entry.
struct Entry {
    uint64_t size = 0, minimumSize = 0;
    bool visible = false;  // not free, and shown by the system-partition rule
};

struct Wedge {
    bool visible = false;
    qreal weight = 0;
    qreal start = 0, end = 0;  // a0 and a1
};

struct Wedges {
    std::vector<Wedge> entries;  // one for each entry, in order
    qreal freeWeight = 0, total = 0;
    qreal freeStart = 0, freeEnd = 0;
    bool hasFree() const { return freeWeight > 0; }
};
// An entry weighs max(size / disk size, 0.05), non-zero free space the same
// way; the first visible entry starts at 0 and the free wedge follows the last.
Wedges wedges(const std::vector<Entry>& entries, uint64_t diskSize, uint64_t freeSpace);

// Where the minimum's part of a wedge ends (am).
qreal minimumAngle(const Wedge& w, const Entry& e, qreal total);
// The wedge's centre slid out by `distance` along its bisector.
QPointF slidOutCentre(QPointF centre, const Wedge& w, qreal distance);

// The angle of the pointer relative to the handle when a drag begins,
// brought within [-10, 10] by whole turns.
qreal trackingOffset(qreal pointerAngle, qreal end);

// One move of the handle: everything the size rule reads.
struct Drag {
    qreal theta = 0;           // pointer angle minus the tracking offset, in [0, 360]
    qreal start = 0, end = 0;  // a0 and a1 of the selected wedge now
    qreal originalSpan = 0;    // a1 - a0 when the drag began
    qreal freeWeight = 0, total = 0;
    uint64_t size = 0, minimum = 0, maximum = 0, freeSpace = 0;
    uint64_t current = 0;  // the size the drag chose last
    uint32_t blockSize = 1;
};
// The angles at which the minimum and the maximum lie.
qreal minimumLimitAngle(const Drag& d);
qreal maximumLimitAngle(const Drag& d);
// The size before the partition's own rounding: snapped to the minimum or
// the maximum within 20 degrees past it, else read off the angle, then
// rounded down to the block size (never 0) and kept within the limits.
uint64_t dragSize(const Drag& d);

// The text's place for a label on the arc of radius r round p from b0 to
// b1: its box's centre, outside the circle of radius r + 10.
QPointF labelCentre(QPointF p, qreal r, qreal b0, qreal b1, QSizeF text);

// The dimension arrow from b0 to b1 at radius r round p: the two heads (to
// fill) and the shaft (to stroke). Spans shorter than 64 points get their
// heads outside, pointing in, with short tails.
struct Arrow {
    QPainterPath heads, shaft;
    bool swapped = false;
};
Arrow arcArrow(QPointF p, qreal r, qreal b0, qreal b1);

// The handle's hit area at the end angle of a wedge slid out to s.
QPainterPath handleHitArea(QPointF s, qreal radius, qreal end);

// The hue of entry i among `nonFree` partitions, `k` being its place among
// them: from alternate ends of the colour circle (0, 0.75, 0.25, 0.5 for 4).
qreal hue(unsigned k, unsigned nonFree);

}  // namespace QVPieChartGeometry
