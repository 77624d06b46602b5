// Fades, the bezel, the window flash on a hand-driven clock, pictures of
// widgets, icons by name, and ending the edit in progress.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>
#include <cmath>
#include <numbers>

#include "KitTestSupport.h"
#include "gui/kit/EndEditing.h"
#include "gui/kit/HVBezelView.h"
#include "gui/kit/HVFadeView.h"
#include "gui/kit/HVFlashOverlay.h"
#include "gui/kit/ImageGrabbing.h"
#include "gui/kit/KitClock.h"
#include "gui/kit/QVMaxLengthFormatter.h"

namespace {

class Fade : public ::testing::Test {
protected:
    void SetUp() override {
        window.resize(300, 200);
        auto* layout = new QVBoxLayout(&window);
        first = new QPushButton("First", &window);
        layout->addWidget(first);
        fade = new HVFadeView(&window);
        fade->setMinimumSize(200, 100);
        auto* inner = new QVBoxLayout(fade);
        child = new QPushButton("Inside", fade);
        inner->addWidget(child);
        layout->addWidget(fade);
        ASSERT_TRUE(kittest::showAndWait(window));
    }
    void ticks(int n) {
        for (int i = 0; i < n; i++) fade->tick();
    }
    QWidget window;
    QPushButton* first;
    HVFadeView* fade;
    QPushButton* child;
};

TEST_F(Fade, FadeOutAndInTable) {
    QSignalSpy willIn(fade, &HVFadeView::willFadeIn), didIn(fade, &HVFadeView::didFadeIn);
    QSignalSpy willOut(fade, &HVFadeView::willFadeOut), didOut(fade, &HVFadeView::didFadeOut);
    fade->fadeIn();  // fully visible and idle: nothing
    EXPECT_EQ(willIn.count(), 0);
    EXPECT_FALSE(fade->isFading());

    fade->fadeOut();
    EXPECT_EQ(willOut.count(), 1);
    EXPECT_EQ(fade->fadeState(), HVFadeView::FadingOut);
    EXPECT_TRUE(fade->hasFadeImage());
    EXPECT_TRUE(child->isHidden());  // the picture stands in for the children
    struct Step {
        int ticks;
        qreal factor;
    };
    for (const Step s : {Step{1, 0.9}, Step{4, 0.5}}) {
        ticks(s.ticks);
        EXPECT_NEAR(fade->fadeFactor(), s.factor, 1e-9);
    }
    fade->fadeOut();  // already fading out: nothing
    EXPECT_EQ(willOut.count(), 1);
    // Reversed half-way: on from 0.5 with the same picture.
    fade->fadeIn();
    EXPECT_EQ(willIn.count(), 1);
    EXPECT_EQ(fade->fadeState(), HVFadeView::FadingIn);
    EXPECT_NEAR(fade->fadeFactor(), 0.5, 1e-9);
    ticks(3);
    EXPECT_NEAR(fade->fadeFactor(), 0.8, 1e-9);
    fade->fadeOut();
    ticks(7);
    EXPECT_NEAR(fade->fadeFactor(), 0.1, 1e-9);
    EXPECT_EQ(didOut.count(), 0);
    ticks(1);
    EXPECT_EQ(fade->fadeFactor(), 0.0);
    EXPECT_EQ(didOut.count(), 1);
    EXPECT_FALSE(fade->isFading());
    EXPECT_TRUE(fade->isHidden());
    EXPECT_FALSE(child->isHidden());  // shown again as soon as the view is
    EXPECT_FALSE(fade->hasFadeImage());
    fade->fadeOut();  // hidden and idle: nothing
    EXPECT_EQ(willOut.count(), 2);

    fade->fadeIn();
    EXPECT_FALSE(fade->isHidden());
    EXPECT_EQ(fade->fadeFactor(), 0.0);
    ticks(10);
    EXPECT_EQ(fade->fadeFactor(), 1.0);
    EXPECT_EQ(didIn.count(), 1);
    EXPECT_FALSE(child->isHidden());
}

TEST_F(Fade, PictureIsDrawnAtTheFactor) {
    window.setStyleSheet("HVFadeView QPushButton { background: rgb(0, 0, 255); border: none; }");
    QApplication::processEvents();
    const QPoint at = child->geometry().center();
    const QColor full = kittest::pixelAt(kittest::grabImage(*fade), at);
    EXPECT_GT(full.blue(), 200);
    fade->fadeOut();
    ticks(5);
    const QColor half = kittest::pixelAt(kittest::grabImage(*fade), at);
    // Half the picture over the window's background.
    const QColor bg = window.palette().color(QPalette::Window);
    EXPECT_NEAR(half.blue(), (full.blue() + bg.blue()) / 2, 4);
    EXPECT_NEAR(half.red(), (full.red() + bg.red()) / 2, 4);
}

TEST_F(Fade, FocusGoesToTheSenderThenTheFirstControl) {
    fade->fadeOut(first);
    EXPECT_TRUE(first->hasFocus());
    ticks(10);
    auto* label = new QLabel("no focus", &window);
    fade->fadeIn(label);  // cannot take the keyboard: the fade view takes it
    EXPECT_TRUE(fade->hasFocus());
    ticks(10);
    EXPECT_TRUE(first->hasFocus());  // the window's first control
}

TEST(Bezel, CoversItsParentAndDimsIt) {
    QWidget host;
    host.resize(240, 160);
    host.setAutoFillBackground(true);
    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, Qt::white);
    host.setPalette(pal);
    auto* bezel = new HVBezelView(&host);
    EXPECT_EQ(bezel->geometry(), host.rect());
    auto* panel = new QWidget(bezel);
    panel->setGeometry(60, 40, 120, 80);
    ASSERT_TRUE(kittest::showAndWait(host));
    host.resize(300, 200);
    QApplication::processEvents();
    EXPECT_EQ(bezel->geometry(), QRect(0, 0, 300, 200));
    const QImage img = kittest::grabImage(host);
    const QColor veil = kittest::pixelAt(img, {10, 10});
    EXPECT_NEAR(veil.red(), 255 * 0.7, 3);  // black at alpha 0.3 over white
    const QColor light = kittest::pixelAt(img, {120, 80});
    EXPECT_NEAR(light.red(), 0.8 * 255 + 0.2 * veil.red(), 3);  // white 0.8 over the veil
    EXPECT_NEAR(kittest::pixelAt(img, {61, 41}).red(), veil.red(), 3);  // rounded corner: veil only
}

TEST(Flash, OpacityCurveOnAHandClock) {
    QWidget w;
    w.resize(400, 300);
    ASSERT_TRUE(kittest::showAndWait(w));
    ManualClock clock;
    clock.set(7.0);
    QPointer<HVFlashOverlay> flash = HVFlashOverlay::flashOverlayForWindow(&w, &clock);
    EXPECT_EQ(HVFlashOverlay::flashFrameForWindowFrame(QRect(100, 100, 400, 300)), QRect(95, 95, 410, 310));
    flash->addFlashBorder();
    flash->addFlashRect(QRectF(15, 25, 50, 20));
    EXPECT_EQ(flash->flashRects().first(), QRectF(10, 20, 50, 20));  // the same spot of the window
    EXPECT_EQ(flash->geometry(), w.rect());
    EXPECT_TRUE(flash->testAttribute(Qt::WA_TransparentForMouseEvents));
    flash->flashThenRelease();
    EXPECT_TRUE(flash->isFlashing());
    flash->tick();  // the first tick starts the clock
    EXPECT_EQ(flash->flashOpacity(), 0.0);
    struct Sample {
        double t;
        double opacity;
    };
    for (const Sample s : {Sample{0.05, 0.5}, Sample{0.1, 1.0}, Sample{0.2, 0.0}, Sample{0.3, 1.0}, Sample{0.35, 0.5}}) {
        clock.set(7.0 + s.t);
        flash->tick();
        EXPECT_NEAR(flash->flashOpacity(), s.opacity, 1e-6) << s.t;
        const double x = std::sin(2 * std::numbers::pi * s.t / 0.4);
        EXPECT_NEAR(HVFlashOverlay::opacityAt(s.t), x * x, 1e-9);
    }
    // At the peak the border is drawn along the inner edge.
    clock.set(7.1);
    flash->tick();
    const QImage img = kittest::grabImage(w);
    const QColor accent = w.palette().color(QPalette::Highlight);
    EXPECT_NEAR(kittest::pixelAt(img, {2, 150}).blue(), accent.blue(), 3);
    EXPECT_NE(kittest::pixelAt(img, {8, 150}), kittest::pixelAt(img, {2, 150}));
    flash->flashThenRelease();  // ignored while flashing
    clock.set(7.4);
    flash->tick();
    EXPECT_FALSE(flash->isFlashing());
    EXPECT_EQ(flash->flashOpacity(), 0.0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(flash.isNull());
}

TEST(Grab, HiddenWidgetsAndDevicePixels) {
    QWidget w;
    w.resize(60, 40);
    w.setAutoFillBackground(true);
    QPalette pal = w.palette();
    pal.setColor(QPalette::Window, QColor(10, 200, 30));
    w.setPalette(pal);
    ASSERT_TRUE(w.isHidden());
    const QImage img = hvkit::grabRect(&w, QRectF(0.3, 0.3, 10.2, 10.2));
    const qreal s = w.devicePixelRatioF();
    EXPECT_EQ(img.width(), qRound(11 * s));  // expanded outward to whole pixels
    EXPECT_EQ(img.pixelColor(2, 2), QColor(10, 200, 30));
    EXPECT_TRUE(w.isHidden());
    EXPECT_EQ(w.palette().color(QPalette::Window), QColor(10, 200, 30));
    QWidget plain;
    hvkit::grabRect(&plain, QRectF(0, 0, 4, 4));
    EXPECT_FALSE(plain.testAttribute(Qt::WA_SetPalette));  // its palette inherits again
}

TEST(ImageNamed, SvgBeforePng) {
    const QImage both = hvkit::imageNamed("both").pixmap(16, 16).toImage();
    ASSERT_FALSE(both.isNull());
    EXPECT_EQ(both.pixelColor(8, 8), QColor(0, 255, 0));  // the SVG's green, not the PNG's red
    const QImage png = hvkit::imageNamed("onlypng").pixmap(16, 16).toImage();
    EXPECT_EQ(png.pixelColor(8, 8), QColor(0, 0, 255));
    EXPECT_TRUE(hvkit::imageNamed("no-such-icon-anywhere").isNull());
}

TEST(EndEditing, CommitsOrRefuses) {
    QWidget w;
    auto* layout = new QVBoxLayout(&w);
    auto* limited = new QLineEdit(&w);
    limited->setValidator(new QVMaxLengthFormatter(3, limited));
    auto* view = new kittest::TableView(&w);
    QStandardItemModel model(2, 1);
    model.setData(model.index(0, 0), "old");
    view->setModel(&model);
    layout->addWidget(limited);
    layout->addWidget(view);
    ASSERT_TRUE(kittest::showAndWait(w));
    EXPECT_TRUE(hvkit::endEditing(&w));  // nothing being edited

    limited->setText("toolong");  // set by code: not acceptable to the validator
    limited->setFocus();
    EXPECT_FALSE(hvkit::endEditing(&w));
    EXPECT_TRUE(limited->hasFocus());
    limited->setText("ok");
    EXPECT_TRUE(hvkit::endEditing(&w));
    EXPECT_TRUE(limited->hasFocus());

    // An item editor with typed text and no Return is committed and closed.
    view->setFocus();
    view->setCurrentIndex(model.index(0, 0));
    view->edit(model.index(0, 0));
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_TRUE(editor);
    editor->selectAll();
    QTest::keyClicks(editor, "new");
    EXPECT_TRUE(hvkit::endEditing(&w));
    EXPECT_EQ(model.data(model.index(0, 0)).toString(), "new");
    EXPECT_FALSE(view->isEditing());
    EXPECT_TRUE(view->hasFocus());

    limited->setText("toolong");
    limited->setFocus();
    hvkit::forceEndEditing(&w);
    EXPECT_TRUE(limited->hasFocus());
}

}  // namespace
