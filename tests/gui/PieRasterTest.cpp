// The pie's disc painted pixel by pixel: judged against QPainter drawing the
// same slices with radial gradients and the gloss, and painted again only
// where slices changed, which must give the very pixels of a whole paint.
// And the label pictures the pie keeps.
#include <gtest/gtest.h>

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <numbers>
#include <random>

#include "gui/kit/PieGeometry.h"
#include "gui/kit/PieLabelCache.h"
#include "gui/kit/PieRaster.h"

namespace {

constexpr double kPi = std::numbers::pi;

QImage background(QSize size) {
    QImage img(size, QImage::Format_RGB32);
    img.fill(qRgb(236, 231, 222));
    return img;
}

QImage raster(const pieraster::Disc& d, const QImage& bg) {
    QImage img(bg.size(), QImage::Format_RGB32);
    pieraster::paint(img, d, img.rect(), &bg);
    return img;
}

// The same disc as QPainter draws it: each wedge filled with a radial
// gradient from the centre, the gloss ellipse over them.
QImage qtDrawing(const pieraster::Disc& d, const QImage& bg) {
    QImage img = bg.copy();
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QPointF c = d.centre;
    const qreal r = d.radius;
    QTransform unit;
    unit.translate(c.x(), c.y());
    unit.scale(r, r);
    for (const pieraster::Slice& s : d.slices) {
        QRadialGradient g(QPointF(0, 0), 1.0);
        g.setColorAt(0, QColor(s.inner));
        g.setColorAt(1, QColor(s.outer));
        QBrush b(g);
        b.setTransform(unit);
        p.fillPath(piegeom::wedge(s.from, s.to, c, r), b);
    }
    QLinearGradient gloss(QPointF(c.x(), c.y() - 0.9 * r), QPointF(c.x(), c.y() + 0.9 * r));
    gloss.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.6f));
    gloss.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0));
    p.setBrush(gloss);
    p.drawEllipse(c, 0.9 * r, 0.9 * r);
    return img;
}

// How far the pixel centre (x, y) lies from the nearest edge Qt and the
// raster may draw differently: the rim, the gloss's circle, a radius.
double distanceFromEdges(const pieraster::Disc& d, int x, int y) {
    const double dx = x + 0.5 - d.centre.x(), dy = d.centre.y() - (y + 0.5);
    const double dist = std::hypot(dx, dy);
    double e = std::min(std::abs(dist - d.radius), std::abs(dist - 0.9 * d.radius));
    for (const pieraster::Slice& s : d.slices) {
        for (const double turn : {s.from, s.to}) {
            const double a = 2 * kPi * turn;
            const double along = std::cos(a) * dx + std::sin(a) * dy;
            const double across = std::abs(std::cos(a) * dy - std::sin(a) * dx);
            e = std::min(e, along > 0 ? across : dist);
        }
    }
    return e;
}

int channelDifference(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

pieraster::Disc galleryDisc(QPointF centre, double radius) {
    pieraster::Disc d;
    d.centre = centre;
    d.radius = radius;
    d.slices = {{0, 0.34, qRgb(98, 118, 191), qRgb(25, 30, 60)},
                {0.34, 0.56, qRgb(147, 214, 185), qRgb(68, 145, 76)},
                {0.56, 0.72, qRgb(60, 60, 30), qRgb(45, 35, 15)},
                {0.72, 0.76, qRgb(70, 40, 70), qRgb(45, 20, 45)},
                {0.76, 1, qRgb(25, 25, 25), qRgb(22, 22, 22)}};
    return d;
}

TEST(PieRaster, AgreesWithQPainter) {
    struct Case {
        const char* what;
        pieraster::Disc disc;
    };
    pieraster::Disc whole;
    whole.centre = QPointF(100.5, 90);
    whole.radius = 80;
    whole.slices = {{0, 1, qRgb(200, 60, 40), qRgb(90, 20, 10)}};
    pieraster::Disc gap = galleryDisc(QPointF(110.25, 100.75), 90);
    gap.slices.pop_back();  // angles no slice covers stay as the background
    pieraster::Disc thin = galleryDisc(QPointF(160, 160), 150);
    thin.slices[3] = {0.72, 0.7205, qRgb(250, 250, 0), qRgb(250, 250, 0)};
    thin.slices[4].from = 0.7205;
    const Case cases[] = {
        {"five slices", galleryDisc(QPointF(200, 200), 160)},
        {"one whole slice", whole},
        {"no empty slice", gap},
        {"a sliver of a slice", thin},
    };
    for (const Case& c : cases) {
        const QImage bg = background(QSizeF(2 * c.disc.radius + 40, 2 * c.disc.radius + 40).toSize());
        const QImage ours = raster(c.disc, bg), qt = qtDrawing(c.disc, bg);
        int inner = 0, worstInner = 0, edgePixels = 0, farOff = 0;
        for (int y = 0; y < bg.height(); y++) {
            for (int x = 0; x < bg.width(); x++) {
                const int diff = channelDifference(ours.pixel(x, y), qt.pixel(x, y));
                if (distanceFromEdges(c.disc, x, y) > 1.5) {
                    inner++;
                    worstInner = std::max(worstInner, diff);
                } else {
                    edgePixels++;
                    farOff += diff > 40;
                }
            }
        }
        // Away from edges the shades agree to rounding; on edges only the
        // seams differ (Qt lets the background show between two slices).
        EXPECT_LE(worstInner, 3) << c.what;
        EXPECT_GT(inner, 10000) << c.what;
        EXPECT_LT(farOff, edgePixels / 20) << c.what;
    }
}

// The disc painted again only where it changed, step after step, gives the
// pixels a whole paint gives.
TEST(PieRaster, PaintingOnlyTheChangesGivesTheWholePicture) {
    std::mt19937 rng(56);
    std::uniform_real_distribution<double> unit(0, 1);
    for (const double radius : {37.0, 160.0, 400.0}) {
        const QPointF centre(radius + 6.3, radius + 5.5);
        const QImage bg = background(QSizeF(2 * radius + 14, 2 * radius + 12).toSize());
        pieraster::Disc d = galleryDisc(centre, radius);
        QImage kept = raster(d, bg);
        for (int step = 0; step < 40; step++) {
            pieraster::Disc next = d;
            const double r = unit(rng);
            if (r < 0.6) {
                // A drag: one slice's end moves a little, and the later slices with it.
                const size_t k = static_cast<size_t>(unit(rng) * static_cast<double>(next.slices.size() - 1));
                const double delta = (unit(rng) - 0.5) * 0.02;
                next.slices[k].to += delta;
                for (size_t j = k + 1; j < next.slices.size(); j++) {
                    next.slices[j].from += delta;
                    if (j + 1 < next.slices.size()) next.slices[j].to += delta;
                }
            } else if (r < 0.85) {
                // A veil: one slice darker or lighter.
                pieraster::Slice& s = next.slices[static_cast<size_t>(unit(rng) * static_cast<double>(next.slices.size()))];
                s.inner = qRgb(qRed(s.inner) / 2, qGreen(s.inner), qBlue(s.inner) ^ 0x40);
            } else {
                // Slices joined into one, or split again.
                next = next.slices.size() > 2 ? pieraster::Disc{centre, radius, {{0, 0.5, qRgb(9, 99, 9), qRgb(9, 9, 99)}, {0.5, 1, qRgb(99, 9, 9), qRgb(9, 9, 9)}}}
                                              : galleryDisc(centre, radius);
            }
            const pieraster::Ranges changed = pieraster::changes(d, next);
            pieraster::paint(kept, next, kept.rect(), &bg, &changed);
            d = next;
            ASSERT_TRUE(kept == raster(d, bg)) << "radius " << radius << " step " << step;
        }
    }
}

TEST(PieRaster, ChangesAreTheAnglesWhoseSliceLooksDifferent) {
    const pieraster::Disc d = galleryDisc(QPointF(50, 50), 40);
    EXPECT_TRUE(pieraster::changes(d, d).empty());
    pieraster::Disc moved = d;
    moved.slices[1].to = moved.slices[2].from = 0.57;
    EXPECT_EQ(pieraster::changes(d, moved), (pieraster::Ranges{{0.56, 0.57}}));
    pieraster::Disc veiled = d;
    veiled.slices[0].outer = qRgb(0, 0, 0);
    EXPECT_EQ(pieraster::changes(d, veiled), (pieraster::Ranges{{0, 0.34}}));
    // A slice that reaches past a whole turn from its start wraps.
    pieraster::Disc turned = d;
    turned.slices = {{0.9, 1.1, qRgb(1, 2, 3), qRgb(4, 5, 6)}};
    pieraster::Disc turnedOn = turned;
    turnedOn.slices[0].inner = qRgb(7, 8, 9);
    const pieraster::Ranges wrapped = pieraster::changes(turned, turnedOn);
    ASSERT_EQ(wrapped.size(), 2u);
    EXPECT_NEAR(wrapped[0].first, 0, 1e-12);
    EXPECT_NEAR(wrapped[0].second, 0.1, 1e-12);
    EXPECT_NEAR(wrapped[1].first, 0.9, 1e-12);
    EXPECT_NEAR(wrapped[1].second, 1, 1e-12);
}

}  // namespace

namespace {

// Labels are drawn at steps of about 1.5 % never above the fitted scale,
// and each line's picture is drawn once per step.
TEST(PieLabels, StepsAndPicturesKept) {
    for (const qreal s : {0.01, 0.37, 0.5, 0.999, 1.0, 1.7, 3.0}) {
        const qreal step = PieLabelCache::step(s);
        EXPECT_LE(step, s) << s;
        EXPECT_GT(step * 1.0146, s) << s;
        EXPECT_EQ(PieLabelCache::step(step), step) << s;  // a step stays itself
    }
    EXPECT_EQ(PieLabelCache::step(0), 0);
    PieLabelCache cache;
    QTextCharFormat big;
    big.setFontPointSize(30);
    AttributedText label("Windows", big);
    label.append("\n152.0 GB");
    const QFont font("DejaVu Sans");
    const PieLabelCache::Layout& layout = cache.layout(label, font);
    ASSERT_EQ(layout.lines.size(), 2);
    EXPECT_EQ(layout.lines[0].text.plainText(), "Windows");
    EXPECT_EQ(layout.lines[1].text.plainText(), "152.0 GB");
    EXPECT_GT(layout.lines[1].position.x(), 0);  // centred on the wider line
    const qreal s = PieLabelCache::step(0.6);
    for (int i = 0; i < 3; i++)
        for (const auto& line : layout.lines) cache.picture(line, font, s, 2);
    EXPECT_EQ(cache.picturesDrawn(), 2);
    cache.picture(layout.lines[0], font, PieLabelCache::step(0.7), 2);
    cache.picture(layout.lines[0], font, s, 1);
    EXPECT_EQ(cache.picturesDrawn(), 4);
    const PieLabelCache::Picture& pic = cache.picture(layout.lines[0], font, s, 2);
    EXPECT_EQ(pic.image.devicePixelRatio(), 2);
    EXPECT_GT(pic.image.width(), 0);
}

}  // namespace
