// The rollover pill: outline and hit tests, size, hover and pressed looks,
// and the free-standing button whose corners let clicks through.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontMetricsF>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>

#include "KitTestSupport.h"
#include "gui/kit/KitColor.h"
#include "gui/kit/RolloverPill.h"
#include "gui/kit/RolloverPopupButton.h"

namespace {

TEST(RolloverPill, OutlineAndHits) {
    const QRectF frame(10, 10, 80, 20);
    // Drawing rectangle: inset 10 horizontally, 1 vertically.
    EXPECT_EQ(RolloverPill::drawingRect(frame), QRectF(20, 11, 60, 18));
    const QPainterPath path = RolloverPill::pathForRect(RolloverPill::drawingRect(frame));
    // Radius 8.5 about (20, 20) and (80, 20).
    EXPECT_NEAR(path.boundingRect().left(), 11.5, 0.01);
    EXPECT_NEAR(path.boundingRect().right(), 88.5, 0.01);
    EXPECT_NEAR(path.boundingRect().top(), 11.5, 0.01);
    EXPECT_NEAR(path.boundingRect().bottom(), 28.5, 0.01);
    struct Row {
        QPointF p;
        bool hit;
    };
    const Row rows[] = {
        {{50, 20}, true},    // centre
        {{12.5, 20}, true},  // inside the left cap
        {{11, 11}, false},   // the frame's corner
        {{13, 13}, false},   // inside the frame, outside the cap
        {{87, 27}, false},
        {{50, 12}, true},    // just inside the straight top edge
        {{50, 11}, false},
        {{95, 20}, false},
    };
    for (const Row& r : rows) EXPECT_EQ(RolloverPill::hits(r.p, frame), r.hit) << r.p.x() << "," << r.p.y();
}

TEST(RolloverPill, CellSizeAndSmallIndex) {
    const QFont font = QApplication::font();
    const QFontMetricsF fm(font);
    const qreal th = fm.height();
    const QSizeF kb = RolloverPill::cellSize("KB", font);
    EXPECT_NEAR(kb.width(), fm.horizontalAdvance("KB") + RolloverPill::arrowSize().width() + th + 2 + 4, 1e-6);
    EXPECT_NEAR(kb.height(), th + 2, 1e-6);
    QFont small = font;
    small.setPointSizeF(font.pointSizeF() * 0.8);
    // "KB10": the trailing digits measured small; "10" alone and "KB" are all normal.
    EXPECT_NEAR(RolloverPill::titleSize("KB10", font).width(),
                fm.horizontalAdvance("KB") + QFontMetricsF(small).horizontalAdvance("10"), 1e-6);
    EXPECT_NEAR(RolloverPill::titleSize("10", font).width(), fm.horizontalAdvance("10"), 1e-6);
    EXPECT_LT(RolloverPill::titleSize("KB10", font).width(), fm.horizontalAdvance("KB10"));
}

// The colour at the pill's left cap, away from the outline and the text.
QColor capColour(RolloverPill::State state) {
    QImage image(120, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    RolloverPill::draw(p, QRectF(0, 0, 120, 24), "KB", QApplication::font(), QApplication::palette(), state);
    p.end();
    return image.pixelColor(13, 12);
}

TEST(RolloverPill, StatesBlendTowardWhite) {
    const QColor accent = QApplication::palette().color(QPalette::Highlight);
    struct Row {
        RolloverPill::State state;
        QColor fill;
    };
    const Row rows[] = {
        {RolloverPill::State::Normal, hvkit::highlight(accent, 0.8)},
        {RolloverPill::State::Hovered, hvkit::highlight(accent, 0.6)},
        {RolloverPill::State::Pressed, accent},
    };
    for (const Row& r : rows) {
        const QColor got = capColour(r.state);
        EXPECT_NEAR(got.red(), r.fill.red(), 2) << int(r.state);
        EXPECT_NEAR(got.green(), r.fill.green(), 2) << int(r.state);
        EXPECT_NEAR(got.blue(), r.fill.blue(), 2) << int(r.state);
    }
}

class RolloverButton : public ::testing::Test {
protected:
    void SetUp() override {
        window.resize(200, 80);
        behind = new QPushButton(&window);
        behind->setGeometry(0, 0, 200, 80);
        button = new RolloverPopupButton(&window);
        menu = new QMenu(button);
        for (const char* t : {"KB", "MB", "GB10"}) {
            QAction* a = menu->addAction(t);
            a->setCheckable(true);
        }
        menu->actions()[1]->setChecked(true);
        button->setMenu(menu);
        button->setGeometry(QRect(QPoint(20, 20), button->sizeHint()));
        button->raise();
        ASSERT_TRUE(kittest::showAndWait(window));
    }
    void TearDown() override {
        if (QMenu* m = kittest::activeMenu()) m->close();
    }
    QWidget window;
    QPushButton* behind;
    RolloverPopupButton* button;
    QMenu* menu;
};

TEST_F(RolloverButton, HoverPressAndFallThrough) {
    EXPECT_EQ(button->title(), "MB");
    const QPoint centre = button->rect().center();
    QTest::mouseMove(button, QPoint(1, 1));  // a corner: outside the pill
    EXPECT_FALSE(button->isHovered());
    QTest::mouseMove(button, centre);
    EXPECT_TRUE(button->isHovered());
    const QImage hovered = kittest::grabImage(*button);
    // A click in the corner, delivered as the window system would (through
    // the window, which finds the widget under the point), reaches the
    // button behind.
    QSignalSpy behindClicked(behind, &QPushButton::clicked);
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, button->geometry().topLeft() + QPoint(1, 1));
    EXPECT_EQ(behindClicked.count(), 1);
    EXPECT_FALSE(kittest::activeMenu());
    // A press on the pill opens the menu with the selection under the pointer.
    QTest::mousePress(button, Qt::LeftButton, {}, centre);
    ASSERT_TRUE(kittest::activeMenu());
    EXPECT_TRUE(button->isMenuOpen());
    EXPECT_EQ(kittest::activeMenu()->activeAction(), menu->actions()[1]);
    const QImage pressed = kittest::grabImage(*button);
    const QPointF cap(button->height() / 2.0 + 2, button->height() / 2.0);
    EXPECT_NE(kittest::pixelAt(hovered, cap), kittest::pixelAt(pressed, cap));
    QTest::keyClick(kittest::activeMenu(), Qt::Key_Down);
    QTest::keyClick(kittest::activeMenu(), Qt::Key_Return);
    EXPECT_EQ(button->title(), "GB10");
    EXPECT_FALSE(button->isMenuOpen());
    EXPECT_EQ(behindClicked.count(), 1);
}

TEST_F(RolloverButton, Accessibility) {
    QAccessible::setActive(true);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(iface);
    EXPECT_EQ(iface->role(), QAccessible::ButtonMenu);
    EXPECT_EQ(iface->text(QAccessible::Value), "MB");
    EXPECT_EQ(iface->text(QAccessible::Name), "MB");
    EXPECT_TRUE(iface->state().hasPopup);
    ASSERT_TRUE(iface->actionInterface());
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(kittest::activeMenu());
    EXPECT_TRUE(iface->state().pressed);
    QAccessible::setActive(false);
}

TEST_F(RolloverButton, KeyboardOpensTheMenu) {
    QSignalSpy changed(button, &RolloverPopupButton::selectionChanged);
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
    ASSERT_TRUE(kittest::activeMenu());
    QTest::keyClick(kittest::activeMenu(), Qt::Key_Up);
    QTest::keyClick(kittest::activeMenu(), Qt::Key_Return);
    EXPECT_EQ(button->title(), "KB");
    EXPECT_EQ(changed.count(), 1);
}

}  // namespace
