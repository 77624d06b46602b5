// Split views: the thumb drag through the status bar within the delegate's
// limits, saved sizes restored without drift, and the title strip.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "KitTestSupport.h"
#include "base/HVException.h"
#include "gui/kit/HVSmoothSplitView.h"
#include "gui/kit/HVSplitTitle.h"
#include "gui/kit/HVStatusBar.h"
#include "gui/kit/HVThinSplitView.h"

namespace {

struct Limits : HVSplitViewDelegate {
    std::optional<qreal> min, max, snap;
    std::optional<qreal> constrainMinCoordinate(HVThinSplitView*, qreal, int) override { return min; }
    std::optional<qreal> constrainMaxCoordinate(HVThinSplitView*, qreal, int) override { return max; }
    std::optional<qreal> constrainSplitPosition(HVThinSplitView*, qreal p, int) override {
        if (!snap) return std::nullopt;
        return std::round(p / *snap) * *snap;
    }
};

void send(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

class ThumbDrag : public ::testing::Test {
protected:
    void SetUp() override {
        split = new HVThinSplitView(&window);
        first = new QWidget(split);
        auto* column = new QVBoxLayout(first);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(new QLabel("first pane", first), 1);
        bar = new HVStatusBar(first);
        column->addWidget(bar);
        split->addWidget(first);
        split->addWidget(new QWidget(split));
        bar->setSplitView(split);
        split->setDelegate(&limits);
        window.resize(500, 300);
        split->setGeometry(window.rect());
        ASSERT_TRUE(kittest::showAndWait(window));
        split->setSizes({200, 299});
        QApplication::processEvents();
    }
    // Presses on the thumb's centre, moves by dx and releases.
    void drag(int dx) {
        const QPoint start = bar->rectForSplitViewThumb().center().toPoint();
        send(bar, QEvent::MouseButtonPress, start, Qt::LeftButton);
        send(bar, QEvent::MouseMove, start + QPoint(dx / 2, 0), Qt::LeftButton);
        send(bar, QEvent::MouseMove, start + QPoint(dx, 0), Qt::LeftButton);
        send(bar, QEvent::MouseButtonRelease, start + QPoint(dx, 0), Qt::NoButton);
        QApplication::processEvents();
    }
    QWidget window;
    HVThinSplitView* split;
    QWidget* first;
    HVStatusBar* bar;
    Limits limits;
};

TEST_F(ThumbDrag, TheDividerFollowsWithinTheLimits) {
    EXPECT_EQ(split->dividerThickness(), 1);
    struct Row {
        std::optional<qreal> min, max, snap;
        int dx;
        int expected;
    };
    const Row rows[] = {
        // The thumb's right edge lies one past the bar, over the divider:
        // a press there keeps the divider at the pointer's offset.
        {{}, {}, {}, 60, 261},     // the thumb stays under the pointer
        {{}, {}, {}, -120, 81},
        {100, {}, {}, -150, 100},  // raised to the minimum
        {{}, 320, {}, 200, 320},   // lowered to the maximum
        {{}, {}, 25, 37, 250},     // the delegate's position wins
        {{}, {}, {}, 900, 499},    // never past the width less the divider
        {300, 250, {}, 0, 250},    // minimum above maximum: the maximum holds
    };
    for (const Row& r : rows) {
        split->setSizes({200, 299});
        QApplication::processEvents();
        limits.min = r.min;
        limits.max = r.max;
        limits.snap = r.snap;
        drag(r.dx);
        EXPECT_EQ(split->sizes()[0], r.expected) << r.dx;
        EXPECT_GE(split->sizes()[1], 0);
        EXPECT_FALSE(split->isDraggingThumb());
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);  // the cursor stack is balanced
    }
}

TEST_F(ThumbDrag, AClickBesideTheThumbIsNoDrag) {
    send(bar, QEvent::MouseButtonPress, QPoint(20, 10), Qt::LeftButton);
    EXPECT_FALSE(split->isDraggingThumb());
    send(bar, QEvent::MouseButtonRelease, QPoint(20, 10), Qt::NoButton);
    EXPECT_EQ(split->sizes()[0], 200);
    HVThinSplitView bad;
    for (int i = 0; i < 3; i++) bad.addWidget(new QWidget);
    try {
        bad.checkPanes();
        FAIL() << "three panes accepted";
    } catch (const HVException& e) {
        EXPECT_STREQ(e.what(), "Must have exactly two subviews in a HVThinSplitView.");
    }
    EXPECT_NO_THROW(split->checkPanes());
}

TEST(SmoothSplitView, SavedSizesRestoreWithoutDrift) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath("prefs.ini"), QSettings::IniFormat);
    QList<int> sizes;
    for (int restart = 0; restart < 4; restart++) {
        QWidget window;
        auto* split = new HVSmoothSplitView(Qt::Vertical, &window);
        split->setSettings(&settings);
        split->setSaveName("partitionSplitView");
        for (int i = 0; i < 3; i++) split->addWidget(new QLabel(QString("pane %1").arg(i)));
        window.resize(300, 400);
        split->setGeometry(window.rect());
        ASSERT_TRUE(kittest::showAndWait(window));
        if (restart == 0) {
            split->setSizes({90, 170, 122});
            split->saveSizesToDefaults();
            sizes = split->sizes();
        } else {
            split->restoreSizesFromDefaults();
            EXPECT_EQ(split->sizes(), sizes) << "restart " << restart;
        }
        settings.sync();
    }
    const QVariantList saved = settings.value("partitionSplitView").toList();
    ASSERT_EQ(saved.size(), 3);
    EXPECT_EQ(saved[0].toInt(), sizes[0]);
    QFile file(dir.filePath("prefs.ini"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("partitionSplitView"));
}

TEST(SmoothSplitView, NoNameNoArrayFewerEntries) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath("prefs.ini"), QSettings::IniFormat);
    QWidget window;
    auto* split = new HVSmoothSplitView(Qt::Horizontal, &window);
    split->setSettings(&settings);
    for (int i = 0; i < 3; i++) split->addWidget(new QLabel("pane"));
    window.resize(400, 100);
    split->setGeometry(window.rect());
    ASSERT_TRUE(kittest::showAndWait(window));
    split->setSizes({100, 100, 182});
    split->saveSizesToDefaults();  // no save name: nothing written
    EXPECT_TRUE(settings.allKeys().isEmpty());
    split->setSaveName("panes");
    const QList<int> before = split->sizes();
    split->restoreSizesFromDefaults();  // nothing saved: unchanged
    EXPECT_EQ(split->sizes(), before);
    settings.setValue("panes", QVariantList{150.0});
    split->restoreSizesFromDefaults();
    EXPECT_EQ(split->sizes()[0], 150);  // only the first pane changes
    EXPECT_EQ(split->sizes()[1], 100);
    EXPECT_EQ(split->sizes()[2], 132);  // the last pane takes up the difference
    // Moving a divider saves.
    split->setSizes({120, 130, 132});
    split->saveSizesToDefaults();
    EXPECT_EQ(settings.value("panes").toList().size(), 3);
}

TEST(SplitTitle, StripAndPlainText) {
    HVSplitTitle title("<b>Disk</b>");
    title.resize(200, 22);
    const QImage img = title.grab().toImage();
    const qreal s = img.devicePixelRatio();
    const int x = img.width() - 2;
    EXPECT_EQ(img.pixelColor(x, img.height() - 1).red(), 191);  // the border line
    EXPECT_GT(img.pixelColor(x, 0).red(), img.pixelColor(x, int(0.8 * 22 * s)).red());  // light at the top
    EXPECT_NEAR(img.pixelColor(x, int(0.8 * 22 * s)).red(), 230, 2);
    EXPECT_EQ(title.textFormat(), Qt::PlainText);
}

}  // namespace
