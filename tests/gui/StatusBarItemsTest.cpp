// Status-bar items: button validation, the pop-up button's arrows, text
// fitting with links, link routing and the link-style field.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDesktopServices>
#include <QEventLoop>
#include <QMenu>
#include <QTimer>
#include <QUrl>
#include <random>

#include "KitTestSupport.h"
#include "base/HVException.h"
#include "gui/kit/HVStatusBarButton.h"
#include "gui/kit/HVStatusBarPopUpButton.h"
#include "gui/kit/HVStatusBarTextField.h"
#include "gui/kit/HVStatusField.h"

namespace {

struct Target : HVStatusBarTarget {
    bool handles = true;
    std::optional<bool> statusBar, userInterface;
    int performed = 0;
    bool handlesAction(const QString& a) const override { return handles && a == "showWarnings:"; }
    void performAction(const QString&, QObject*) override { performed++; }
    std::optional<bool> validateStatusBarItem(HVStatusBarButton*) override { return statusBar; }
    std::optional<bool> validateUserInterfaceItem(HVStatusBarButton*) override { return userInterface; }
};

struct TargetWidget : QWidget, Target {};

TEST(StatusBarButton, ValidationTable) {
    struct Row {
        bool handles;
        std::optional<bool> statusBar, userInterface;
        bool enabled;
    };
    const Row rows[] = {
        {false, {}, {}, false},       // no target for the action
        {true, false, true, false},   // the status-bar validator wins
        {true, true, false, true},
        {true, {}, false, false},     // else the general validator
        {true, {}, {}, true},         // no validator: enabled
    };
    for (const Row& r : rows) {
        Target t;
        t.handles = r.handles;
        t.statusBar = r.statusBar;
        t.userInterface = r.userInterface;
        HVStatusBarButton b("showWarnings:");
        b.setTarget(&t);
        b.validate();
        EXPECT_EQ(b.isEnabled(), r.enabled);
    }
    // An ancestor takes the action; then the application's target.
    TargetWidget host;
    auto* b = new HVStatusBarButton("showWarnings:", &host);
    host.statusBar = false;
    b->validate();
    EXPECT_FALSE(b->isEnabled());
    host.handles = false;
    Target app;
    HVStatusBarButton::setApplicationTarget(&app);
    b->validate();
    EXPECT_TRUE(b->isEnabled());
    b->click();
    EXPECT_EQ(app.performed, 1);
    HVStatusBarButton::setApplicationTarget(nullptr);
    // Validation follows the event loop by itself.
    app.handles = false;
    host.handles = true;
    host.statusBar = true;
    b->setEnabled(false);
    QEventLoop loop;  // a running loop, which waits for events between turns
    QTimer::singleShot(30, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(b->isEnabled());
}

TEST(StatusBarPopUp, ArrowsAndImage) {
    struct Row {
        hvkit::ControlSize size;
        int popUp, pullDown;
    };
    for (const Row r : {Row{hvkit::ControlSize::Regular, 7, 9}, Row{hvkit::ControlSize::Small, 5, 7},
                        Row{hvkit::ControlSize::Mini, 3, 5}}) {
        EXPECT_EQ(HVStatusBarPopUpButton::arrowSize(r.size, false), r.popUp);
        EXPECT_EQ(HVStatusBarPopUpButton::arrowSize(r.size, true), r.pullDown);
    }
    EXPECT_THROW(HVStatusBarPopUpButton::arrowSize(static_cast<hvkit::ControlSize>(7), false), HVException);

    HVStatusBarPopUpButton popUp(false);
    QMenu menu;
    for (const char* t : {"Pie", "Map"}) menu.addAction(t)->setCheckable(true);
    menu.actions()[1]->setChecked(true);
    popUp.setPopUpMenu(&menu);
    popUp.resize(80, 20);
    EXPECT_EQ(popUp.title(), "Map");
    const auto pair = popUp.arrowRects(QRectF(0, 0, 80, 20));
    ASSERT_EQ(pair.size(), 2);  // down, then up
    EXPECT_EQ(pair[0].width(), 10);  // 2A wide, A tall, out to whole device pixels
    EXPECT_NEAR(pair[0].height(), 5, 1);
    EXPECT_LT(pair[1].top(), pair[0].top());
    EXPECT_NEAR((pair[1].top() + pair[0].bottom()) / 2, 10, 0.75);  // symmetric about the middle
    HVStatusBarPopUpButton pullDown(true);
    pullDown.setText("Actions");
    EXPECT_EQ(pullDown.arrowRects(QRectF(0, 0, 80, 20)).size(), 1);
    EXPECT_NEAR(pullDown.arrowRects(QRectF(0, 0, 80, 20))[0].height(), 7, 1);
    // Image and no title: the image centred, no arrows.
    HVStatusBarPopUpButton imageOnly(true);
    QPixmap red(16, 16);
    red.fill(Qt::red);
    imageOnly.setImage(QIcon(red));
    imageOnly.setIconSize(QSize(16, 16));
    imageOnly.resize(40, 20);
    EXPECT_TRUE(imageOnly.arrowRects(QRectF(0, 0, 40, 20)).isEmpty());
    const QImage img = imageOnly.grab().toImage();
    EXPECT_EQ(kittest::pixelAt(img, {20, 10}), QColor(Qt::red));
    EXPECT_NE(kittest::pixelAt(img, {5, 10}), QColor(Qt::red));
}

QString plain(const AttributedText& t) { return t.plainText(); }

TEST(StatusBarText, FittingRelations) {
    const QFont font = QApplication::font();
    std::mt19937 rng(107);
    const QString letters = "abcdefghij KLMNOPQ/0123456789.-";
    for (int i = 0; i < 200; i++) {
        QString s;
        const int n = 1 + static_cast<int>(rng() % 120);
        for (int k = 0; k < n; k++) s += letters[static_cast<int>(rng() % letters.size())];
        const qreal width = 10 + rng() % 300;
        const AttributedText source(s);
        const AttributedText fast = HVStatusBarTextField::fit(source, font, width);
        ASSERT_EQ(plain(fast), plain(HVStatusBarTextField::fitLinear(source, font, width))) << s.toStdString() << " " << width;
        if (HVStatusBarTextField::naturalWidth(source, font) <= width) {
            EXPECT_EQ(plain(fast), s);
            continue;
        }
        if (fast.isEmpty()) continue;
        const QString f = plain(fast);
        const int cut = static_cast<int>(f.indexOf(QChar(0x2026)));
        ASSERT_GE(cut, 0) << f.toStdString();
        EXPECT_TRUE(s.startsWith(f.left(cut)));
        EXPECT_TRUE(s.endsWith(f.mid(cut + 1)));
        EXPECT_LE(HVStatusBarTextField::naturalWidth(fast, font), width);
        EXPECT_EQ(f.size() % 2, s.size() % 2 == 0 ? 1 : 0);  // 2k removed, one ellipsis added
    }
    // One character is never shortened; two that do not fit become the ellipsis alone.
    const qreal ellipsis = HVStatusBarTextField::naturalWidth(AttributedText(QString(QChar(0x2026))), font);
    EXPECT_TRUE(HVStatusBarTextField::fit(AttributedText("W"), font, 1).isEmpty());
    EXPECT_EQ(plain(HVStatusBarTextField::fit(AttributedText("W"), font, 100)), "W");
    const AttributedText two("WW");
    ASSERT_GT(HVStatusBarTextField::naturalWidth(two, font), ellipsis + 0.5);
    EXPECT_EQ(plain(HVStatusBarTextField::fit(two, font, ellipsis + 0.5)), QString(QChar(0x2026)));
}

TEST(StatusBarText, EllipsisAndLinks) {
    QTextCharFormat f;
    AttributedText between;
    between.append("aaaa", f, QUrl("https://one.example"));
    between.append("bbbb", f, QUrl("https://two.example"));
    // One round removes characters 3 and 4: the boundary between the links.
    const AttributedText a = HVStatusBarTextField::shortened(between, 1);
    EXPECT_EQ(a.plainText(), QString("aaa\u2026bbb"));
    ASSERT_EQ(a.runs().size(), 3);
    EXPECT_FALSE(a.runs()[1].link.isValid());
    AttributedText inside;
    inside.append("xx");
    inside.append("linklink", f, QUrl("https://one.example"));
    inside.append("xx");
    const AttributedText b = HVStatusBarTextField::shortened(inside, 1);
    EXPECT_EQ(b.plainText(), QString("xxlin\u2026inkxx"));
    ASSERT_EQ(b.runs().size(), 3);  // the ellipsis joins the link's run
    EXPECT_EQ(b.runs()[1].text, QString("lin\u2026ink"));
}

class LinkCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

struct TakesLinks : HVStatusBarTextFieldDelegate {
    QList<QVariant> links;
    bool clickedOnLink(HVStatusBarTextField*, const QVariant& link) override {
        links.append(link);
        return true;
    }
};

QStringList gLog;
void capture(QtMsgType, const QMessageLogContext&, const QString& msg) { gLog.append(msg); }

TEST(StatusBarText, LinkClicksAreRouted) {
    LinkCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    HVStatusBarTextField field;
    field.resize(400, 20);
    int invoked = 0;
    AttributedText t("Free: ");
    QTextCharFormat f;
    t.append("web", f, QUrl("https://example.org/free"));
    t.append(" ");
    t.append("file", f, QUrl("file:///etc/passwd"));
    t.append(" ");
    t.append("call", f, QVariant::fromValue(HVInvocationLink([&] { invoked++; })));
    t.append(" ");
    t.append("other", f, QString("warning-7"));
    field.setText(t);
    const auto areas = field.linkAreas();
    ASSERT_EQ(areas.size(), 4);
    gLog.clear();
    const auto old = qInstallMessageHandler(capture);
    for (const auto& [area, link] : areas) QTest::mouseClick(&field, Qt::LeftButton, {}, area.center().toPoint());
    qInstallMessageHandler(old);
    ASSERT_EQ(catcher.opened.size(), 1);  // file: is not opened
    EXPECT_EQ(catcher.opened[0], QUrl("https://example.org/free"));
    EXPECT_EQ(invoked, 1);
    EXPECT_TRUE(gLog.contains("Clicked on link: warning-7"));
    EXPECT_TRUE(gLog.contains("Clicked on link: file:///etc/passwd"));
    // A delegate that takes links: the field opens nothing itself.
    TakesLinks delegate;
    field.setDelegate(&delegate);
    QTest::mouseClick(&field, Qt::LeftButton, {}, areas[0].first.center().toPoint());
    EXPECT_EQ(catcher.opened.size(), 1);
    ASSERT_EQ(delegate.links.size(), 1);
    EXPECT_EQ(delegate.links[0], QVariant(QUrl("https://example.org/free")));
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("file");
}

TEST(StatusBarText, FittedTextIsKeptUntilSomethingChanges) {
    HVStatusBarTextField field;
    field.setPlainText("a status text long enough to need shortening in a narrow field");
    field.resize(120, 20);
    field.fittedText();
    field.fittedText();
    field.linkAreas();
    EXPECT_EQ(field.fitCount(), 1);
    field.resize(200, 20);
    field.fittedText();
    EXPECT_EQ(field.fitCount(), 2);
    QPixmap pm(16, 16);
    pm.fill(Qt::blue);
    field.setIcon(QIcon(pm));
    field.fittedText();
    EXPECT_EQ(field.fitCount(), 3);
    EXPECT_EQ(field.iconRect(), QRectF(4, 2, 16, 16));
    EXPECT_EQ(field.titleRect().x(), 24);
    field.setPlainText("other");
    EXPECT_EQ(plain(field.fittedText()), "other");
    EXPECT_EQ(field.fitCount(), 4);
}

// What a screen reader reads of each item, and its actions.
TEST(StatusBarItems, Accessibility) {
    QAccessible::setActive(true);
    QWidget window;
    auto* text = new HVStatusBarTextField(&window);
    int invoked = 0;
    AttributedText t("12.3 GB free of ");
    t.append("Macintosh HD", {}, QVariant::fromValue(HVInvocationLink([&] { invoked++; })));
    t.append(" on the first disk of this machine");
    text->setText(t);
    text->setGeometry(0, 0, 90, 20);  // shortened on the screen
    auto* popUp = new HVStatusBarPopUpButton(false, &window);
    QMenu menu;
    for (const char* title : {"Pie", "Map"}) menu.addAction(title)->setCheckable(true);
    menu.actions()[1]->setChecked(true);
    popUp->setPopUpMenu(&menu);
    popUp->setGeometry(100, 0, 60, 20);
    auto* imageOnly = new HVStatusBarPopUpButton(true, &window);
    QPixmap red(16, 16);
    red.fill(Qt::red);
    imageOnly->setImage(QIcon(red));
    imageOnly->setToolTip("Actions");
    imageOnly->setGeometry(170, 0, 30, 20);
    auto* link = new HVStatusField("Show the log", &window);
    link->setIsLink(true);
    link->setGeometry(210, 0, 100, 20);
    auto* note = new HVStatusField("Ready", &window);
    note->setGeometry(320, 0, 60, 20);
    window.resize(400, 24);
    ASSERT_TRUE(kittest::showAndWait(window));
    ASSERT_NE(plain(text->fittedText()), t.plainText());

    QAccessibleInterface* ti = QAccessible::queryAccessibleInterface(text);
    EXPECT_EQ(ti->role(), QAccessible::StaticText);
    EXPECT_EQ(ti->text(QAccessible::Name), t.plainText());  // the whole text, not the shortened one
    ASSERT_EQ(ti->childCount(), 1);
    QAccessibleInterface* li = ti->child(0);
    EXPECT_EQ(li->role(), QAccessible::Link);
    EXPECT_EQ(li->text(QAccessible::Name), "Macintosh HD");
    EXPECT_EQ(li->parent(), ti);
    EXPECT_EQ(ti->indexOfChild(li), 0);
    ASSERT_TRUE(li->actionInterface());
    li->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(invoked, 1);  // as a click on it

    QAccessibleInterface* pi = QAccessible::queryAccessibleInterface(popUp);
    EXPECT_EQ(pi->role(), QAccessible::ButtonMenu);
    EXPECT_EQ(pi->text(QAccessible::Name), "Map");
    EXPECT_EQ(pi->text(QAccessible::Value), "Map");
    EXPECT_TRUE(pi->state().hasPopup);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(imageOnly)->text(QAccessible::Name), "Actions");

    QAccessibleInterface* fi = QAccessible::queryAccessibleInterface(link);
    EXPECT_EQ(fi->role(), QAccessible::Link);
    EXPECT_EQ(fi->text(QAccessible::Name), "Show the log");
    int clicks = 0;
    QObject::connect(link, &HVStatusField::clicked, [&] { clicks++; });
    ASSERT_TRUE(fi->actionInterface());
    fi->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks, 1);
    QAccessibleInterface* ni = QAccessible::queryAccessibleInterface(note);
    EXPECT_EQ(ni->role(), QAccessible::StaticText);
    EXPECT_EQ(ni->text(QAccessible::Name), "Ready");
    EXPECT_TRUE(ni->actionInterface()->actionNames().isEmpty());
    QAccessible::setActive(false);
}

TEST(StatusField, LinkLook) {
    QWidget window;
    auto* field = new HVStatusField("Open the log", &window);
    field->setGeometry(0, 0, 200, 20);
    window.resize(220, 30);
    ASSERT_TRUE(kittest::showAndWait(window));
    QTest::mouseMove(field, QPoint(10, 10));
    EXPECT_FALSE(field->isUnderlined());  // not a link: plain
    EXPECT_NE(field->cursor().shape(), Qt::PointingHandCursor);
    field->setIsLink(true);
    EXPECT_EQ(field->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    QTest::mouseMove(field, QPoint(12, 10));
    EXPECT_TRUE(field->isUnderlined());
    EXPECT_EQ(field->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(field, QPoint(field->linkRect().right() + 10, 10));
    EXPECT_FALSE(field->isUnderlined());
    int clicks = 0;
    QObject::connect(field, &HVStatusField::clicked, [&] { clicks++; });
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(clicks, 1);
}

}  // namespace

#include "StatusBarItemsTest.moc"
