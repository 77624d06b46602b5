// The pie chart's disc painted pixel by pixel: each slice a radial shade
// from its inner to its outer colour, anti-aliased along the rim and along
// the radii between slices (neighbouring slices share their edge pixels, so
// no background shows through the seam), and the gloss (white, 0.6 opaque
// at the top of a circle of 0.9 radii, clear at its bottom) over them.
//
// The view keeps its disc, laid over its background, in one picture and
// paints again only the angles where the slices changed: while a handle is
// dragged those are thin slivers along the radii that moved. QPainter is
// not used for this: Qt hands every large fill to its thread pool and
// waits, which costs more than the fill on a busy machine, and its radial
// gradients take a square root per pixel as this does.
#pragma once

#include <QImage>
#include <QPointF>
#include <QRect>
#include <utility>
#include <vector>

namespace pieraster {

struct Slice {
    double from, to;   // fractions of a turn, counterclockwise from 3 o'clock; from <= to <= from + 1
    QRgb inner, outer; // opaque colours at the centre and at the rim
    bool operator==(const Slice&) const = default;
};

struct Disc {
    QPointF centre;             // in the image's pixels
    double radius = 0;          // in the image's pixels
    std::vector<Slice> slices;  // in order of position; angles no slice covers stay clear
    bool gloss = true;
};

// Fractions of a turn, [from, to) with from < to.
using Ranges = std::vector<std::pair<double, double>>;

// Paints `disc` into the part `area` of `image`: over `background` (same
// size, opaque) when one is given, giving opaque pixels, else premultiplied
// ARGB32 that is clear outside the disc. With `only`, just the pixels within
// about a pixel of those angles are painted; the rest keep what they hold.
void paint(QImage& image, const Disc& disc, const QRect& area, const QImage* background = nullptr,
           const Ranges* only = nullptr);

// Where two discs of the same centre and radius look different: the angles
// whose slice colours differ, merged.
Ranges changes(const Disc& before, const Disc& after);

}  // namespace pieraster
