// The pie chart's model, geometry and drawing: quadrant probes, empty and
// overfull data, slider sizes, reloads, and label fitting against a brute
// force search.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <cmath>
#include <numbers>
#include <random>

#include "KitTestSupport.h"
#include "PieTestSource.h"
#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/PieGeometry.h"

namespace {

constexpr double kPi = std::numbers::pi;

// The point at a position (fraction of a turn) and a fraction of the radius.
QPointF polar(const HVFancyPieView& v, double position, double fraction) {
    const double a = 2 * kPi * position;
    return {v.centre().x() + fraction * v.radius() * std::cos(a), v.centre().y() - fraction * v.radius() * std::sin(a)};
}

class PieDrawing : public ::testing::Test {
protected:
    void SetUp() override {
        view.resize(400, 400);
        view.setDataSource(&source);
        view.setDelegate(&source);
    }
    QImage picture() { return kittest::grabImage(view); }
    kittest::PieSource source;
    HVFancyPieView view;
};

bool reddish(QColor c) { return c.red() > c.blue() + 20; }
bool bluish(QColor c) { return c.blue() > c.red() + 20; }
bool greyish(QColor c) { return std::abs(c.red() - c.blue()) < 6 && std::abs(c.red() - c.green()) < 6; }

TEST_F(PieDrawing, QuadrantsRunCounterclockwiseFromThreeOClock) {
    source.slices = {{0.25f, Qt::red}, {0.25f, Qt::blue}};
    view.reloadData();
    const QImage img = picture();
    struct Probe {
        double position;
        int hit;
        bool (*colour)(QColor);
    };
    for (const Probe& p : {Probe{0.125, 0, reddish}, Probe{0.375, 1, bluish}, Probe{0.625, -1, greyish},
                           Probe{0.875, -1, greyish}}) {
        const QPointF at = polar(view, p.position, 0.6);
        EXPECT_EQ(view.hitTestSlicesAt(at), p.hit) << p.position;
        EXPECT_TRUE(p.colour(kittest::pixelAt(img, at))) << p.position;
    }
    EXPECT_FLOAT_EQ(view.maxPos(), 0.5f);
    EXPECT_FLOAT_EQ(view.slice(1)->position(), 0.25f);
    // Outside the circle nothing is hit.
    EXPECT_EQ(view.hitTestSlicesAt(polar(view, 0.125, 1.05)), -1);
}

TEST_F(PieDrawing, NoSlicesDrawTheWholeEmptyCircleWithItsLabel) {
    QTextCharFormat red;
    red.setForeground(Qt::red);
    view.setEmptyLabel(AttributedText("Free", red));
    const QImage img = picture();
    EXPECT_EQ(view.sliceCount(), 0);
    EXPECT_EQ(view.hitTestSlicesAt(view.centre()), -1);
    for (double pos : {0.1, 0.4, 0.7}) EXPECT_TRUE(greyish(kittest::pixelAt(img, polar(view, pos, 0.85)))) << pos;
    // The empty slice's label is centred and fitted into 0.9 r: red text there.
    int red_pixels = 0;
    const qreal s = img.devicePixelRatio();
    for (int y = 160; y < 240; y++)
        for (int x = 100; x < 300; x++) red_pixels += reddish(img.pixelColor(int(x * s), int(y * s)));
    EXPECT_GT(red_pixels, 50);
    const QSizeF fitted = view.labelSize(AttributedText("Free"), 1, 0);
    EXPECT_NEAR(std::hypot(fitted.width(), fitted.height()), 1.8 * view.radius(), 1e-9);
    EXPECT_EQ(view.boundsForSlice(0), piegeom::wedge(0, 1, view.centre(), view.radius()).boundingRect());
    EXPECT_TRUE(view.boundsForSlice(1).isEmpty());
}

TEST_F(PieDrawing, OverfullSlicesAreClippedAtOneTurnWithoutEmptySlice) {
    source.slices = {{0.6f, Qt::red}, {0.6f, Qt::blue}};
    view.reloadData();
    const QImage img = picture();
    EXPECT_FLOAT_EQ(view.maxPos(), 1.2f);
    // Slice 1 would cover 0 to 0.2 again if it were not clipped at 1.
    EXPECT_TRUE(reddish(kittest::pixelAt(img, polar(view, 0.1, 0.6))));
    EXPECT_TRUE(bluish(kittest::pixelAt(img, polar(view, 0.8, 0.6))));
    // Nothing grey: no empty slice anywhere on the disc.
    for (double pos = 0.05; pos < 1; pos += 0.1) EXPECT_FALSE(greyish(kittest::pixelAt(img, polar(view, pos, 0.7)))) << pos;
}

TEST_F(PieDrawing, SelectedSliceInFullColourOthersDarkenedHoverLess) {
    source.slices = std::vector<kittest::PieSlice>(8, kittest::PieSlice(0.125f));
    view.reloadData();
    ASSERT_TRUE(kittest::showAndWait(view));
    // Slices 5 and 6 lie mirrored below the centre, under the same gloss.
    auto red = [&](const QImage& img, int slice) {
        return kittest::pixelAt(img, polar(view, 0.125 * slice + 0.0625, 0.6)).red();
    };
    view.mouseOverPoint(polar(view, 0.8125, 0.5));
    EXPECT_EQ(view.hoverSlice(), 6);
    const QImage hovered = picture();
    EXPECT_GT(red(hovered, 6), red(hovered, 5) + 40);  // alpha 0.3 against 0.7
    view.setSelectedSlice(5);
    const QImage selected = picture();
    EXPECT_GT(red(selected, 5), red(selected, 6) + 40);  // full colour against 0.3
    // Under the pressed button a slice looks selected.
    QTest::mousePress(&view, Qt::LeftButton, {}, polar(view, 0.9375, 0.5).toPoint());
    EXPECT_EQ(view.selectingSlice(), 7);
    const QImage pressed = picture();
    EXPECT_NEAR(red(pressed, 7), red(selected, 5), 30);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, polar(view, 0.9375, 0.5).toPoint());
    EXPECT_EQ(view.selectedSlice(), 7);
}

TEST(PieGeometry, SizesOfRadiusBarAndHandle) {
    struct Case {
        QRectF bounds;
        qreal radius, bar, handle;
    };
    for (const Case& c : {Case{{0, 0, 200, 100}, 40, 10, 6}, Case{{0, 0, 400, 400}, 160, 20, 16},
                          Case{{0, 0, 1000, 300}, 120, 20, 16}}) {
        EXPECT_DOUBLE_EQ(piegeom::radius(c.bounds), c.radius);
        const piegeom::SliderMetrics m = piegeom::sliderMetrics(c.bounds);
        EXPECT_DOUBLE_EQ(m.barWidth, c.bar);
        EXPECT_DOUBLE_EQ(m.handle, c.handle);
        EXPECT_DOUBLE_EQ(m.outer - m.inner, c.handle);  // the bar is as thick as the handle is long
        EXPECT_DOUBLE_EQ(m.inner, c.radius + 4);
    }
}

TEST(PieGeometry, HandleSquareSpansTheBarBackFromTheSliceEnd) {
    const QRectF b(0, 0, 400, 400);
    const piegeom::SliderMetrics m = piegeom::sliderMetrics(b);
    const QPointF c = piegeom::centre(b);
    const QPainterPath sq = piegeom::handleSquare(c, m, 0.25);  // the end at 12 o'clock
    EXPECT_TRUE(sq.contains(QPointF(c.x() + 8, c.y() - m.inner - 8)));   // just before the end
    EXPECT_FALSE(sq.contains(QPointF(c.x() - 8, c.y() - m.inner - 8)));  // past it
    EXPECT_FALSE(sq.contains(QPointF(c.x() + 8, c.y() - m.inner + 2)));  // inside the pie
}

TEST_F(PieDrawing, BoundsOfSlicesAndSliderBar) {
    source.slices = {{0.25f}, {0.25f}};
    view.reloadData();
    const QPointF c = view.centre();
    const qreal r = view.radius();
    EXPECT_TRUE(view.boundsForSlice(-1).isEmpty());
    EXPECT_NEAR(view.boundsForSlice(0).left(), c.x(), 1e-6);
    EXPECT_NEAR(view.boundsForSlice(0).top(), c.y() - r, 1e-6);
    EXPECT_NEAR(view.boundsForSlice(2).bottom(), c.y() + r, 1e-6);  // the empty slice, 0.5 to 1
    EXPECT_TRUE(view.boundsForSlice(3).isEmpty());
    view.setSelectedSlice(1);
    view.finishAnimationsNow();
    const QRectF bar = view.boundsForSliderBar();
    EXPECT_TRUE(bar.contains(polar(view, 0.3, (r + 10) / r)));
    EXPECT_TRUE(bar.contains(polar(view, 0.95, (r + 10) / r)));  // up to start + max = 1.25
}

// ---- reloads ----

TEST_F(PieDrawing, ReloadsAreLazyAndReuseSlices) {
    source.slices = {{0.2f, Qt::red, 0.1f, 0.5f, true, false, "A"}, {0.3f}};
    view.reloadData();
    EXPECT_EQ(source.numberAsked, 0);  // nothing asked until used
    EXPECT_EQ(view.sliceCount(), 2);
    EXPECT_EQ(source.numberAsked, 1);
    HVFancyPieSlice* first = view.slice(0);
    EXPECT_FLOAT_EQ(first->minSize(), 0.1f);
    EXPECT_FLOAT_EQ(first->maxSize(), 0.5f);
    EXPECT_TRUE(first->canResize());
    ASSERT_TRUE(first->label());
    EXPECT_EQ(first->label()->plainText(), "A");
    source.slices[0].size = 0.4f;
    view.reloadData();
    EXPECT_EQ(view.slice(0), first);
    EXPECT_FLOAT_EQ(view.slice(1)->position(), 0.4f);
    // Without the resize operation, slices keep NO and the limits 0 and 1.
    source.answersResize = false;
    source.slices.push_back({0.1f, Qt::blue, 0.05f, 0.2f});
    view.reloadData();
    EXPECT_FALSE(view.slice(2)->canResize());
    EXPECT_FLOAT_EQ(view.slice(2)->minSize(), 0);
    EXPECT_FLOAT_EQ(view.slice(2)->maxSize(), 1);
}

TEST_F(PieDrawing, SingleSliceReloadMovesLaterSlicesAndTheSlider) {
    source.slices = {{0.2f}, {0.3f}, {0.1f}};
    view.setSelectedSlice(2);
    view.finishAnimationsNow();
    EXPECT_FLOAT_EQ(view.sliderTrackStart(), 0.5f);
    source.slices[0].size = 0.25f;
    source.slices[0].color = Qt::green;  // not asked again on a single-slice reload
    view.reloadDataForSlice(0);
    EXPECT_FLOAT_EQ(view.slice(1)->position(), 0.25f);
    EXPECT_FLOAT_EQ(view.slice(2)->position(), 0.55f);
    EXPECT_FLOAT_EQ(view.maxPos(), 0.65f);
    EXPECT_EQ(view.slice(0)->color(), QColor(Qt::red));
    EXPECT_TRUE(view.sliderIsMoving());
    view.finishAnimationsNow();
    EXPECT_FLOAT_EQ(view.sliderTrackStart(), 0.55f);
}

TEST_F(PieDrawing, SelectedSliceThatDisappearsIsDroppedWithALogLine) {
    source.slices = {{0.2f}, {0.3f}, {0.1f}};
    view.setSelectedSlice(2);
    static QStringList messages;
    messages.clear();
    const QtMessageHandler old = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& m) { messages << m; });
    source.slices.resize(2);
    source.log.clear();
    view.reloadData();
    view.ensureDataValid();
    qInstallMessageHandler(old);
    EXPECT_TRUE(messages.contains("selected slice disappeared"));
    EXPECT_EQ(view.selectedSlice(), -1);
    EXPECT_EQ(source.log, QStringList({"selectionIsChanging", "selectionDidChange"}));
    EXPECT_EQ(view.sliceCount(), 2);
}

TEST(PieSlice, InnerAndOuterColours) {
    struct Case {
        QColor base;
        qreal innerHue;
    };
    for (const Case& c : {Case{QColor::fromHsvF(0.5f, 0.8f, 0.6f), 0.6}, Case{QColor::fromHsvF(0.95f, 0.8f, 0.6f), 0.05},
                          Case{QColor::fromHsvF(0.0f, 0.0f, 0.5f), 0.1}}) {
        HVFancyPieSlice s(c.base, 0.1f, nullptr, 0);
        float h, sat, b, a;
        s.innerColor().toHsv().getHsvF(&h, &sat, &b, &a);
        if (c.base.hsvSaturationF() > 0) {
            EXPECT_NEAR(h, c.innerHue, 0.005);
            EXPECT_NEAR(sat, c.base.hsvSaturationF(), 0.005);
        }
        EXPECT_NEAR(b, c.base.valueF(), 0.005);
        s.outerColor().toHsv().getHsvF(&h, &sat, &b, &a);
        EXPECT_NEAR(sat, 0.85 * c.base.hsvSaturationF(), 0.005);
        EXPECT_NEAR(b, 0.85 * c.base.valueF(), 0.005);
    }
}

// ---- label fitting ----

// The widest W whose rectangle (W by W/a, centred at k·R on the bisector)
// has its four corners inside the circle and the wedge, by bisection.
double bruteForceWidth(double a, double R, double f, double t, double k) {
    const double m = kPi * (f + t);
    const double cx = k * R * std::cos(m), cy = k * R * std::sin(m);
    const bool half = t - f >= 0.5;
    const double t1 = 2 * kPi * f, t2 = 2 * kPi * t;
    auto inside = [&](double x, double y) {
        if (x * x + y * y > R * R) return false;
        if (t - f >= 1) return true;
        if (half) return x * std::cos(m) + y * std::sin(m) >= 0;
        // Counterclockwise of the first side, clockwise of the second.
        return std::cos(t1) * y - std::sin(t1) * x >= 0 && std::sin(t2) * x - std::cos(t2) * y >= 0;
    };
    auto fits = [&](double W) {
        const double H = W / a;
        for (int sx : {-1, 1})
            for (int sy : {-1, 1})
                if (!inside(cx + sx * W / 2, cy + sy * H / 2)) return false;
        return true;
    };
    double lo = 0, hi = 2 * R * a + 2 * R;
    for (int i = 0; i < 200; i++) {
        const double mid = (lo + hi) / 2;
        (fits(mid) ? lo : hi) = mid;
    }
    return lo;
}

TEST(PieLabelFit, AgreesWithBruteForceOnRandomCases) {
    std::mt19937 rng(47);
    std::uniform_real_distribution<double> unit(0, 1);
    int checked = 0;
    for (int n = 0; n < 1000; n++) {
        const double a = std::exp(std::log(0.2) + unit(rng) * std::log(50.0));  // 0.2 to 10
        const double size = 0.01 + 0.99 * unit(rng);
        const double f = unit(rng) * (1 - size);
        const double t = f + size;
        const double k = piegeom::labelDistance(size) / 0.9;
        const double R = 100;
        const QSizeF got = piegeom::fitLabel(a, R, f, t, k);
        const double want = bruteForceWidth(a, R, f, t, k);
        EXPECT_NEAR(got.width(), want, 1e-3 * want + 1e-9) << "a=" << a << " f=" << f << " t=" << t;
        EXPECT_NEAR(got.height(), got.width() / a, 1e-9);
        checked++;
    }
    EXPECT_EQ(checked, 1000);
}

TEST(PieLabelFit, EdgeCases) {
    // A whole circle: the rectangle inscribed around the centre.
    const QSizeF whole = piegeom::fitLabel(2, 90, 0, 1, 0);
    EXPECT_NEAR(std::hypot(whole.width(), whole.height()), 180, 1e-9);
    // Sides at exactly 0 and half a turn bound the label too.
    for (auto [f, t] : {std::pair{0.0, 0.25}, std::pair{0.25, 0.5}, std::pair{0.0, 0.5}}) {
        const double k = piegeom::labelDistance(t - f) / 0.9;
        EXPECT_NEAR(piegeom::fitLabel(0.3, 100, f, t, k).width(), bruteForceWidth(0.3, 100, f, t, k), 1e-6);
    }
    // A label that cannot have proportions, or a centre outside the circle, gets nothing.
    EXPECT_EQ(piegeom::fitLabel(0, 100, 0, 0.2, 0.5), QSizeF(0, 0));
    EXPECT_EQ(piegeom::fitLabel(std::nan(""), 100, 0, 0.2, 0.5), QSizeF(0, 0));
    EXPECT_EQ(piegeom::fitLabel(1, 100, 0, 0.2, 1.2), QSizeF(0, 0));
    // Past one turn (overfull data) the bound still holds.
    const double k = piegeom::labelDistance(0.3) / 0.9;
    EXPECT_NEAR(piegeom::fitLabel(2, 100, 0.9, 1.2, k).width(), bruteForceWidth(2, 100, 0.9, 1.2, k), 1e-6);
    // Where the label sits: 0.45 r past half a turn, up to 0.7 r for thin slices.
    EXPECT_DOUBLE_EQ(piegeom::labelDistance(0.6), 0.45);
    EXPECT_DOUBLE_EQ(piegeom::labelDistance(0.5), 0.45);
    EXPECT_NEAR(piegeom::labelDistance(0.0), 0.7, 1e-12);
}

TEST_F(PieDrawing, EmptyLabelTextDrawsNothingAndDoesNotCrash) {
    source.slices = {{0.3f, Qt::red, 0, 1, true, false, ""}};
    view.reloadData();
    view.setEmptyLabel(AttributedText(""));
    EXPECT_EQ(view.labelSize(AttributedText(""), 0.3f, 0), QSizeF(0, 0));
    const QImage img = picture();
    EXPECT_FALSE(img.isNull());
}

}  // namespace

namespace {

TEST_F(PieDrawing, LiveResizeScalesOnePictureOfThePie) {
    source.slices = {{0.25f, Qt::red}, {0.25f, Qt::blue}};
    view.reloadData();
    view.startLiveResize();
    const QImage first = picture();  // the pie goes into the square picture
    EXPECT_TRUE(reddish(kittest::pixelAt(first, polar(view, 0.125, 0.6))));
    view.resize(600, 400);  // the smaller side stays 400: the square moves to the middle
    const QImage wider = picture();
    EXPECT_TRUE(reddish(kittest::pixelAt(wider, polar(view, 0.125, 0.6))));
    EXPECT_TRUE(bluish(kittest::pixelAt(wider, polar(view, 0.375, 0.6))));
    // The slices change, but the picture stands until the resize ends.
    source.slices[0].color = Qt::blue;
    view.reloadData();
    EXPECT_TRUE(reddish(kittest::pixelAt(picture(), polar(view, 0.125, 0.6))));
    view.endLiveResize();
    EXPECT_TRUE(bluish(kittest::pixelAt(picture(), polar(view, 0.125, 0.6))));
}

}  // namespace
