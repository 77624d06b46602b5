// The status bar: its tiling table at ratio 1 and 2, overflow dots, the
// border and separators on device pixels, the thumb and its accessibility.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>

#include "KitTestSupport.h"
#include "gui/kit/HVStatusBar.h"
#include "gui/kit/HVThinSplitView.h"
#include "gui/kit/StatusBarTiling.h"

namespace {

struct TileCase {
    const char* what;
    qreal barWidth;
    QList<StatusBarItemGeometry> items;
    bool thumb;
    // Expected per item: x, width, in the bar.
    QList<std::tuple<qreal, qreal, bool>> placed;
    bool notAllFit;
};

StatusBarItemGeometry item(qreal w, qreal h = 40, bool sizable = false, bool hidden = false) {
    return {QRectF(0, 3, w, h), hidden, sizable};
}

TEST(StatusBarTiling, Table) {
    for (qreal s : {1.0, 2.0}) {
        const qreal p = 1 / s;
        const qreal h = 20 - p;  // the tileable height below the border line
        const TileCase cases[] = {
            {"all fit", 400, {item(100), item(80), item(60)}, false,
             {{0, 100, true}, {100 + p, 80, true}, {180 + 2 * p, 60, true}}, false},
            {"fits in the first pass, out in the second", 200, {item(100), item(80), item(60)}, false,
             {{0, 100, true}, {100 + p, 80, false}, {0, 60, false}}, true},
            {"wide enough again", 235, {item(100), item(80), item(60)}, false,
             {{0, 100, true}, {100 + p, 80, true}, {180 + 2 * p, 60, false}}, true},
            {"sizable takes the rest, later items never show", 400, {item(100), item(50, 40, true), item(60)}, false,
             {{0, 100, true}, {100 + p, 300 - p, true}, {0, 60, false}}, false},
            {"sizable without room", 15, {item(50, 40, true)}, true, {{0, 10, false}}, true},
            {"client-hidden takes no room", 400, {item(100), item(70, 40, false, true), item(60)}, false,
             {{0, 100, true}, {100 + p, 60, true}}, false},
            {"the thumb's square is kept free", 200, {item(100), item(90)}, true,
             {{0, 100, true}, {100 + p, 90, false}}, true},
        };
        for (const TileCase& c : cases) {
            const QRectF bounds(0, 0, c.barWidth, 20);
            const QRectF T = StatusBarTiling::tileableRect(bounds, c.thumb, {}, s);
            EXPECT_EQ(T, QRectF(0, p, std::max<qreal>(0, c.barWidth - (c.thumb ? 20 : 0)), h));
            const StatusBarTiling t = StatusBarTiling::tile(c.items, T, s);
            EXPECT_EQ(t.notAllFit, c.notAllFit) << c.what << " s=" << s;
            // The client-hidden item is skipped: compare the others in order.
            int k = 0;
            for (int i = 0; i < c.items.size(); i++) {
                if (c.items[i].hiddenByClient) {
                    EXPECT_EQ(t.items[i].frame, c.items[i].frame) << c.what;  // untouched
                    continue;
                }
                const auto [x, w, in] = c.placed[k++];
                EXPECT_EQ(t.items[i].inBar, in) << c.what << " item " << i << " s=" << s;
                if (!in && i > 1) continue;  // out after the overflow: frame not placed
                EXPECT_NEAR(t.items[i].frame.x(), x, 1e-9) << c.what << " item " << i << " s=" << s;
                EXPECT_NEAR(t.items[i].frame.width(), w, 1e-9) << c.what << " item " << i << " s=" << s;
                EXPECT_NEAR(t.items[i].frame.height(), h, 1e-9) << c.what;
                EXPECT_NEAR(t.items[i].frame.y(), p, 1e-9) << c.what;
            }
        }
    }
}

TEST(StatusBarTiling, ShortItemsKeepTheirYWithEqualMargins) {
    for (qreal s : {1.0, 2.0}) {
        const qreal p = 1 / s;
        const QRectF T = StatusBarTiling::tileableRect(QRectF(0, 0, 300, 20), false, {}, s);
        const StatusBarTiling t = StatusBarTiling::tile({item(50, 12), item(40)}, T, s);
        const qreal d = std::round((20 - p - 12) / 2 * s) / s;  // to whole device pixels
        EXPECT_NEAR(t.items[0].frame.x(), d, 1e-9) << s;
        EXPECT_NEAR(t.items[0].frame.y(), 3, 1e-9) << s;
        EXPECT_NEAR(t.items[0].frame.height(), 12, 1e-9) << s;
        EXPECT_NEAR(t.items[1].frame.x(), d + 50 + d + p, 1e-9) << s;
    }
    // A grow box over the bar's right end takes its width, at least the bar's height.
    EXPECT_EQ(StatusBarTiling::tileableRect(QRectF(0, 0, 300, 20), false, QRectF(285, 5, 15, 15), 1).width(), 280);
    EXPECT_EQ(StatusBarTiling::tileableRect(QRectF(0, 0, 300, 20), false, QRectF(260, 5, 40, 15), 1).width(), 260);
    EXPECT_EQ(StatusBarTiling::thumbRect(QRectF(0, 0, 300, 20)), QRectF(281, 0, 20, 20));
}

class StatusBarWidget : public ::testing::Test {
protected:
    void SetUp() override {
        bar = new HVStatusBar(&window);
        for (int w : {100, 80, 60}) {
            auto* l = new QLabel(QString("item %1").arg(w), bar);
            l->setFixedWidth(w);
            l->resize(w, HVStatusBar::kHeight);
            l->move(items.size() * 200, 0);
            items.append(l);
        }
        bar->setGeometry(0, 0, 400, HVStatusBar::kHeight);
        window.resize(400, HVStatusBar::kHeight);
        ASSERT_TRUE(kittest::showAndWait(window));
        QApplication::processEvents();
    }
    QWidget window;
    HVStatusBar* bar;
    QList<QLabel*> items;
};

TEST_F(StatusBarWidget, HidesWhatDoesNotFitAndBringsItBack) {
    EXPECT_FALSE(bar->notAllStatusItemsFit());
    for (QLabel* l : items) EXPECT_TRUE(l->isVisible());
    EXPECT_TRUE(bar->overflowDots().isEmpty());
    bar->resize(200, HVStatusBar::kHeight);
    EXPECT_TRUE(bar->notAllStatusItemsFit());
    EXPECT_TRUE(items[0]->isVisible());
    EXPECT_FALSE(items[1]->isVisible());
    EXPECT_TRUE(HVStatusBar::isHiddenForRoom(items[1]));
    EXPECT_TRUE(HVStatusBar::isHiddenForRoom(items[2]));
    ASSERT_EQ(bar->overflowDots().size(), 3);
    // The dots: grey 0.4 after the last shown item.
    const QImage img = kittest::grabImage(*bar);
    // The darkest device pixel about the dot's centre: grey 0.4 smoothed.
    const qreal s = img.devicePixelRatio();
    const QPointF c = bar->overflowDots()[1].center() * s;
    int darkest = 255;
    for (int dx = -1; dx <= 1; dx++)
        for (int dy = -1; dy <= 1; dy++) darkest = std::min(darkest, img.pixelColor(int(c.x()) + dx, int(c.y()) + dy).red());
    EXPECT_LT(darkest, 170);
    EXPECT_GT(bar->overflowDots()[0].left(), items[0]->geometry().right());
    // Wider again: back in their order.
    bar->resize(400, HVStatusBar::kHeight);
    for (QLabel* l : items) EXPECT_TRUE(l->isVisible());
    EXPECT_FALSE(HVStatusBar::isHiddenForRoom(items[1]));
    EXPECT_LT(items[0]->x(), items[1]->x());
    EXPECT_LT(items[1]->x(), items[2]->x());
    // An item the client hid stays hidden and takes no room.
    items[1]->hide();
    bar->tile();
    EXPECT_FALSE(items[1]->isVisible());
    EXPECT_FALSE(HVStatusBar::isHiddenForRoom(items[1]));
    EXPECT_GT(items[2]->x(), items[0]->geometry().right());
    EXPECT_LE(items[2]->x(), items[0]->geometry().right() + 2);
    bar->resize(120, HVStatusBar::kHeight);
    bar->resize(400, HVStatusBar::kHeight);
    EXPECT_FALSE(items[1]->isVisible());  // never confused with an item out for room
}

TEST_F(StatusBarWidget, BorderAndSeparatorsOnDevicePixels) {
    const QImage img = kittest::grabImage(*bar);
    const qreal s = img.devicePixelRatio();
    const int x = qRound(350 * s);
    EXPECT_EQ(img.pixelColor(x, 0).red(), 191);  // grey 0.75, one device row
    EXPECT_GT(img.pixelColor(x, 1).red(), 230);  // then the gradient's light top
    EXPECT_NEAR(img.pixelColor(x, img.height() - 1).red(), 230, 2);  // grey 0.9 below the middle
    // The separator after the first item: one device column.
    const int sx = qRound((items[0]->geometry().right() + 1) * s);
    const int y = img.height() / 2;
    EXPECT_EQ(img.pixelColor(sx, y).red(), 191);
    EXPECT_NE(img.pixelColor(sx + 1, y).red(), 191);
}

TEST_F(StatusBarWidget, ThumbAccessibility) {
    HVThinSplitView split;
    QAccessible::setActive(true);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(bar);
    ASSERT_TRUE(iface);
    const int withoutThumb = iface->childCount();
    bar->setSplitView(&split);
    QApplication::processEvents();
    EXPECT_EQ(iface->childCount(), withoutThumb + 1);
    EXPECT_EQ(iface->role(), QAccessible::StatusBar);
    EXPECT_EQ(iface->text(QAccessible::Description), "status bar");
    ASSERT_GE(iface->childCount(), 1);
    QAccessibleInterface* thumb = iface->child(iface->childCount() - 1);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->role(), QAccessible::Splitter);
    EXPECT_EQ(thumb->text(QAccessible::Description), "splitter thumb");
    const QRect r = bar->rectForSplitViewThumb().toAlignedRect();
    EXPECT_EQ(thumb->rect(), QRect(bar->mapToGlobal(r.topLeft()), r.size()));
    EXPECT_EQ(iface->childAt(thumb->rect().center().x(), thumb->rect().center().y()), thumb);
    EXPECT_EQ(iface->indexOfChild(thumb), iface->childCount() - 1);
    bar->setSplitView(nullptr);
    EXPECT_EQ(iface->childCount(), withoutThumb);
    QAccessible::setActive(false);
}

}  // namespace
