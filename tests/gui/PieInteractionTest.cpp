// The pie chart's behaviour: the handle drag's angle rule, a Qt Test drag
// of a slice edge against the table the gallery's real-input drag shares,
// clicks and the delegate's veto, keys, deleting, the slider's animations on
// a hand-driven clock, the cursor stack, and accessibility.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFile>
#include <QBackingStore>
#include <QSignalSpy>
#include <cmath>
#include <numbers>

#include "KitTestSupport.h"
#include "PieTestSource.h"
#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/HVFancyPieViewAccessible.h"
#include "gui/kit/PieGeometry.h"

namespace {

constexpr double kPi = std::numbers::pi;

// ---- the drag rule ----

TEST(PieHandleDrag, AngleTable) {
    struct Step {
        double angle, value;
        piegeom::HandleDrag::Pin pin;
    };
    struct Case {
        const char* what;
        double start, end, min, max, press;
        std::vector<Step> steps;
    };
    using P = piegeom::HandleDrag;
    const Case cases[] = {
        {"across 3 o'clock counts 2 degrees, not -358",
         0.9, 0.9 + 359.0 / 360 - 0.9, 0, 1, 359,
         {{1, (359.0 + 2) / 360 - 0.9, P::Free}}},
        {"clockwise past the minimum pins there, also over further turns",
         0.0, 0.25, 0.1, 0.5, 90,
         {{60, 1.0 / 6, P::Free}, {30, 0.1, P::AtMinimum}, {300, 0.1, P::AtMinimum}, {180, 0.1, P::AtMinimum},
          {90, 0.1, P::AtMinimum}, {20, 0.1, P::AtMinimum}, {300, 0.1, P::AtMinimum}}},
        {"back counterclockwise resumes only past the minimum's angle",
         0.0, 0.25, 0.1, 0.5, 90,
         {{20, 0.1, P::AtMinimum}, {35, 0.1, P::AtMinimum}, {40, 40.0 / 360, P::Free}, {50, 50.0 / 360, P::Free}}},
        {"past the maximum pins there until the mouse comes back",
         0.0, 0.25, 0.1, 0.5, 90,
         {{170, 170.0 / 360, P::Free}, {200, 0.5, P::AtMaximum}, {250, 0.5, P::AtMaximum},
          {190, 0.5, P::AtMaximum}, {175, 175.0 / 360, P::Free}}},
        {"min equal to max keeps one value",
         0.2, 0.5, 0.3, 0.3, 180,
         {{200, 0.3, P::AtMaximum}, {150, 0.3, P::AtMaximum}, {180, 0.3, P::AtMaximum}, {10, 0.3, P::AtMaximum}}},
        {"a whole extra turn is folded away",
         0.0, 0.5, 0.0, 1.0, 180,
         {{270, 0.75, P::Free}, {0, 1.0, P::Free}, {90, 1.0, P::AtMaximum}, {180, 1.0, P::AtMaximum},
          {270, 1.0, P::AtMaximum}, {359, 1.0, P::AtMaximum}, {80, 1.0, P::AtMaximum},
          {300, 300.0 / 360, P::Free}}},
    };
    for (const Case& c : cases) {
        P drag(c.start, c.end, c.min, c.max, c.press);
        int k = 0;
        for (const Step& s : c.steps) {
            EXPECT_NEAR(drag.step(s.angle), s.value, 1e-9) << c.what << ", step " << k;
            EXPECT_EQ(drag.pin(), s.pin) << c.what << ", step " << k;
            k++;
        }
    }
}

TEST(PieHandleDrag, MouseAngle) {
    const QPointF c(100, 100);
    EXPECT_NEAR(piegeom::mouseAngle(c, {150, 100}), 0, 1e-12);
    EXPECT_NEAR(piegeom::mouseAngle(c, {100, 50}), 90, 1e-12);  // up is counterclockwise
    EXPECT_NEAR(piegeom::mouseAngle(c, {50, 100}), 180, 1e-12);
    EXPECT_NEAR(piegeom::mouseAngle(c, {100, 150}), 270, 1e-12);
    EXPECT_GE(piegeom::mouseAngle(c, {150, 100.0001}), 359.99);
}

// ---- the view ----

class PieInteraction : public ::testing::Test {
protected:
    void SetUp() override {
        view.setClock(&clock);
        view.setBeep([this] { beeps++; });
        view.resize(400, 400);
        view.setDataSource(&source);
        view.setDelegate(&source);
    }
    void TearDown() override { EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "cursor stack unbalanced"; }
    void show() { ASSERT_TRUE(kittest::showAndWait(view)); }
    QPoint at(double position, double fraction) const {
        const double a = 2 * kPi * position;
        return QPointF(view.centre().x() + fraction * view.radius() * std::cos(a),
                       view.centre().y() - fraction * view.radius() * std::sin(a))
            .toPoint();
    }
    void runFade() {
        for (int i = 0; i < 12; i++) {
            clock.advance(0.05);
            view.fadeTick();
            view.moveTick();
        }
    }
    ManualClock clock;
    kittest::PieSource source;
    HVFancyPieView view;
    int beeps = 0;
};

// The gallery pie of the real-input drag, drawn the same here.
std::vector<kittest::PieSlice> galleryPie() {
    const float used = 0.34f + 0.22f + 0.16f + 0.04f;
    return {{0.34f, Qt::blue, 0.12f, 1}, {0.22f, Qt::green, 0.08f, 0.22f + (1 - used)}, {0.16f, Qt::yellow, 0.02f, 1},
            {0.04f, Qt::magenta, 0.04f, 1}};
}

struct DragTable {
    QPoint press;
    struct Step {
        QString kind;
        QPoint at;
        double thumb, snapped;
    };
    std::vector<Step> steps;
};

DragTable readDragTable() {
    DragTable t;
    QFile f(qEnvironmentVariable("QV_SOURCE_DIR") + "/tests/gui/pie_drag.txt");
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QList<QByteArray> w = raw.trimmed().split(' ');
        if (w.size() < 3 || w[0].startsWith('#')) continue;
        const QPoint p(w[1].toInt(), w[2].toInt());
        if (w[0] == "press") t.press = p;
        else t.steps.push_back({QString::fromLatin1(w[0]), p, w[3].toDouble(), w[4].toDouble()});
    }
    return t;
}

TEST_F(PieInteraction, DragOfASliceEdgeCallsTheDataSourceWithTheTableSizes) {
    source.slices = galleryPie();
    source.snaps = true;
    view.setGeometry(0, 0, 400, 400);
    show();
    view.setSelectedSlice(1);
    view.finishAnimationsNow();
    const DragTable table = readDragTable();
    ASSERT_EQ(table.steps.size(), 21u);
    source.log.clear();
    QTest::mousePress(&view, Qt::LeftButton, {}, table.press);
    EXPECT_TRUE(view.isResizingSlice());
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::ClosedHandCursor);
    for (const auto& s : table.steps) {
        if (s.kind == "move") QTest::mouseMove(&view, s.at);
        else QTest::mouseRelease(&view, Qt::LeftButton, {}, s.at);
    }
    EXPECT_FALSE(view.isResizingSlice());
    ASSERT_EQ(source.log.size(), static_cast<qsizetype>(table.steps.size() + 2));
    EXPECT_EQ(source.log.front(), "willResizeSlice 1");
    for (size_t i = 0; i < table.steps.size(); i++) {
        const QStringList w = source.log[static_cast<qsizetype>(i + 1)].split(' ');
        ASSERT_EQ(w.size(), 4) << i;
        EXPECT_EQ(w[0], "sizeOfSliceWithThumbPosition");
        EXPECT_NEAR(w[2].toDouble(), table.steps[i].thumb, 2e-6) << "step " << i;
        EXPECT_NEAR(w[3].toDouble(), table.steps[i].snapped, 2e-6) << "step " << i;
    }
    // The thumb value, not the snapped size, ends the drag.
    const QStringList last = source.log.back().split(' ');
    EXPECT_EQ(last[0], "didResizeSlice");
    EXPECT_NEAR(last[2].toDouble(), table.steps.back().thumb, 2e-6);
    EXPECT_NEAR(view.slice(1)->size(), table.steps.back().snapped, 2e-6);
    EXPECT_NEAR(view.slice(2)->position(), 0.34 + table.steps.back().snapped, 2e-6);
}

// A drag move paints only what it changed: what the screen then holds must
// be what painting the whole view gives, move after move and at the end.
TEST_F(PieInteraction, ADragPaintsAllItChanges) {
    source.slices = galleryPie();
    const char* names[] = {"Macintosh HD", "Windows", "Data", "Swap"};
    for (size_t i = 0; i < source.slices.size(); i++) source.slices[i].label = names[i];
    source.snaps = true;
    source.liveLabels = true;
    view.setEmptyLabel(AttributedText("Free"));
    view.setShouldDrawFocusRing(true);
    view.setGeometry(0, 0, 400, 400);
    show();
    view.setFocus();
    view.setSelectedSlice(1);
    view.finishAnimationsNow();
    QApplication::processEvents();
    auto screenMatchesAWholePaint = [&](const char* when, int step) {
        QApplication::processEvents();  // the paint the last change asked for
        // The window's backing store as the paints left it.
        const auto* store = dynamic_cast<const QImage*>(view.backingStore()->paintDevice());
        ASSERT_TRUE(store);
        const QImage screen = store->convertToFormat(QImage::Format_RGB32);
        const QImage whole = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(screen.size(), whole.size());
        int differing = 0;
        for (int y = 0; y < whole.height(); y++)
            for (int x = 0; x < whole.width(); x++) differing += screen.pixel(x, y) != whole.pixel(x, y);
        EXPECT_EQ(differing, 0) << when << " " << step;
    };
    const DragTable table = readDragTable();
    QTest::mousePress(&view, Qt::LeftButton, {}, table.press);
    int step = 0;
    for (const auto& s : table.steps) {
        if (s.kind != "move") break;
        QTest::mouseMove(&view, s.at);
        screenMatchesAWholePaint("after move", step++);
    }
    QTest::mouseRelease(&view, Qt::LeftButton, {}, table.steps.back().at);
    screenMatchesAWholePaint("after the release", step);
}

TEST_F(PieInteraction, ClicksSelectDeselectAndHonourTheVeto) {
    source.slices = {{0.2f}, {0.2f}, {0.2f}};
    source.refused = {2};
    show();
    QTest::mouseClick(&view, Qt::LeftButton, {}, at(0.1, 0.5));
    EXPECT_EQ(view.selectedSlice(), 0);
    // Pressed on 0, released on 1: the slice under the release is selected.
    QTest::mousePress(&view, Qt::LeftButton, {}, at(0.1, 0.5));
    EXPECT_EQ(view.selectingSlice(), 0);
    QTest::mouseMove(&view, at(0.3, 0.5));
    EXPECT_EQ(view.selectingSlice(), 1);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, at(0.3, 0.5));
    EXPECT_EQ(view.selectedSlice(), 1);
    EXPECT_EQ(view.selectingSlice(), -1);
    // The refused slice is empty space: a click deselects, hover never sees it.
    QTest::mouseClick(&view, Qt::LeftButton, {}, at(0.5, 0.5));
    EXPECT_EQ(view.selectedSlice(), -1);
    view.mouseOverPoint(at(0.5, 0.5));
    EXPECT_EQ(view.hoverSlice(), -1);
    view.mouseOverPoint(at(0.1, 0.5));
    EXPECT_EQ(view.hoverSlice(), 0);
    QTest::mouseClick(&view, Qt::LeftButton, {}, at(0.3, 0.5));
    QTest::mouseClick(&view, Qt::LeftButton, {}, at(0.8, 0.5));  // the empty slice
    EXPECT_EQ(view.selectedSlice(), -1);
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(5, 5));  // outside the pie
    EXPECT_EQ(view.selectedSlice(), -1);
}

TEST_F(PieInteraction, SelectingTheSelectedSliceNotifiesNothing) {
    source.slices = {{0.2f}, {0.2f}};
    QSignalSpy changing(&view, &HVFancyPieView::selectionIsChanging), changed(&view, &HVFancyPieView::selectionDidChange);
    view.setSelectedSlice(1);
    source.log.clear();
    view.setSelectedSlice(1);
    EXPECT_TRUE(source.log.isEmpty());
    EXPECT_EQ(changing.count(), 1);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(PieInteraction, PressOnTheHandleWhileFadingOutOrMovingIsNoDrag) {
    source.slices = {{0.25f}, {0.25f}};
    show();
    view.setSelectedSlice(0);
    view.finishAnimationsNow();
    const QPoint handle = view.sliderHandleBoundingPath().boundingRect().center().toPoint();
    // Moving: slice 1, then back; the handle is the old one's place.
    view.setSelectedSlice(1);
    ASSERT_TRUE(view.sliderIsMoving());
    QTest::mousePress(&view, Qt::LeftButton, {}, view.sliderHandleBoundingPath().boundingRect().center().toPoint());
    EXPECT_FALSE(view.isResizingSlice());
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(2, 2));
    view.finishAnimationsNow();
    view.setSelectedSlice(0);
    view.finishAnimationsNow();
    source.slices[0].canResize = false;
    view.reloadData();
    view.ensureDataValid();
    ASSERT_TRUE(view.sliderIsFadingOut());
    QTest::mousePress(&view, Qt::LeftButton, {}, handle);
    EXPECT_FALSE(view.isResizingSlice());
    QTest::mouseRelease(&view, Qt::LeftButton, {}, handle);
    EXPECT_TRUE(source.log.filter("willResizeSlice").isEmpty());
}

TEST_F(PieInteraction, OpenHandOverTheHandleAndADragEndedByHiding) {
    source.slices = {{0.25f}, {0.25f}};
    show();
    view.setSelectedSlice(0);
    view.finishAnimationsNow();
    const QPoint handle = view.sliderHandleBoundingPath().boundingRect().center().toPoint();
    view.mouseOverPoint(handle);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::OpenHandCursor);
    view.mouseOverPoint(at(0.1, 0.3));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    view.mouseOverPoint(handle);
    QTest::mousePress(&view, Qt::LeftButton, {}, handle);
    QTest::mouseMove(&view, at(0.3, 1.07));
    source.log.clear();
    view.hide();  // the events stop: the drag ends where the mouse was
    EXPECT_FALSE(view.isResizingSlice());
    ASSERT_EQ(source.log.size(), 1);
    EXPECT_TRUE(source.log[0].startsWith("didResizeSlice 0 0.3")) << source.log[0].toStdString();
}

TEST_F(PieInteraction, KeyboardSelection) {
    struct Case {
        int selected, key, expected;
    };
    source.slices = {{0.2f}, {0.2f}, {0.2f}};
    show();
    for (const Case& c : {Case{-1, Qt::Key_Down, 0}, Case{0, Qt::Key_Down, 1}, Case{2, Qt::Key_Down, 0},
                          Case{2, Qt::Key_PageDown, 0}, Case{-1, Qt::Key_Up, 2}, Case{0, Qt::Key_Up, 2},
                          Case{2, Qt::Key_PageUp, 1}, Case{1, Qt::Key_Home, 0}, Case{1, Qt::Key_End, 2},
                          Case{1, Qt::Key_Escape, -1}}) {
        view.setSelectedSlice(c.selected);
        QTest::keyClick(&view, static_cast<Qt::Key>(c.key));
        EXPECT_EQ(view.selectedSlice(), c.expected) << "from " << c.selected << " key " << c.key;
    }
    EXPECT_EQ(beeps, 0);
    QTest::keyClick(&view, Qt::Key_Escape);  // nothing selected
    EXPECT_EQ(beeps, 1);
    source.slices.clear();
    view.reloadData();
    for (Qt::Key k : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Home, Qt::Key_End}) QTest::keyClick(&view, k);
    EXPECT_EQ(beeps, 5);
}

TEST_F(PieInteraction, ArrowKeysResizeByATenthOfTheRange) {
    source.slices = {{0.25f, Qt::red, 0.05f, 0.45f}, {0.1f}};
    show();
    view.setSelectedSlice(0);
    for (float want : {0.29f, 0.33f, 0.37f, 0.41f, 0.45f}) {
        QTest::keyClick(&view, Qt::Key_Left);
        EXPECT_NEAR(view.slice(0)->size(), want, 1e-6);
    }
    EXPECT_EQ(view.slice(0)->size(), 0.45f);  // exactly the maximum
    EXPECT_EQ(beeps, 0);
    QTest::keyClick(&view, Qt::Key_Left);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(source.log.filter("didResizeSlice").size(), 5);
    EXPECT_EQ(source.log.filter("didResizeSlice").last(), "didResizeSlice 0 0.450000");
    for (int i = 0; i < 10; i++) QTest::keyClick(&view, Qt::Key_Right);
    EXPECT_EQ(view.slice(0)->size(), 0.05f);
    EXPECT_EQ(beeps, 1);
    QTest::keyClick(&view, Qt::Key_Right);
    EXPECT_EQ(beeps, 2);
    // Refused, nothing selected: beeps. A data source without the operation allows it.
    source.slices[0].canResize = false;
    QTest::keyClick(&view, Qt::Key_Left);
    EXPECT_EQ(beeps, 3);
    source.answersResize = false;
    QTest::keyClick(&view, Qt::Key_Left);
    EXPECT_EQ(beeps, 3);
    view.deselectAll();
    QTest::keyClick(&view, Qt::Key_Right);
    EXPECT_EQ(beeps, 4);
}

TEST_F(PieInteraction, DeleteAsksTheDataSource) {
    source.slices = {{0.2f}, {0.3f, Qt::red, 0, 1, true, true}, {0.1f}};
    show();
    struct Case {
        int selected;
        bool answers;
        int beepsAfter;
    };
    // Nothing selected, not deletable, no operation: beeps.
    for (const Case& c : {Case{-1, true, 1}, Case{0, true, 2}, Case{1, false, 3}}) {
        source.answersDelete = c.answers;
        view.setSelectedSlice(c.selected);
        QTest::keyClick(&view, Qt::Key_Backspace);
        EXPECT_EQ(beeps, c.beepsAfter);
    }
    source.answersDelete = true;
    view.setSelectedSlice(1);
    source.log.clear();
    QTest::keyClick(&view, Qt::Key_Delete);
    EXPECT_EQ(beeps, 3);
    EXPECT_EQ(view.selectedSlice(), -1);
    EXPECT_EQ(source.log.last(), "didDeleteSlice 1");
    ASSERT_EQ(view.sliceCount(), 2);
    EXPECT_FLOAT_EQ(view.slice(1)->position(), 0.2f);  // the old slice 2 moved up
    EXPECT_EQ(view.slice(1)->sliceIndex(), 1);
    EXPECT_FLOAT_EQ(view.maxPos(), 0.3f);
}

// ---- animations ----

TEST_F(PieInteraction, FadeTable) {
    source.slices = {{0.25f}, {0.25f, Qt::red, 0, 1, false}};
    view.setSelectedSlice(0);
    EXPECT_TRUE(view.isFading());
    struct Step {
        double dt;
        float opacity;
    };
    for (const Step& s : {Step{0.1, 0.2f}, Step{0.15, 0.5f}, Step{0.2, 0.9f}, Step{0.1, 1.0f}}) {
        clock.advance(s.dt);
        view.fadeTick();
        EXPECT_NEAR(view.sliderOpacity(), s.opacity, 1e-6);
    }
    EXPECT_FALSE(view.isFading());
    // A slice that cannot be resized fades the slider out, from where it is.
    view.setSelectedSlice(1);
    EXPECT_TRUE(view.sliderIsFadingOut());
    clock.advance(0.3);
    view.fadeTick();
    EXPECT_NEAR(view.sliderOpacity(), 0.4f, 1e-6);
    // Reversed half-way: on from 0.4.
    view.setSelectedSlice(0);
    EXPECT_FALSE(view.sliderIsFadingOut());
    clock.advance(0.1);
    view.fadeTick();
    EXPECT_NEAR(view.sliderOpacity(), 0.6f, 1e-6);
    view.setSelectedSlice(-1);
    clock.advance(0.5);
    view.fadeTick();
    EXPECT_EQ(view.sliderOpacity(), 0);
    EXPECT_FALSE(view.sliderIsFadingOut());
    EXPECT_FALSE(view.isFading());
}

TEST_F(PieInteraction, MoveIsLinearOverHalfASecondColourIncluded) {
    source.slices = {{0.2f, QColor(255, 0, 0), 0.1f, 0.4f}, {0.3f, QColor(0, 0, 255), 0.2f, 0.6f}};
    view.setSelectedSlice(0);
    view.finishAnimationsNow();
    EXPECT_EQ(view.sliderOpacity(), 1);
    // Hidden, the slider jumps; shown, it moves.
    view.setSelectedSlice(1);
    ASSERT_TRUE(view.sliderIsMoving());
    struct Step {
        double dt, t;
    };
    for (const Step& s : {Step{0.1, 0.2}, Step{0.15, 0.5}, Step{0.2, 0.9}}) {
        clock.advance(s.dt);
        view.moveTick();
        EXPECT_NEAR(view.sliderTrackStart(), s.t * 0.2, 1e-6);
        EXPECT_NEAR(view.sliderTrackEnd(), 0.2 + s.t * 0.3, 1e-6);
        EXPECT_NEAR(view.sliderMin(), 0.1 + s.t * 0.1, 1e-6);
        EXPECT_NEAR(view.sliderMax(), 0.4 + s.t * 0.2, 1e-6);
        EXPECT_NEAR(view.sliderBaseColor().redF(), 1 - s.t, 1e-3);
        EXPECT_NEAR(view.sliderBaseColor().blueF(), s.t, 1e-3);
    }
    clock.advance(0.1);
    view.moveTick();
    EXPECT_FALSE(view.sliderIsMoving());
    EXPECT_FLOAT_EQ(view.sliderTrackEnd(), 0.5f);
    // Ended at once: the destination values.
    view.setSelectedSlice(0);
    clock.advance(0.1);
    view.moveTick();
    view.finishAnimationsNow();
    EXPECT_FALSE(view.sliderIsMoving());
    EXPECT_FLOAT_EQ(view.sliderTrackStart(), 0);
    EXPECT_FLOAT_EQ(view.sliderTrackEnd(), 0.2f);
    EXPECT_EQ(view.sliderBaseColor(), QColor(255, 0, 0));
    view.setSelectedSlice(-1);
    view.finishAnimationsNow();
    EXPECT_EQ(view.sliderOpacity(), 0);
}

TEST_F(PieInteraction, SliderIsDrawnInOneLayerAtItsOpacity) {
    source.slices = {{0.25f, Qt::red, 0.1f, 0.5f}};
    show();
    view.setSelectedSlice(0);
    view.finishAnimationsNow();
    const QPointF groove = at(0.3, (view.radius() + 12) / view.radius());  // between end and start + max
    const QPointF fill = at(0.05, (view.radius() + 12) / view.radius());   // the minimum part
    const QImage shown = kittest::grabImage(view);
    view.setSelectedSlice(-1);
    view.finishAnimationsNow();
    const QImage hidden = kittest::grabImage(view);
    EXPECT_LT(kittest::pixelAt(shown, groove).lightness() + 40, kittest::pixelAt(hidden, groove).lightness());
    EXPECT_LT(kittest::pixelAt(shown, fill).lightness() + 40, kittest::pixelAt(hidden, fill).lightness());
}

// ---- accessibility ----

TEST_F(PieInteraction, AccessibilityListOfSlidersWithValuesAndActions) {
    QAccessible::setActive(true);
    source.slices = {{0.25f, Qt::red, 0.1f, 0.5f, true, false, "Macintosh HD"}, {0.125f, Qt::blue, 0, 1, true, false, "Data"}};
    show();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(list->text(QAccessible::Description), "pie chart");
    ASSERT_EQ(list->childCount(), 2);
    QAccessibleInterface* first = list->child(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->role(), QAccessible::Slider);
    EXPECT_EQ(first->parent(), list);
    EXPECT_EQ(list->indexOfChild(list->child(1)), 1);
    EXPECT_EQ(first->text(QAccessible::Name), "Macintosh HD");
    EXPECT_EQ(first->text(QAccessible::Value), "25.0%");
    EXPECT_EQ(list->child(1)->text(QAccessible::Value), "12.5%");
    EXPECT_EQ(first->text(QAccessible::Description), "pie slice");
    EXPECT_EQ(first->text(QAccessible::Help), "25.0% Macintosh HD");
    QAccessibleValueInterface* value = first->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_NEAR(value->currentValue().toDouble(), 25, 1e-4);
    EXPECT_NEAR(value->minimumValue().toDouble(), 10, 1e-4);
    EXPECT_NEAR(value->maximumValue().toDouble(), 50, 1e-4);
    // The slice's area, on screen; hit testing finds it.
    const QRect r = first->rect();
    EXPECT_EQ(r, QRect(view.mapToGlobal(view.boundsForSlice(0).toAlignedRect().topLeft()),
                       view.boundsForSlice(0).toAlignedRect().size()));
    const QPoint inside = view.mapToGlobal(at(0.125, 0.5));
    EXPECT_EQ(list->childAt(inside.x(), inside.y()), first);

    // Setting the value resizes the slice through the data source, within its limits.
    value->setCurrentValue(40.0);
    EXPECT_FLOAT_EQ(view.slice(0)->size(), 0.4f);
    EXPECT_EQ(source.log.last(), "didResizeSlice 0 0.400000");
    first->setText(QAccessible::Value, "80%");
    EXPECT_FLOAT_EQ(view.slice(0)->size(), 0.5f);
    const qsizetype calls = source.log.size();
    first->setText(QAccessible::Value, "lots");
    EXPECT_FLOAT_EQ(view.slice(0)->size(), 0.5f);
    EXPECT_EQ(source.log.size(), calls);

    // Press selects; increase and decrease act on the selected slice; cancel deselects.
    QAccessibleActionInterface* actions = list->child(1)->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames(), QStringList({QAccessibleActionInterface::pressAction(),
                                                   QAccessibleActionInterface::increaseAction(),
                                                   QAccessibleActionInterface::decreaseAction()}));
    EXPECT_EQ(actions->localizedActionDescription(QAccessibleActionInterface::increaseAction()),
              "increase size of slice");
    EXPECT_EQ(actions->localizedActionDescription("cancel"), "deselect pie slice");
    // Focused only while the view has the keyboard: one object has it.
    QLineEdit other;
    ASSERT_TRUE(kittest::showAndWait(other));
    other.setFocus();
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(view.selectedSlice(), 1);
    EXPECT_TRUE(list->child(1)->state().selected);
    EXPECT_FALSE(list->child(1)->state().focused);
    EXPECT_EQ(list->focusChild(), nullptr);
    other.close();
    ASSERT_TRUE(kittest::showAndWait(view));
    view.setFocus();
    EXPECT_TRUE(list->child(1)->state().focused);
    EXPECT_FALSE(list->child(0)->state().focused);
    EXPECT_FALSE(list->state().focused);  // the slice holds it, not the list
    EXPECT_EQ(list->focusChild(), list->child(1));
    first->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_FLOAT_EQ(view.slice(1)->size(), 0.225f);  // the selected slice grew, not slice 0
    EXPECT_FLOAT_EQ(view.slice(0)->size(), 0.5f);
    actions->doAction("cancel");
    EXPECT_EQ(view.selectedSlice(), -1);
    QAccessible::setActive(false);
}

TEST_F(PieInteraction, AccessibilityEventsAndVisibleChildViews) {
    QAccessible::setActive(true);
    static QList<QAccessible::Event> events;
    events.clear();
    HVFancyPieViewAccessible::setEventObserver([](QAccessibleEvent& e) { events << e.type(); });
    source.slices = {{0.25f, Qt::red, 0, 1, true, false, "A"}, {0.25f}};
    show();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_EQ(list->childCount(), 2);
    for (int i = 0; i < 2; i++) ASSERT_NE(list->child(i), nullptr);  // a client has seen the slices
    events.clear();
    view.setSelectedSlice(1);
    EXPECT_TRUE(events.contains(QAccessible::SelectionWithin));
    EXPECT_TRUE(events.contains(QAccessible::Focus));
    events.clear();
    source.slices[0].size = 0.3f;
    source.slices[0].label = "B";
    view.reloadDataForSlice(0);
    EXPECT_TRUE(events.contains(QAccessible::ValueChanged));
    EXPECT_TRUE(events.contains(QAccessible::NameChanged));
    EXPECT_TRUE(events.contains(QAccessible::LocationChanged));
    HVFancyPieViewAccessible::setEventObserver(nullptr);
    // A shown child view takes the keys and the accessibility children.
    auto* bezel = new QWidget(&view);
    bezel->setGeometry(100, 100, 50, 50);
    bezel->show();
    EXPECT_TRUE(view.areSubviewsVisible());
    EXPECT_EQ(list->childCount(), 1);
    view.setSelectedSlice(0);
    QTest::keyClick(&view, Qt::Key_Down);
    EXPECT_EQ(view.selectedSlice(), 0);
    bezel->hide();
    EXPECT_EQ(list->childCount(), 2);
    QAccessible::setActive(false);
}

}  // namespace
