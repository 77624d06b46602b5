#include "gui/kit/PieRaster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace pieraster {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr int kShades = 1024;        // steps of a slice's shade along the radius, as Qt's gradient tables
constexpr double kSameAngle = 1e-9;
constexpr double kMargin = 1.5;      // pixels around changed angles painted again: the shared edge pixels
constexpr double kLargestPiece = 0.25;  // changed angles are cut into convex wedges of at most a quarter turn

struct Colour {
    float r, g, b, a;  // premultiplied, 0..255
};

struct Prepared {
    double start, span;         // radians: start in [0, 2π), span in (0, 2π]
    double cs, ss, ce, se;      // directions of the start and end radii
    int prev = -1, next = -1;   // the slices across those radii; -1: clear
    std::array<QRgb, kShades> shades;
};

double wrap(double a) {
    a = std::fmod(a, kTwoPi);
    return a < 0 ? a + kTwoPi : a;
}

bool sameAngle(double a, double b) {
    const double d = std::abs(wrap(a) - wrap(b));
    return d < kSameAngle || kTwoPi - d < kSameAngle;
}

std::vector<Prepared> prepare(const Disc& disc) {
    std::vector<Prepared> out;
    out.reserve(disc.slices.size());
    for (const Slice& s : disc.slices) {
        const double span = std::clamp(s.to - s.from, 0.0, 1.0) * kTwoPi;
        if (span <= 0) continue;
        Prepared p;
        p.start = wrap(s.from * kTwoPi);
        p.span = span;
        // Radii from the fractions themselves, so that a slice's end and the
        // next one's start are the same numbers: every pixel then lies on
        // exactly one side of the radius they share.
        p.cs = std::cos(kTwoPi * s.from), p.ss = std::sin(kTwoPi * s.from);
        p.ce = std::cos(kTwoPi * s.to), p.se = std::sin(kTwoPi * s.to);
        for (int i = 0; i < kShades; i++) {
            const double t = static_cast<double>(i) / (kShades - 1);
            auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
            p.shades[static_cast<size_t>(i)] = qRgb(mix(qRed(s.inner), qRed(s.outer)), mix(qGreen(s.inner), qGreen(s.outer)),
                                                    mix(qBlue(s.inner), qBlue(s.outer)));
        }
        out.push_back(p);
    }
    const size_t n = out.size();
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n; j++) {
            if (i == j) continue;
            if (sameAngle(out[j].start + out[j].span, out[i].start)) out[i].prev = static_cast<int>(j);
            if (sameAngle(out[i].start + out[i].span, out[j].start)) out[i].next = static_cast<int>(j);
        }
    }
    return out;
}

int sliceAt(const std::vector<Prepared>& slices, double x, double y) {
    const double a = wrap(std::atan2(y, x));
    for (size_t i = 0; i < slices.size(); i++)
        if (wrap(a - slices[i].start) < slices[i].span) return static_cast<int>(i);
    return -1;
}

Colour shade(const std::vector<Prepared>& slices, int i, int step) {
    if (i < 0) return {0, 0, 0, 0};
    const QRgb c = slices[static_cast<size_t>(i)].shades[static_cast<size_t>(step)];
    return {float(qRed(c)), float(qGreen(c)), float(qBlue(c)), 255.f};
}

// Each byte of x times a / 255, rounded (as Qt's BYTE_MUL).
inline QRgb byteMul(QRgb x, unsigned a) {
    unsigned t = (x & 0xff00ff) * a;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = x + ((x >> 8) & 0xff00ff) + 0x800080;
    x &= 0xff00ff00;
    return x | t;
}

// White at opacity g (0..255) over an opaque colour.
inline QRgb glossOver(QRgb c, unsigned g) { return c + byteMul(~c & 0x00ffffff, g); }

// A premultiplied pixel over an opaque background pixel.
inline QRgb over(QRgb p, QRgb bg) { return p + byteMul(bg, 255 - qAlpha(p)); }

// A pixel's distances from a slice's radii: fromStart > 0 counterclockwise
// of the start radius, fromEnd > 0 clockwise of the end radius; along* > 0
// on a radius's own side of the centre. Computed afresh for every pixel, so
// that a pixel's colour never depends on where a run of pixels began.
struct Edges {
    double fromStart, fromEnd, alongStart, alongEnd;

    void at(const Prepared& p, double dx, double dy) {
        fromStart = p.cs * dy - p.ss * dx;
        fromEnd = p.se * dx - p.ce * dy;
        alongStart = p.cs * dx + p.ss * dy;
        alongEnd = p.ce * dx + p.se * dy;
    }
    bool inside(const Prepared& p) const {
        if (p.span >= kTwoPi - kSameAngle) return true;
        if (p.span <= std::numbers::pi) return fromStart >= 0 && fromEnd > 0;
        return fromStart >= 0 || fromEnd > 0;
    }
};

// The slice a pixel lies in: the angle's, unless rounding put it across a
// radius from the side the exact tests give.
int locate(const std::vector<Prepared>& slices, double dx, double dy, Edges* e) {
    int k = sliceAt(slices, dx, dy);
    if (k < 0) return -1;
    e->at(slices[static_cast<size_t>(k)], dx, dy);
    if (e->inside(slices[static_cast<size_t>(k)])) return k;
    for (int n : {slices[static_cast<size_t>(k)].prev, slices[static_cast<size_t>(k)].next}) {
        if (n < 0) continue;
        e->at(slices[static_cast<size_t>(n)], dx, dy);
        if (e->inside(slices[static_cast<size_t>(n)])) return n;
    }
    e->at(slices[static_cast<size_t>(k)], dx, dy);
    return k;
}

// A convex wedge of changed angles, widened by the margin.
struct Piece {
    double c0, s0, c1, s1, cm, sm;
};

std::vector<Piece> pieces(const Ranges& ranges) {
    std::vector<Piece> out;
    for (auto [from, to] : ranges) {
        for (double a = from; a < to; a += kLargestPiece) {
            const double b = std::min(to, a + kLargestPiece), m = (a + b) / 2;
            out.push_back({std::cos(kTwoPi * a), std::sin(kTwoPi * a), std::cos(kTwoPi * b), std::sin(kTwoPi * b),
                           std::cos(kTwoPi * m), std::sin(kTwoPi * m)});
        }
    }
    return out;
}

// Narrows [lo, hi] to the x where k·x <= c (x a distance from the centre along the row).
void atMost(double k, double c, double* lo, double* hi) {
    if (k > 1e-12) *hi = std::min(*hi, c / k);
    else if (k < -1e-12) *lo = std::max(*lo, c / k);
    else if (c < 0) *hi = -1e300;
}

// The part of a row (y up from the centre) within the margin of a piece.
bool rowSpan(const Piece& w, double dy, double* lo, double* hi) {
    *lo = -1e300, *hi = 1e300;
    atMost(w.s0, w.c0 * dy + kMargin, lo, hi);     // counterclockwise of the first radius, less the margin
    atMost(-w.s1, kMargin - w.c1 * dy, lo, hi);    // clockwise of the last
    atMost(-w.cm, kMargin + w.sm * dy, lo, hi);    // in front of the centre, not behind it
    return *lo <= *hi;
}

struct Painter {
    const std::vector<Prepared>& slices;
    const Disc& disc;
    const QImage* background;
    double cx, cy, R, Rg, reach;
    float rimFull, glossFull, glossNone, toStep;

    // Pixels [x0, x1) of row y, all within reach of the centre's row.
    void run(QRgb* line, const QRgb* bg, int y, int x0, int x1) const {
        const double dy = cy - (y + 0.5);  // up from the centre
        // The gloss: its opacity falls linearly from the top of its circle.
        const float glossRow = disc.gloss ? float(std::clamp(0.6 * (Rg + dy) / (2 * Rg), 0.0, 0.6)) : 0.f;
        const auto glossInt = static_cast<unsigned>(glossRow * 255 + 0.5f);
        const float dy2 = float(dy * dy);
        Edges e{};
        int current = locate(slices, (x0 + 0.5) - cx, dy, &e);
        for (int x = x0; x < x1; x++) {
            const double here = (x + 0.5) - cx;
            const float dx = float(here);
            const float d2 = dx * dx + dy2;
            if (current >= 0) e.at(slices[static_cast<size_t>(current)], here, dy);
            if (current < 0 || !e.inside(slices[static_cast<size_t>(current)])) current = locate(slices, here, dy, &e);
            const Prepared* p = current >= 0 ? &slices[static_cast<size_t>(current)] : nullptr;
            const bool whole = p && p->span >= kTwoPi - kSameAngle;
            // Within half a pixel of a radius the pixel is shared with the
            // slice across it (only on the radius's own side of the centre).
            const bool nearStart = p && !whole && e.fromStart < 0.5 && e.alongStart > -0.5;
            const bool nearEnd = p && !whole && e.fromEnd < 0.5 && e.alongEnd > -0.5;
            const float d = std::sqrt(d2);
            const int step = std::min(kShades - 1, static_cast<int>(d * toStep + 0.5f));
            if (p && !nearStart && !nearEnd && d2 <= rimFull && (d2 <= glossFull || d2 >= glossNone)) {
                const QRgb c = p->shades[static_cast<size_t>(step)];
                line[x] = glossInt && d2 <= glossFull ? glossOver(c, glossInt) : c;
                continue;
            }
            const float rim = std::clamp(float(reach) - d, 0.f, 1.f);
            Colour c{0, 0, 0, 0};
            if (p && rim > 0) {
                float own = 1, before = 0, after = 0;
                if (nearStart) {
                    before = float(0.5 - std::max(e.fromStart, -0.5));
                    own -= before;
                }
                if (nearEnd) {
                    after = own * float(0.5 - std::max(e.fromEnd, -0.5));
                    own -= after;
                }
                const Colour mine = shade(slices, current, step);
                const Colour b = shade(slices, nearStart ? p->prev : -1, step);
                const Colour a = shade(slices, nearEnd ? p->next : -1, step);
                c = {own * mine.r + before * b.r + after * a.r, own * mine.g + before * b.g + after * a.g,
                     own * mine.b + before * b.b + after * a.b, own * mine.a + before * b.a + after * a.a};
            }
            if (glossRow > 0 && rim > 0) {
                const float g = glossRow * std::clamp(float(Rg) + 0.5f - d, 0.f, 1.f);
                c = {255 * g + c.r * (1 - g), 255 * g + c.g * (1 - g), 255 * g + c.b * (1 - g), 255 * g + c.a * (1 - g)};
            }
            const QRgb pie = qRgba(int(c.r * rim + 0.5f), int(c.g * rim + 0.5f), int(c.b * rim + 0.5f),
                                   int(c.a * rim + 0.5f));
            line[x] = bg ? over(pie, bg[x]) : pie;
        }
    }
};

}  // namespace

void paint(QImage& image, const Disc& disc, const QRect& requested, const QImage* background, const Ranges* only) {
    QRect area = requested.intersected(image.rect());
    if (background) area &= background->rect();
    if (area.isEmpty() || image.depth() != 32) return;
    const std::vector<Prepared> slices = prepare(disc);
    const double R = disc.radius, Rg = 0.9 * R;
    // Squared distances: the rim fully covers within R - 0.5, the gloss's
    // circle within Rg - 0.5 and not at all beyond Rg + 0.5.
    const auto square = [](double v) { return float(std::max(0.0, v) * std::max(0.0, v)); };
    const Painter painter{slices, disc, background, disc.centre.x(), disc.centre.y(), R, Rg, R + 0.5,
                          square(R - 0.5), square(Rg - 0.5), square(Rg + 0.5), R > 0 ? float((kShades - 1) / R) : 0.f};
    const std::vector<Piece> changed = only ? pieces(*only) : std::vector<Piece>{};
    std::vector<std::pair<int, int>> runs;
    for (int y = area.top(); y <= area.bottom(); y++) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const QRgb* bg = background ? reinterpret_cast<const QRgb*>(background->constScanLine(y)) : nullptr;
        const double dy = painter.cy - (y + 0.5);
        // The disc's part of the row.
        int x0 = area.right() + 1, x1 = area.right() + 1;
        if (R > 0 && std::abs(dy) < painter.reach) {
            const double half = std::sqrt(painter.reach * painter.reach - dy * dy);
            x0 = std::clamp(static_cast<int>(std::floor(painter.cx - half)), area.left(), area.right() + 1);
            x1 = std::clamp(static_cast<int>(std::ceil(painter.cx + half)) + 1, x0, area.right() + 1);
        }
        if (!only) {
            // Outside the disc: the background, or clear.
            const size_t left = static_cast<size_t>(x0 - area.left()), right = static_cast<size_t>(area.right() + 1 - x1);
            if (bg) {
                std::memcpy(line + area.left(), bg + area.left(), sizeof(QRgb) * left);
                std::memcpy(line + x1, bg + x1, sizeof(QRgb) * right);
            } else {
                std::memset(line + area.left(), 0, sizeof(QRgb) * left);
                std::memset(line + x1, 0, sizeof(QRgb) * right);
            }
            if (x0 < x1) painter.run(line, bg, y, x0, x1);
            continue;
        }
        if (x0 >= x1) continue;
        runs.clear();
        for (const Piece& w : changed) {
            double lo, hi;
            if (!rowSpan(w, dy, &lo, &hi)) continue;
            const double from = std::max(lo + painter.cx - 0.5, double(x0)), to = std::min(hi + painter.cx - 0.5, double(x1 - 1));
            if (from <= to) runs.push_back({static_cast<int>(std::ceil(from)), static_cast<int>(std::floor(to)) + 1});
        }
        std::sort(runs.begin(), runs.end());
        int end = x0;
        for (auto [a, b] : runs) {
            a = std::max(a, end);
            if (a >= b) continue;
            painter.run(line, bg, y, a, b);
            end = b;
        }
    }
}

Ranges changes(const Disc& before, const Disc& after) {
    // The colours of the slice at a fraction of a turn; none where no slice is.
    const auto at = [](const Disc& d, double a) -> std::pair<QRgb, QRgb> {
        for (const Slice& s : d.slices) {
            const double span = std::clamp(s.to - s.from, 0.0, 1.0);
            double off = std::fmod(a - s.from, 1.0);
            if (off < 0) off += 1;
            if (span > 0 && off < span) return {s.inner, s.outer};
        }
        return {0, 0};
    };
    std::vector<double> cuts = {0, 1};
    for (const Disc* d : {&before, &after})
        for (const Slice& s : d->slices)
            for (double a : {s.from, s.to}) cuts.push_back(a - std::floor(a));
    std::sort(cuts.begin(), cuts.end());
    Ranges out;
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
        const double a = cuts[i], b = cuts[i + 1];
        if (b - a <= 0) continue;
        if (at(before, (a + b) / 2) == at(after, (a + b) / 2)) continue;
        if (!out.empty() && out.back().second >= a) out.back().second = b;
        else out.push_back({a, b});
    }
    return out;
}

}  // namespace pieraster
