// Small cells and widgets: the colour swatch, centred and icon text cells,
// the string with icon, the length limit and windows without minimise.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDialog>
#include <QMessageBox>
#include <QPainter>
#include <QStandardItemModel>
#include <QTableView>

#include "KitTestSupport.h"
#include "gui/kit/HVColorCell.h"
#include "gui/kit/HVIconTextDelegate.h"
#include "gui/kit/HVStringWithIcon.h"
#include "gui/kit/HVVCTextDelegate.h"
#include "gui/kit/QVMaxLengthFormatter.h"
#include "gui/kit/WindowNoMiniaturize.h"

namespace {

TEST(ColorSwatch, SquareOfAtMostSixteen) {
    struct Row {
        QRectF frame, square;
    };
    const Row rows[] = {
        {{0, 0, 30, 20}, {7, 2, 16, 16}},
        {{0, 0, 10, 10}, {0, 0, 10, 10}},
        {{5, 5, 16, 40}, {5, 17, 16, 16}},
        {{0, 0, 40, 8}, {12, 0, 16, 8}},
    };
    for (const Row& r : rows) EXPECT_EQ(ColorSwatch::swatchRect(r.frame), r.square);
}

QImage drawSwatch(ColorSwatch& s, const QSize& size, bool highlighted) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    s.draw(p, QRectF(QPointF(0, 0), QSizeF(size)), highlighted);
    return image;
}

TEST(ColorSwatch, DrawsOnlyInsideItsSquareAndFollowsTheColour) {
    ColorSwatch s;
    s.setColor(QColor(200, 40, 40));
    const QImage img = drawSwatch(s, {30, 20}, true);
    EXPECT_TRUE(s.hasCachedShading());
    for (const QPoint p : {QPoint(0, 0), QPoint(6, 10), QPoint(23, 10), QPoint(29, 19), QPoint(15, 1)})
        EXPECT_EQ(img.pixelColor(p).alpha(), 0) << p.x() << "," << p.y();
    const QColor red = img.pixelColor(15, 15);
    EXPECT_GT(red.red(), red.green() + 60);
    // Not highlighted: veiled by black at alpha 0.7.
    const QColor veiled = drawSwatch(s, {30, 20}, false).pixelColor(15, 15);
    EXPECT_LT(veiled.red(), red.red() / 2);
    // A new colour drops the cached shading.
    s.setColor(QColor(40, 40, 200));
    EXPECT_FALSE(s.hasCachedShading());
    const QColor blue = drawSwatch(s, {30, 20}, true).pixelColor(15, 15);
    EXPECT_GT(blue.blue(), blue.red() + 60);
    // Not a colour: a neutral grey.
    s.setColor(std::nullopt);
    const QColor grey = drawSwatch(s, {16, 16}, true).pixelColor(8, 8);
    EXPECT_NEAR(grey.red(), grey.blue(), 3);
}

TEST(ColorSwatch, LightAndDarkColours) {
    const QColor c = QColor::fromHsvF(0.95f, 0.8f, 0.6f, 1.0f);
    const QColor light = ColorSwatch::lightColor(c);
    EXPECT_NEAR(light.hsvHueF(), 0.95, 0.01);
    EXPECT_NEAR(light.hsvSaturationF(), 0.68, 0.01);
    EXPECT_NEAR(light.valueF(), 0.51, 0.01);
    EXPECT_NEAR(ColorSwatch::darkColor(c).hsvHueF(), 0.05, 0.01);  // wraps past 1
    EXPECT_NEAR(ColorSwatch::darkColor(QColor::fromHsvF(0.3f, 1, 1)).hsvHueF(), 0.4, 0.01);
    // A grey has no hue: Qt's -1 must not make an invalid colour.
    EXPECT_TRUE(ColorSwatch::darkColor(QColor(128, 128, 128)).isValid());
    EXPECT_TRUE(ColorSwatch::lightColor(QColor(Qt::white)).isValid());
}

TEST(ColorCellButton, ClicksOnRelease) {
    HVColorCell cell;
    cell.setColor(QColor(Qt::green));
    cell.resize(16, 16);
    int clicks = 0;
    QObject::connect(&cell, &QAbstractButton::clicked, [&] { clicks++; });
    QTest::mousePress(&cell, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_EQ(clicks, 0);
    QTest::mouseRelease(&cell, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_EQ(clicks, 1);
}

// Read as a button (a check box when it toggles) named by its colour, and
// pressed as a click does.
TEST(ColorCellButton, AccessibleByItsColour) {
    QAccessible::setActive(true);
    HVColorCell cell;
    cell.setColor(QColor(220, 60, 50));
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(&cell);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->role(), QAccessible::Button);
    EXPECT_EQ(i->text(QAccessible::Name), "#dc3c32");
    cell.setCheckable(true);
    EXPECT_EQ(i->role(), QAccessible::CheckBox);
    int clicks = 0;
    QObject::connect(&cell, &QAbstractButton::clicked, [&] { clicks++; });
    ASSERT_TRUE(i->actionInterface());
    i->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(i->state().checked);
    cell.setColor(std::nullopt);
    EXPECT_EQ(i->text(QAccessible::Name), "no colour");
    cell.setAccessibleName("Free space colour");  // the client's name comes first
    EXPECT_EQ(i->text(QAccessible::Name), "Free space colour");
    QAccessible::setActive(false);
}

TEST(TextCells, CentredAndIconGeometry) {
    QFont font = QApplication::font();
    const QFontMetricsF fm(font);
    const QRectF one = HVVCTextDelegate::textRect("size", font, QRectF(10, 10, 200, 60));
    EXPECT_NEAR(one.y(), 10 + (60 - fm.height()) / 2, 1.5);
    EXPECT_EQ(one.x(), 10);
    // A text that wraps to three lines is still centred, and taller.
    const QString longer = "one two three four five six seven eight nine ten eleven";
    const QRectF three = HVVCTextDelegate::textRect(longer, font, QRectF(0, 0, fm.horizontalAdvance("one two three") + 1, 100));
    EXPECT_GE(three.height(), 3 * fm.lineSpacing() - 1);
    EXPECT_NEAR(three.y() + three.height() / 2, 50, 0.5);
    EXPECT_EQ(HVIconTextDelegate::iconRect(QRectF(0, 10, 100, 20)), QRectF(0, 12, 16, 16));
    EXPECT_EQ(HVIconTextDelegate::textFrame(QRectF(0, 10, 100, 20)), QRectF(20, 10, 80, 20));
}

TEST(TextCells, IconTextPaintsIconAndPlainText) {
    QStandardItemModel model(1, 1);
    QPixmap red(16, 16);
    red.fill(Qt::red);
    // A name from a disk that looks like markup stays plain text.
    model.setData(model.index(0, 0), QVariant::fromValue(HVStringWithIcon("<b>Disk</b>", QIcon(red))), Qt::DisplayRole);
    QTableView view;
    view.setModel(&model);
    view.setItemDelegate(new HVIconTextDelegate(&view));
    view.setColumnWidth(0, 200);
    view.resize(260, 80);
    ASSERT_TRUE(kittest::showAndWait(view));
    const QRect cell = view.visualRect(model.index(0, 0));
    const QImage img = view.viewport()->grab().toImage();
    const QColor icon = kittest::pixelAt(img, QPointF(cell.x() + 8, cell.center().y()));
    EXPECT_GT(icon.red(), 200);
    EXPECT_LT(icon.green(), 60);
}

TEST(StringWithIcon, EqualityIgnoresTheIcon) {
    QPixmap a(4, 4), b(4, 4);
    a.fill(Qt::red);
    b.fill(Qt::blue);
    const HVStringWithIcon x("firefox", QIcon(a)), y("firefox", QIcon(b));
    EXPECT_TRUE(x.isEqualToString("firefox"));
    EXPECT_FALSE(x.isEqualToString("Firefox"));
    EXPECT_TRUE(x == y);
    HVStringWithIcon copy = x;
    copy.setString("bash");
    EXPECT_EQ(x.string(), "firefox");
    const QVariant v = QVariant::fromValue(x);
    EXPECT_EQ(v.value<HVStringWithIcon>().string(), "firefox");
    // As text (what a table cell tells a screen reader) it is its string.
    HVStringWithIcon::registerMetaType();
    EXPECT_EQ(v.toString(), "firefox");
}

TEST(MaxLengthFormatter, CountsUTF16UnitsAndNeverSplitsAPair) {
    QVMaxLengthFormatter f(255);
    QString error;
    EXPECT_EQ(f.getObjectValue(QString(255, 'a'), &error), QString(255, 'a'));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(f.getObjectValue(QString(256, 'a'), &error));
    EXPECT_EQ(error, "Too many characters in string");
    EXPECT_FALSE(f.getObjectValue(QString(256, 'a')));
    EXPECT_EQ(f.stringForObjectValue(QString(300, 'b')), QString(255, 'b'));
    // 254 units, then a pair across the limit: the whole pair goes.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    ASSERT_EQ(emoji.size(), 2);
    const QString across = QString(254, 'c') + emoji + "tail";
    EXPECT_EQ(f.stringForObjectValue(across), QString(254, 'c'));
    EXPECT_EQ(f.stringForObjectValue(QString(253, 'c') + emoji + "tail"), QString(253, 'c') + emoji);
    // 128 pairs are 256 units.
    QString pairs;
    for (int i = 0; i < 128; i++) pairs += emoji;
    EXPECT_FALSE(f.getObjectValue(pairs));
    // As a validator it stops typing past the maximum.
    QLineEdit edit;
    edit.setValidator(new QVMaxLengthFormatter(3, &edit));
    QTest::keyClicks(&edit, "abcd");
    EXPECT_EQ(edit.text(), "abc");
}

TEST(NoMiniaturize, FlagsLoseOnlyMinimise) {
    QWidget w;
    w.setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                     Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    hvkit::removeMinimizeButton(&w);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowTitleHint);
    // Default flags: spelled out without minimise.
    QWidget plain;
    hvkit::removeMinimizeButton(&plain);
    EXPECT_TRUE(plain.windowFlags() & Qt::CustomizeWindowHint);
    EXPECT_FALSE(plain.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(plain.windowFlags() & Qt::WindowCloseButtonHint);
}

TEST(NoMiniaturize, PolicyReachesDialogsQtMakes) {
    auto* policy = hvkit::NoMiniaturizePolicy::install();
    QMessageBox box(QMessageBox::Information, "Title", "Text");
    box.setWindowFlag(Qt::WindowMinimizeButtonHint, true);
    box.show();
    QApplication::processEvents();
    EXPECT_FALSE(box.windowFlags() & Qt::WindowMinimizeButtonHint);
    box.close();
    QWidget later;
    later.setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
    later.show();
    QApplication::processEvents();
    EXPECT_FALSE(later.windowFlags() & Qt::WindowMinimizeButtonHint);
    qApp->removeEventFilter(policy);
    delete policy;
}

}  // namespace
