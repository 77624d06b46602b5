// The main window's split views: the rules as tables, then the same rules
// seen in the real views when their windows resize and their dividers move.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <vector>

#include "gui/app/QVMainSplitView.h"
#include "gui/app/QVMainSplitViewController.h"
#include "gui/app/QVPartSplitView.h"
#include "gui/app/QVPartSplitViewController.h"

namespace {

struct Frame {
    double a, b;  // side by side: x and width; stacked: y and height
};

struct MainCase {
    const char* name;
    std::vector<Frame> before;  // height 300
    double width, height;
    std::vector<Frame> after;
};

struct PartCase {
    const char* name;
    std::vector<Frame> before;  // width 400, divider 9
    double height;
    std::vector<Frame> after;
};

}  // namespace

class MainSplitRules : public ::testing::TestWithParam<MainCase> {};

TEST_P(MainSplitRules, Resize) {
    const MainCase& c = GetParam();
    std::vector<QRectF> frames;
    for (const Frame& f : c.before) frames.emplace_back(f.a, 0, f.b, 300);
    const auto out = QVMainSplitViewController::resizeSubviews(frames, QSizeF(c.width, c.height));
    ASSERT_EQ(out.size(), c.after.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].x(), c.after[i].a) << "pane " << i;
        EXPECT_EQ(out[i].width(), c.after[i].b) << "pane " << i;
        EXPECT_EQ(out[i].y(), 0) << "pane " << i;
        EXPECT_EQ(out[i].height(), c.height) << "pane " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MainSplitRules,
    ::testing::Values(
        // Wider: the last pane takes the new width, the first keeps its own.
        MainCase{"Wider", {{0, 200}, {201, 599}}, 1000, 400, {{0, 200}, {201, 799}}},
        // Narrower with room left: only the last pane narrows.
        MainCase{"NarrowerWithRoom", {{0, 200}, {201, 599}}, 700, 300, {{0, 200}, {201, 499}}},
        // Exactly 423 left for the last pane: nothing moves over.
        MainCase{"DownToTheLimit", {{0, 200}, {201, 599}}, 624, 300, {{0, 200}, {201, 423}}},
        // Below it: the last pane stays 423 wide at the right edge, the
        // first gives up the missing width.
        MainCase{"BelowTheLimit", {{0, 200}, {201, 599}}, 600, 300, {{0, 176}, {177, 423}}}),
    [](const ::testing::TestParamInfo<MainCase>& i) { return std::string(i.param.name); });

TEST(MainSplitRules, DividerLimits) {
    EXPECT_EQ(QVMainSplitViewController::minimumCoordinate(), 180);
    EXPECT_EQ(QVMainSplitViewController::maximumCoordinate(1000), 577);
}

class PartSplitRules : public ::testing::TestWithParam<PartCase> {};

TEST_P(PartSplitRules, Resize) {
    const PartCase& c = GetParam();
    std::vector<QRectF> frames;
    for (const Frame& f : c.before) frames.emplace_back(0, f.a, 400, f.b);
    const auto out = QVPartSplitViewController::resizeSubviews(frames, QSizeF(500, c.height), 9);
    ASSERT_EQ(out.size(), c.after.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].y(), c.after[i].a) << "pane " << i;
        EXPECT_EQ(out[i].height(), c.after[i].b) << "pane " << i;
        EXPECT_EQ(out[i].width(), 500) << "pane " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PartSplitRules,
    ::testing::Values(
        // Taller: all of it to the top pane; the others follow it down.
        PartCase{"Taller", {{0, 200}, {209, 191}}, 500, {{0, 300}, {309, 191}}},
        PartCase{"ShorterWithRoom", {{0, 200}, {209, 191}}, 350, {{0, 150}, {159, 191}}},
        // The top pane stops at 100 and the other gives up the rest.
        PartCase{"ShorterThanTheTopCanGive", {{0, 200}, {209, 191}}, 250, {{0, 100}, {109, 141}}},
        // Three panes share the shortfall equally.
        PartCase{"ThreePanesShareTheShortfall", {{0, 150}, {159, 100}, {268, 100}}, 288, {{0, 100}, {109, 85}, {203, 85}}}),
    [](const ::testing::TestParamInfo<PartCase>& i) { return std::string(i.param.name); });

TEST(PartSplitRules, DividerLimits) {
    EXPECT_EQ(QVPartSplitViewController::minimumCoordinate(), 100);
    EXPECT_EQ(QVPartSplitViewController::maximumCoordinate(600), 500);
}

// The real views follow the rules: the main window narrowed until the right
// pane would go below 423 shrinks the left pane; the stacked view gives
// every change of height to its top pane down to 100.
TEST(SplitViews, FollowTheRulesWhenResizedAndDragged) {
    QVMainSplitView side;
    side.addWidget(new QLabel("disks"));
    side.addWidget(new QLabel("partitions"));
    side.applyLimits();
    side.resize(1000, 400);
    side.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&side));
    side.setSizes({400, 1000 - 400 - side.handleWidth()});
    ASSERT_EQ(side.sizes()[0], 400);
    side.resize(700, 400);
    QCoreApplication::processEvents();
    EXPECT_EQ(side.sizes()[1], 423);
    EXPECT_EQ(side.sizes()[0], 700 - 423 - side.handleWidth());
    // Dragging the divider stays within 180 from the left and 423 from the right.
    side.dragDividerTo(20);
    EXPECT_EQ(side.sizes()[0], 180);
    side.dragDividerTo(650);
    EXPECT_EQ(side.sizes()[1], 423);

    QVPartSplitView stacked;
    stacked.addWidget(new QLabel("pie"));
    stacked.addWidget(new QLabel("table"));
    stacked.applyLimits();
    stacked.resize(400, 500);
    stacked.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&stacked));
    const int h = stacked.handleWidth();
    stacked.setSizes({300, 500 - 300 - h});
    const int bottom = stacked.sizes()[1];
    stacked.resize(400, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(stacked.sizes()[0], 400);
    EXPECT_EQ(stacked.sizes()[1], bottom);
    stacked.resize(400, 250);
    QCoreApplication::processEvents();
    EXPECT_EQ(stacked.sizes()[0], 100);
    EXPECT_EQ(stacked.sizes()[1], 250 - 100 - h);
}
