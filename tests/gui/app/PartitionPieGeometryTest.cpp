// The older pie chart's arithmetic against values worked out by hand: the
// pie's frame inside the label allowance, wedge weights and angles, the
// handle's size rule with its snapping, the tracking offset, the label's
// place, the dimension arrow's heads, and the key's and its box's layout.
// Then the chart and its key as widgets over a small data source: clicks,
// the slide's order, a handle drag through the partition's rounding, the
// key's moves that skip what the pie hides, and the delete keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <cmath>
#include <numbers>

#include "base/Localize.h"
#include "gui/app/QVPartitionPieChartView.h"
#include "gui/app/QVPieChartGeometry.h"
#include "gui/app/QVPieChartKeyBoxLayoutView.h"
#include "gui/app/QVPieChartKeyView.h"
#include "gui/kit/AttributedText.h"
#include "gui/kit/KitClock.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/model/PartitionMapDevice.h"

namespace geo = QVPieChartGeometry;

namespace {

constexpr double kPi = std::numbers::pi;

double angleAt(QPointF c, QPointF p) { return geo::angleOf(c, p); }

TEST(PartitionPieGeometry, FrameLeavesTheLabelAllowance) {
    const struct {
        QSizeF bounds;
        geo::Allowance allowance;
        double offset, radius;
    } cases[] = {
        {{400, 300}, {100, 50}, 25, 100},  // room min(300, 250)
        {{300, 400}, {100, 50}, 20, 80},   // room min(200, 350)
        {{150, 300}, {200, 50}, 0, 0},     // no room: nothing to draw
    };
    for (const auto& c : cases) {
        const geo::Frame f = geo::frame(c.bounds, c.allowance);
        EXPECT_DOUBLE_EQ(f.selectionOffset, c.offset);
        EXPECT_DOUBLE_EQ(f.radius, c.radius);
        EXPECT_EQ(f.centre, QPointF(c.bounds.width() / 2, c.bounds.height() / 2));
    }
}

TEST(PartitionPieGeometry, WedgeWeightsAndAngles) {
    struct Expect {
        bool visible;
        double start, end;
    };
    const struct Case {
        const char* what;
        std::vector<geo::Entry> entries;
        uint64_t disk, free;
        std::vector<Expect> wedges;
        double freeStart, freeEnd, total;
    } cases[] = {
        {"a 1-byte partition weighs 0.05, a hidden one nothing",
         {{500, 0, true}, {1, 0, true}, {300, 0, false}},
         1000,
         100,
         {{true, 0, 360 * 0.5 / 0.65}, {true, 360 * 0.5 / 0.65, 360 * 0.55 / 0.65}, {false, 0, 0}},
         360 * 0.55 / 0.65,
         360,
         0.65},
        {"no free space: no free wedge", {{250, 0, true}, {250, 0, true}}, 1000, 0, {{true, 0, 180}, {true, 180, 360}},
         360, 360, 0.5},
        {"a byte of free space weighs 0.05", {{1000000, 0, true}}, 1000000, 1, {{true, 0, 360 / 1.05}}, 360 / 1.05,
         360, 1.05},
        {"a disk of size 0 has no wedges", {{10, 0, true}}, 0, 5, {{false, 0, 0}}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const geo::Wedges w = geo::wedges(c.entries, c.disk, c.free);
        ASSERT_EQ(w.entries.size(), c.wedges.size()) << c.what;
        for (size_t i = 0; i < c.wedges.size(); i++) {
            EXPECT_EQ(w.entries[i].visible, c.wedges[i].visible) << c.what << " " << i;
            EXPECT_NEAR(w.entries[i].start, c.wedges[i].start, 1e-9) << c.what << " " << i;
            EXPECT_NEAR(w.entries[i].end, c.wedges[i].end, 1e-9) << c.what << " " << i;
        }
        EXPECT_NEAR(w.total, c.total, 1e-12) << c.what;
        EXPECT_EQ(w.hasFree(), c.free > 0 && c.disk > 0) << c.what;
        if (w.hasFree()) {
            EXPECT_NEAR(w.freeStart, c.freeStart, 1e-9) << c.what;
            EXPECT_NEAR(w.freeEnd, c.freeEnd, 1e-9) << c.what;
        }
    }
}

TEST(PartitionPieGeometry, MinimumAngleSlidCentreAndHues) {
    const geo::Wedge w{true, 0.5, 10, 190};
    EXPECT_DOUBLE_EQ(geo::minimumAngle(w, {100, 25, true}, 1), 10 + 360 * 0.125);
    EXPECT_DOUBLE_EQ(geo::minimumAngle(w, {0, 0, true}, 1), 10);  // a partition of size 0
    // Slid out along the bisector (100 degrees: up and a little left; y is down).
    const QPointF s = geo::slidOutCentre({50, 50}, w, 10);
    EXPECT_NEAR(s.x(), 50 + 10 * std::cos(100 * kPi / 180), 1e-12);
    EXPECT_NEAR(s.y(), 50 - 10 * std::sin(100 * kPi / 180), 1e-12);
    // Hues from alternate ends of the circle.
    const double four[] = {0, 0.75, 0.25, 0.5}, five[] = {0, 0.8, 0.2, 0.6, 0.4};
    for (unsigned k = 0; k < 4; k++) EXPECT_DOUBLE_EQ(geo::hue(k, 4), four[k]) << k;
    for (unsigned k = 0; k < 5; k++) EXPECT_DOUBLE_EQ(geo::hue(k, 5), five[k]) << k;
    EXPECT_DOUBLE_EQ(geo::hue(0, 0), 0);
}

TEST(PartitionPieGeometry, TrackingOffsetWithinTenDegrees) {
    const struct {
        double pointer, end, offset;
    } cases[] = {{100, 95, 5}, {95, 100, -5}, {3, 358, 5}, {355, 5, -10}, {359, 1, -2}, {1, 359, 2}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(geo::trackingOffset(c.pointer, c.end), c.offset) << c.pointer;
}

// A wedge from 0 to 180 degrees of 180,000 bytes, free space of 180,000
// bytes drawn as 180 degrees: 1,000 bytes a degree on either side of the
// wedge's end. Minimum 10,000 (at 10 degrees), maximum 340,000 (at 340):
// the gap outside the limits is narrower than the 40 degrees of snapping,
// so snapping is told apart from the rule outside the limits.
geo::Drag wideDrag(double theta, uint64_t current) {
    geo::Drag d;
    d.theta = theta;
    d.start = 0;
    d.end = 180;
    d.originalSpan = 180;
    d.freeWeight = 0.5;
    d.total = 1;
    d.size = 180000;
    d.minimum = 10000;
    d.maximum = 340000;
    d.freeSpace = 180000;
    d.current = current;
    d.blockSize = 100;
    return d;
}

TEST(PartitionPieGeometry, DragSizeTable) {
    EXPECT_DOUBLE_EQ(geo::minimumLimitAngle(wideDrag(0, 0)), 10);
    EXPECT_DOUBLE_EQ(geo::maximumLimitAngle(wideDrag(0, 0)), 340);
    const uint64_t low = 100000, high = 200000;  // below and above the middle, 175,000
    const struct {
        const char* what;
        double theta;
        uint64_t current, size;
    } cases[] = {
        {"inside the wedge", 90, low, 90000},
        {"into the free space", 200, low, 200000},
        {"rounded down to the block size", 90.0555, low, 90000},
        {"16 past the minimum, lower half: the minimum (outside it would be the maximum)", 354, low, 10000},
        {"the same place in the upper half is 14 past the maximum", 354, high, 340000},
        {"5 past the minimum, lower half", 5, low, 10000},
        {"5 past the minimum, upper half: 25 past the maximum, outside, nearer the minimum", 5, high, 10000},
        {"5 past the maximum, upper half", 345, high, 340000},
        {"5 past the maximum, lower half: 25 past the minimum, outside, nearer the maximum", 345, low, 340000},
        {"just inside the minimum", 10.5, low, 10500},
        {"just inside the maximum", 339.5, high, 339500},
    };
    for (const auto& c : cases) EXPECT_EQ(geo::dragSize(wideDrag(c.theta, c.current)), c.size) << c.what;

    // Never 0: a size below one block becomes one block.
    geo::Drag d = wideDrag(0.05, low);
    d.minimum = 0;
    EXPECT_EQ(geo::dragSize(d), 100u);
    // A maximum off the block grid: snapped to it, rounded down, kept within.
    d = wideDrag(345, high);
    d.maximum = 340050;
    EXPECT_EQ(geo::dragSize(d), 340000u);
    // Without free space the wedge's end is the maximum's angle, and past it
    // the maximum; a maximum the free space cannot give stays a limit.
    d = wideDrag(200, high);
    d.freeSpace = 0;
    d.freeWeight = 0;
    d.total = 0.5;
    d.maximum = d.size;
    EXPECT_EQ(geo::dragSize(d), 180000u);
    d.maximum = 340000;
    for (double theta : {0.0, 90.0, 179.0, 181.0, 270.0, 360.0}) {
        d.theta = theta;
        const uint64_t s = geo::dragSize(d);
        EXPECT_TRUE(s >= d.minimum && s <= d.maximum && s % 100 == 0) << theta << " gave " << s;
    }
}

TEST(PartitionPieGeometry, LabelRestsOutsideItsArc) {
    const QPointF p(0, 0);
    const qreal r = 100, q = r + 10;
    const QSizeF box(60, 14);
    for (double t : {0.0, 30.0, 60.0, 90.0, 135.0, 180.0, 250.0, 270.0, 315.0}) {
        const QPointF c = geo::labelCentre(p, r, t - 10, t + 10, box);
        const QRectF rect(c.x() - 30, c.y() - 7, 60, 14);
        // The corner nearest to p lies on the circle of radius q, or, for a
        // box across the vertical through p, its nearest edge does; no part
        // reaches more than a point inside.
        qreal corner = 1e9;
        for (const QPointF& k : {rect.topLeft(), rect.topRight(), rect.bottomLeft(), rect.bottomRight()})
            corner = std::min(corner, std::hypot(k.x(), k.y()));
        const qreal nx = std::clamp<qreal>(0, rect.left(), rect.right());
        const qreal ny = std::clamp<qreal>(0, rect.top(), rect.bottom());
        const qreal nearest = std::hypot(nx, ny);
        EXPECT_TRUE(std::abs(corner - q) < 1e-6 || std::abs(nearest - q) < 1e-6) << t << ": " << corner << ", " << nearest;
        EXPECT_GT(nearest, q - 1) << t;
        // And the box lies in the direction of the arc's middle.
        EXPECT_NEAR(std::remainder(angleAt(p, c) - t, 360), 0, 1e-6) << t;
    }
}

TEST(PartitionPieGeometry, ShortArrowsPointInFromOutside) {
    const QPointF p(0, 0);
    const qreal r = 100;
    struct Case {
        double b0, b1;
        bool swapped;
        double shaft;  // its length
    } cases[] = {
        {0, 90, false, 2 * kPi * r / 4},  // 157 points: heads inside the span
        {0, 20, true, 24},                 // 35 points: heads outside, two tails of 12
        {200, 236, true, 24},              // 62.8 points
        {200, 237, false, 2 * kPi * r * 37 / 360},
    };
    for (const Case& c : cases) {
        const geo::Arrow a = geo::arcArrow(p, r, c.b0, c.b1);
        EXPECT_EQ(a.swapped, c.swapped) << c.b0 << ".." << c.b1;
        EXPECT_NEAR(a.shaft.length(), c.shaft, 0.002 * c.shaft) << c.b0 << ".." << c.b1;
        // Every point of the heads lies within 6 points of arc (and their
        // rotation) of its tip: inside the span, or outside it when swapped.
        const double reach = 6 / r * 180 / kPi + 2;
        for (const QPolygonF& poly : a.heads.toFillPolygons()) {
            QPointF mid;
            for (const QPointF& pt : poly) mid += pt / poly.size();
            const double at = std::remainder(angleAt(p, mid) - c.b0, 360);
            const double span = c.b1 - c.b0;
            const bool nearStart = std::abs(at) < reach, nearEnd = std::abs(at - span) < reach;
            ASSERT_TRUE(nearStart || nearEnd) << c.b0 << ".." << c.b1 << " head at " << at;
            const bool inside = nearStart ? at > 0 : at < span;
            EXPECT_EQ(inside, !c.swapped) << c.b0 << ".." << c.b1 << " head at " << at;
        }
    }
}

TEST(PartitionPieGeometry, HandleHitArea) {
    const QPointF s(200, 200);
    const qreal r = 100;
    const QPainterPath area = geo::handleHitArea(s, r, 90);
    EXPECT_TRUE(area.contains(geo::polar(s, r + 20.5, 90)));       // the knob
    EXPECT_TRUE(area.contains(geo::polar(s, r + 20.5 + 5.5, 90)));  // its edge
    EXPECT_TRUE(area.contains(geo::polar(s, r + 10, 94)));          // the stem, 5 degrees wide
    EXPECT_FALSE(area.contains(geo::polar(s, r + 10, 96)));
    EXPECT_FALSE(area.contains(geo::polar(s, r - 1, 90)));
    EXPECT_FALSE(area.contains(geo::polar(s, r + 27, 90)));
}

TEST(PieChartKeyLayout, SizesAndRows) {
    EXPECT_EQ(QVPieChartKeyView::rowHeight(0), 20);
    EXPECT_EQ(QVPieChartKeyView::rowHeight(15.9), 20);
    EXPECT_EQ(QVPieChartKeyView::rowHeight(16), 20);
    EXPECT_EQ(QVPieChartKeyView::rowHeight(45.5), 49.5);
    const struct {
        std::vector<QSizeF> texts;
        QSize key;
    } cases[] = {
        {{}, {20, 8}},                        // an empty key
        {{{10, 12}}, {50, 28}},               // short text: a row of 20
        {{{100.2, 45.5}}, {141, 58}},         // rounded up to whole points
        {{{5, 3}, {30, 16}}, {70, 48}},       // the widest row sets the width
        {{{0, 0}}, {40, 28}},
    };
    for (const auto& c : cases) EXPECT_EQ(QVPieChartKeyView::layoutSize(c.texts), c.key) << c.texts.size();
}

TEST(PieChartKeyLayout, BoxFrame) {
    const struct {
        int x;
        QSize superview;
        qreal key;
        QRect box;
    } cases[] = {
        {5, {200, 300}, 100, {5, 85, 200, 130}},
        {0, {200, 100}, 100, {0, 0, 200, 100}},  // a key taller than there is room for
        {0, {200, 301}, 99.2, {0, 85, 200, 130}},
        {0, {150, 400}, 8, {0, 181, 150, 38}},  // the empty key
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVPieChartKeyBoxLayoutView::boxFrame(c.x, c.superview, c.key), c.box) << c.superview.height();
}

// ---- the chart and its key as widgets ----

constexpr uint64_t GiB = 1ull << 30, MiB = 1ull << 20;

struct Part {
    int32_t id = -1;
    uint64_t size = 0, minimum = 0, maximum = 0;
    bool isFree = false, isSystem = false, isTemporary = false, resizable = false;
    std::optional<std::string> name = std::string("Part");
};

Part used(int32_t id, uint64_t size) { return {id, size, size, size}; }
Part freeSpace(int32_t id, uint64_t size) { return {id, size, 0, 0, true, false, false, false, std::nullopt}; }

class Source : public QVPartitionPieChartViewDataSource {
public:
    std::vector<Part> parts;
    std::vector<PartitionObjRef> partitions;  // by part; missing ones round nothing
    uint64_t disk = 0;
    uint32_t block = 1;
    bool canEdit = true, offersDeletion = false;
    std::vector<int32_t> deleted;  // the pie's selection at each deletion asked for
    std::vector<uint64_t> resizes;

    uint32_t numberOfPartitionsInPieChartView(QVPartitionPieChartView*) override {
        return static_cast<uint32_t>(parts.size());
    }
    QVPartitionPieChartInfo pieChartViewPartitionInfoAtIndex(QVPartitionPieChartView*, uint32_t i) override {
        const Part& p = parts.at(i);
        QVPartitionPieChartInfo info;
        info.size = p.size;
        info.minimumSize = p.minimum;
        info.maximumSize = p.maximum;
        info.resizable = p.resizable;
        info.isFree = p.isFree;
        info.isSystem = p.isSystem;
        info.isTemporary = p.isTemporary;
        info.partitionID = p.id;
        info.name = p.name;
        info.type = p.isFree ? "Apple_Free" : "Apple_HFS";
        if (i < partitions.size()) info.partition = partitions[i];
        return info;
    }
    uint64_t diskSizeForPieChartView(QVPartitionPieChartView*) override { return disk; }
    uint64_t freeSpaceForPieChartView(QVPartitionPieChartView*) override {
        uint64_t f = 0;
        for (const Part& p : parts)
            if (p.isFree) f += p.size;
        return f;
    }
    uint32_t blockSizeForPieChartView(QVPartitionPieChartView*) override { return block; }
    bool pieChartViewCanEdit(QVPartitionPieChartView*) override { return canEdit; }
    void pieChartViewResizePartitionTo(QVPartitionPieChartView*, uint64_t size) override { resizes.push_back(size); }
    bool respondsToDeletePartition() const override { return offersDeletion; }
    void deletePartitionFromPieChartView(QVPartitionPieChartView* view) override {
        deleted.push_back(view->selectedPartition());
    }
};

// Notes the selection each time the news of a change comes.
struct SelectionNews : QVPartitionPieChartViewDelegate {
    std::vector<int32_t> seen;
    bool respondsToPieChartViewSelectionDidChange() const override { return true; }
    void pieChartViewSelectionDidChange(const HVNotification& n) override {
        seen.push_back(static_cast<const QVPartitionPieChartView*>(n.object)->selectedPartition());
    }
};

// The chart and its key in a window, on a clock the test steps. The pie
// leaves a room of 300 by 300 beside its label allowance: a radius of 120.
struct Chart {
    Source source;
    ManualClock clock;
    SelectionNews news;
    QWidget window;
    QVPartitionPieChartView* pie;
    QWidget* pane;
    QVPieChartKeyBoxLayoutView* box;
    QVPieChartKeyView* key;
    int beeps = 0;

    Chart(std::vector<Part> parts, uint64_t disk, QSize paneSize = {200, 400}) {
        source.parts = std::move(parts);
        source.disk = disk;
        const auto a = QVPartitionPieChartView::labelAllowance();
        const QSize pieSize(static_cast<int>(std::ceil(a.width)) + 300, static_cast<int>(std::ceil(a.height)) + 300);
        window.resize(pieSize.width() + paneSize.width(), std::max(pieSize.height(), paneSize.height()));
        pie = new QVPartitionPieChartView(&window);
        pie->setGeometry(QRect(QPoint(0, 0), pieSize));
        pie->setDataSource(&source);
        pie->setDelegate(&news);
        pie->setClock(&clock);
        pane = new QWidget(&window);
        pane->setGeometry(QRect(QPoint(pieSize.width(), 0), paneSize));
        box = new QVPieChartKeyBoxLayoutView(pane);
        key = new QVPieChartKeyView;
        key->setPieChart(pie);
        key->setBeep([this] { beeps++; });
        pie->setKeyView(key);
        box->setKeyView(key);
        pie->reloadData();
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    ~Chart() { pie->setDelegate(nullptr); }

    // Lets any slide end: the old wedge back in, then the new one out.
    void settle() {
        for (int i = 0; i < 4 && pie->isSliding(); i++) {
            clock.advance(1);
            pie->slideTick();
        }
    }
    void select(int32_t id) {
        pie->setSelectedPartition(id);
        settle();
    }
    void step(double seconds) {
        clock.advance(seconds);
        pie->slideTick();
    }
    // A point inside entry i's wedge, halfway out.
    QPointF inside(size_t i) {
        const auto g = pie->geometry();
        const geo::Wedge& w = g.wedges.entries.at(i);
        return geo::polar(g.frame.centre, g.frame.radius / 2, (w.start + w.end) / 2);
    }
    void mouse(QEvent::Type type, QPointF at, QWidget* target = nullptr) {
        target = target ? target : pie;
        const bool up = type == QEvent::MouseButtonRelease;
        QMouseEvent e(type, at, target->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      up ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &e);
    }
    void click(QPointF at, QWidget* target = nullptr) {
        mouse(QEvent::MouseButtonPress, at, target);
        mouse(QEvent::MouseButtonRelease, at, target);
    }
    void press(int k, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QKeyEvent e(QEvent::KeyPress, k, mods, text);
        QApplication::sendEvent(key, &e);
    }
};

TEST(PartitionPieView, FrameLeavesTheLabelAllowance) {
    const QFont font = QVPartitionPieChartView::labelFont();
    QTextLayout sizeLayout, freeLayout;
    const QSizeF size = AttributedText(QString::fromStdString(HVLocalized("999.0 GB"))).layOut(sizeLayout, font);
    const QSizeF free = AttributedText(QString::fromStdString(HVLocalized("Free: 999.0 GB"))).layOut(freeLayout, font);
    const auto a = QVPartitionPieChartView::labelAllowance();
    EXPECT_GT(size.width(), 0);
    EXPECT_DOUBLE_EQ(a.width, size.width() + 54 + free.width());
    EXPECT_DOUBLE_EQ(a.height, 2 * size.height() + 40);
    EXPECT_EQ(QVPartitionPieChartView::labelSizeForText(QString::fromStdString(HVLocalized("999.0 GB"))), size);

    Chart c({used(1, 500)}, 1000);
    const qreal room = std::min(c.pie->width() - a.width, c.pie->height() - a.height);
    EXPECT_NEAR(room, 300, 1);
    EXPECT_DOUBLE_EQ(c.pie->selectionOffset(), 0.1 * room);
    EXPECT_DOUBLE_EQ(c.pie->geometry().frame.radius, room / 2 - 0.1 * room);
}

TEST(PartitionPieView, ClicksSelectVisibleWedgesAndFreeSpaceClears) {
    Part system = used(2, 100);
    system.isSystem = true;
    Chart c({used(1, 400), system, used(3, 300), freeSpace(4, 200)}, 1000);
    c.click(c.inside(0));
    c.settle();
    EXPECT_EQ(c.pie->selectedPartition(), 1);
    c.click(c.inside(2));
    c.settle();
    EXPECT_EQ(c.pie->selectedPartition(), 3);
    // The free wedge is no entry.
    const auto g = c.pie->geometry();
    c.click(geo::polar(g.frame.centre, g.frame.radius / 2, (g.wedges.freeStart + g.wedges.freeEnd) / 2));
    c.settle();
    EXPECT_EQ(c.pie->selectedPartition(), -1);
    // Hidden, the system partition has no wedge: where it would be, "3" is.
    EXPECT_FALSE(c.pie->geometry().wedges.entries[1].visible);
    c.pie->setDisplaysSystemPartitions(true);
    const QPointF systemWedge = c.inside(1);
    c.click(systemWedge);
    c.settle();
    EXPECT_EQ(c.pie->selectedPartition(), 2);
    // Hidden while selected: not drawn, and a click away clears it.
    c.pie->setDisplaysSystemPartitions(false);
    EXPECT_EQ(c.pie->geometry().selected, -1);
    c.click(QPointF(2, 2));
    c.settle();
    EXPECT_EQ(c.pie->selectedPartition(), -1);
    c.click(systemWedge);
    c.settle();
    EXPECT_EQ(c.pie->selectedPartition(), 3);
}

TEST(PartitionPieView, OldWedgeSlidesInBeforeTheNewSelectionIsPosted) {
    Chart c({used(1, 400), used(3, 300), freeSpace(4, 300)}, 1000);
    c.pie->setSelectedPartition(1);
    // From no selection: at once, then sliding out.
    EXPECT_EQ(c.news.seen, (std::vector<int32_t>{1}));
    EXPECT_EQ(c.pie->selFrac(), 0);
    c.step(0.125);
    EXPECT_FLOAT_EQ(c.pie->selFrac(), 0.5);
    c.step(0.2);
    EXPECT_FLOAT_EQ(c.pie->selFrac(), 1);
    EXPECT_FALSE(c.pie->isSliding());

    c.pie->setSelectedPartition(3);
    c.step(0.125);
    EXPECT_FLOAT_EQ(c.pie->selFrac(), 0.5);
    EXPECT_EQ(c.pie->selectedPartition(), 1);
    EXPECT_EQ(c.pie->partitionToSelect(), 3);
    EXPECT_EQ(c.news.seen.size(), 1u);
    c.step(0.2);
    EXPECT_EQ(c.pie->selectedPartition(), 3);
    EXPECT_EQ(c.news.seen, (std::vector<int32_t>{1, 3}));
    EXPECT_TRUE(c.pie->isSliding());
    EXPECT_EQ(c.pie->selFrac(), 0);
    c.step(0.25);
    EXPECT_FLOAT_EQ(c.pie->selFrac(), 1);

    // Changed again a quarter of the way out: back in from there, in a
    // quarter of the time.
    c.select(-1);
    c.pie->setSelectedPartition(1);
    c.step(0.0625);
    EXPECT_FLOAT_EQ(c.pie->selFrac(), 0.25);
    c.pie->setSelectedPartition(3);
    c.step(0.03125);
    EXPECT_FLOAT_EQ(c.pie->selFrac(), 0.125);
    c.step(0.03125);
    EXPECT_EQ(c.pie->selectedPartition(), 3);
    EXPECT_EQ(c.news.seen, (std::vector<int32_t>{1, 3, -1, 1, 3}));
}

// A 100 GiB disk of 4096-byte sectors: "A" of 40 GiB (0 to 144 degrees,
// minimum 10 GiB at 36, maximum 70 GiB at 252) and 60 GiB free (144 to
// 360), in blocks of 512 bytes that the partition rounds to its sectors.
TEST(PartitionPieView, HandleDragSnapsAndRoundsThroughThePartition) {
    Part a{1, 40 * GiB, 10 * GiB, 70 * GiB};
    a.resizable = true;
    // The map outlives the chart: its partitions round through it.
    auto map = GPTPartitionMap::newMap(std::make_shared<FixedMapDevice>("pie-disk", 100 * GiB, 4096));
    ASSERT_TRUE(map);
    map->setIgnoreReservedSpaces(true);
    Chart c({a, freeSpace(2, 60 * GiB)}, 100 * GiB);
    c.source.partitions = {map->createPartitionOfType("Apple_HFS", MiB / 512, a.size / 512, std::string("A"), -1, {}),
                           nullptr};
    ASSERT_TRUE(c.source.partitions[0]);
    c.source.block = 512;
    c.pie->reloadData();
    c.select(1);
    const auto g = c.pie->geometry();
    ASSERT_EQ(g.selected, 0);
    ASSERT_NEAR(g.wedges.entries[0].end, 144, 1e-9);
    const QPointF s = g.slidCentre;
    const qreal r = g.frame.radius;
    const auto at = [&](qreal degrees) { return geo::polar(s, r + 20, degrees); };

    c.mouse(QEvent::MouseButtonPress, geo::polar(s, r + 20.5, 144));
    ASSERT_TRUE(c.pie->isTracking());
    EXPECT_EQ(c.pie->currentSelectedSize(), 40 * GiB);

    // Inside the wedge: read off the angle, down to 512 bytes, then to whole sectors.
    const auto expectRead = [](qreal degrees) {
        const auto bytes = static_cast<uint64_t>(degrees * static_cast<double>(40 * GiB) / 144);
        return bytes - bytes % 4096;
    };
    // Angles whose 512-byte rounding alone would leave part of a sector.
    for (double degrees : {72.6, 41.3})
        ASSERT_GE(static_cast<uint64_t>(degrees * static_cast<double>(40 * GiB) / 144) % 4096, 512u) << degrees;
    const struct {
        double degrees;
        uint64_t size;
    } moves[] = {
        {72.6, expectRead(72.6)},
        {20, 10 * GiB},            // 16 past the minimum from the lower half
        {41.3, expectRead(41.3)},  // back inside
        {200, 40 * GiB + 56 * 60 * GiB / 216},  // into the free space: 60 GiB over 216 degrees
        {265, 70 * GiB},           // 13 past the maximum from the upper half
    };
    for (const auto& m : moves) {
        c.mouse(QEvent::MouseMove, at(m.degrees));
        const uint64_t got = c.pie->currentSelectedSize();
        EXPECT_EQ(got % 4096, 0u) << m.degrees;
        if (m.degrees == 200) EXPECT_NEAR(static_cast<double>(got), static_cast<double>(m.size), 4096) << m.degrees;
        else EXPECT_EQ(got, m.size) << m.degrees;
    }
    EXPECT_TRUE(c.source.resizes.empty());
    c.mouse(QEvent::MouseButtonRelease, at(265));
    EXPECT_FALSE(c.pie->isTracking());
    EXPECT_EQ(c.source.resizes, (std::vector<uint64_t>{70 * GiB}));

    // Pressing the handle while the data source refuses edits clears the selection.
    c.source.canEdit = false;
    c.mouse(QEvent::MouseButtonPress, geo::polar(s, r + 20.5, 144));
    c.mouse(QEvent::MouseButtonRelease, geo::polar(s, r + 20.5, 144));
    EXPECT_FALSE(c.pie->isTracking());
    c.settle();
    EXPECT_EQ(c.pie->selectedPartition(), -1);
    EXPECT_EQ(c.source.resizes.size(), 1u);
}

// "1", free, system "3", "4", temporary "5", "6".
std::vector<Part> mixedParts() {
    Part system = used(3, 100), temporary = used(5, 100);
    system.isSystem = true;
    temporary.isTemporary = true;
    return {used(1, 200), freeSpace(2, 100), system, used(4, 200), temporary, used(6, 200)};
}

TEST(PieChartKeyMoves, SkipFreeAndWhatThePieHides) {
    const struct {
        bool showSystem;
        int32_t from;
        int key;
        int32_t to;
        int beeps;
    } cases[] = {
        {false, 1, Qt::Key_Down, 4, 0}, {false, 4, Qt::Key_Down, 6, 0}, {false, 6, Qt::Key_Down, 6, 1},
        {false, 6, Qt::Key_Up, 4, 0},   {false, 4, Qt::Key_Up, 1, 0},   {false, 1, Qt::Key_Up, 1, 1},
        {true, 1, Qt::Key_Down, 3, 0},  {true, 3, Qt::Key_Down, 4, 0},  {true, 4, Qt::Key_Down, 5, 0},
        {true, 6, Qt::Key_Up, 5, 0},    {true, 3, Qt::Key_Up, 1, 0},    {false, -1, Qt::Key_Down, -1, 1},
        {false, -1, Qt::Key_Up, -1, 1},
        // A selection the pie hides moves to its visible neighbour.
        {false, 3, Qt::Key_Down, 4, 0}, {false, 3, Qt::Key_Up, 1, 0},
    };
    for (const auto& k : cases) {
        Chart c(mixedParts(), 1000);
        c.pie->setDisplaysSystemPartitions(k.showSystem);
        c.select(k.from);
        c.press(k.key);
        c.settle();
        EXPECT_EQ(c.pie->selectedPartition(), k.to) << k.showSystem << " " << k.from << " " << k.key;
        EXPECT_EQ(c.beeps, k.beeps) << k.showSystem << " " << k.from << " " << k.key;
    }
    // The rows are what the pie shows, in its order.
    Chart c(mixedParts(), 1000);
    std::vector<int32_t> rows;
    for (const auto& r : c.key->rows()) rows.push_back(r.partitionID);
    EXPECT_EQ(rows, (std::vector<int32_t>{1, 4, 6}));
    c.pie->setDisplaysSystemPartitions(true);
    rows.clear();
    for (const auto& r : c.key->rows()) rows.push_back(r.partitionID);
    EXPECT_EQ(rows, (std::vector<int32_t>{1, 3, 4, 5, 6}));
}

TEST(PieChartKeyMoves, DeleteKeysAskOnlyADataSourceThatOffers) {
    const struct {
        const char* what;
        int key;
        QString text;
        Qt::KeyboardModifiers mods;
        bool offered;
        bool deletes;
    } cases[] = {
        {"backspace", Qt::Key_Backspace, QString(QChar(8)), Qt::NoModifier, true, true},
        {"forward delete", Qt::Key_Delete, QString(QChar(127)), Qt::NoModifier, true, true},
        {"control-H, a backspace character", Qt::Key_H, QString(QChar(8)), Qt::ControlModifier, true, true},
        {"a delete character of no named key", Qt::Key_unknown, QString(QChar(127)), Qt::NoModifier, true, true},
        {"backspace, deletion not offered", Qt::Key_Backspace, QString(QChar(8)), Qt::NoModifier, false, false},
        {"forward delete, deletion not offered", Qt::Key_Delete, QString(QChar(127)), Qt::NoModifier, false, false},
        {"a letter", Qt::Key_D, QStringLiteral("d"), Qt::NoModifier, true, false},
    };
    for (const auto& k : cases) {
        Chart c(mixedParts(), 1000);
        c.source.offersDeletion = k.offered;
        c.select(4);
        c.press(k.key, k.text, k.mods);
        EXPECT_EQ(c.source.deleted, k.deletes ? std::vector<int32_t>{4} : std::vector<int32_t>{}) << k.what;
        // Nothing else happens: no beep, the selection stays.
        EXPECT_EQ(c.beeps, 0) << k.what;
        EXPECT_EQ(c.pie->selectedPartition(), 4) << k.what;
    }
}

TEST(PieChartKeyMoves, RowClicksAndTheEmptyKey) {
    Part unnamed = used(4, 200);
    unnamed.name = std::string();
    Chart c({used(1, 200), freeSpace(2, 100), unnamed, used(6, 200)}, 1000);
    const auto rows = c.key->rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(c.key->descriptionForPartition(c.pie->partitions()[2]).plainText().startsWith("untitled\n"));
    EXPECT_EQ(QPoint(c.key->width(), c.key->height()),
              QPoint(static_cast<int>(std::ceil(
                         std::max({rows[0].textSize.width(), rows[1].textSize.width(), rows[2].textSize.width()}) +
                         40)),
                     static_cast<int>(std::ceil(rows[0].height + rows[1].height + rows[2].height + 8))));
    c.click(rows[1].hitArea().center(), c.key);
    c.settle();
    EXPECT_EQ(c.pie->selectedPartition(), 4);
    // The hit area's left edge, beside the swatch.
    c.click(QPointF(9, rows[2].y), c.key);
    c.settle();
    EXPECT_EQ(c.pie->selectedPartition(), 6);
    // Below the last row.
    c.click(QPointF(20, c.key->height() - 2), c.key);
    c.settle();
    EXPECT_EQ(c.pie->selectedPartition(), -1);

    // No partitions: 20 by 8, and a click anywhere clears the selection.
    Chart empty({freeSpace(2, 100)}, 1000);
    EXPECT_EQ(empty.key->size(), QSize(20, 8));
    empty.pie->setSelectedPartition(7);
    empty.click(QPointF(10, 4), empty.key);
    empty.settle();
    EXPECT_EQ(empty.pie->selectedPartition(), -1);
}

TEST(PieChartKeyMoves, SelectionRingShowsOnlyWhileTheKeyHasTheKeyboard) {
    Chart c(mixedParts(), 1000);
    c.select(4);
    const auto rows = c.key->rows();
    ASSERT_EQ(rows.size(), 3u);
    const QRectF swatch = rows[1].swatch();
    const QPoint ringAt(static_cast<int>(swatch.left()) - 3, static_cast<int>(swatch.center().y()));
    const QPoint swatchAt = swatch.center().toPoint();
    const auto picture = [&] { return c.key->grab().toImage(); };
    ASSERT_FALSE(c.key->hasFocus());
    EXPECT_EQ(picture().pixelColor(ringAt), QColor(Qt::white));
    EXPECT_EQ(picture().pixelColor(swatchAt).rgb(), c.pie->partitions()[3].colour().rgb());

    // A click on the pie hands the keyboard to the key, which shows the ring.
    c.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&c.window));
    c.click(c.inside(5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.key->hasFocus(); }));
    c.settle();
    ASSERT_EQ(c.pie->selectedPartition(), 6);
    const QPoint lastRing(ringAt.x(), static_cast<int>(rows[2].swatch().center().y()));
    EXPECT_NE(picture().pixelColor(lastRing), QColor(Qt::white));
    EXPECT_EQ(picture().pixelColor(ringAt), QColor(Qt::white));
}

TEST(PieChartKeyMoves, BoxCentresAndScrollsATallKey) {
    Chart roomy(mixedParts(), 1000, {200, 500});
    const int k = roomy.key->height();
    EXPECT_EQ(roomy.box->geometry(), QRect(0, (500 - (k + 30)) / 2, 200, k + 30));

    Chart tight(mixedParts(), 1000, {200, 60});
    tight.pie->setDisplaysSystemPartitions(true);
    EXPECT_EQ(tight.box->geometry(), QRect(0, 0, 200, 60));
    QScrollArea* scroll = tight.box->containingScrollView();
    ASSERT_TRUE(scroll);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    // Moving to the last row scrolls it into view.
    tight.select(1);
    for (int i = 0; i < 4; i++) {
        tight.key->moveDown();
        tight.settle();
    }
    EXPECT_EQ(tight.pie->selectedPartition(), 6);
    const auto rows = tight.key->rows();
    const int top = scroll->verticalScrollBar()->value();
    EXPECT_GE(rows.back().hitArea().bottom(), top);
    EXPECT_LE(rows.back().hitArea().top(), top + scroll->viewport()->height());
    EXPECT_GT(top, 0);
}

}  // namespace
