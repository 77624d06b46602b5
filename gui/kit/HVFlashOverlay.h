// Draws attention to a window with a coloured border and coloured areas
// that pulse twice: alpha sin²(2π·t) over 0.4 s, peaks at 0.1 s and 0.3 s.
//
// Linux form: the overlay is a widget inside the window, transparent to the
// mouse, not a separate window 5 points outside the window's frame. X11
// draws translucent top-level windows only under a compositing manager, and
// Wayland does not let a program place one window against another, so the
// 5-point border lies along the inside of the window's edge. Flash areas are
// given, as before, in the coordinates of the larger frame (the window's
// frame grown by 5 on every side) and land on the same spot of the window.
#pragma once

#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class KitClock;

class HVFlashOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kBorder = 5.0;
    static constexpr double kDuration = 0.4;
    static constexpr int kTickMilliseconds = 10;

    // A new overlay over the window, owned by it until its flash ends.
    static HVFlashOverlay* flashOverlayForWindow(QWidget* window, KitClock* clock = nullptr);
    // The frame a flash window would have for a window's frame: 5 larger on
    // every side. Flash areas are given in its coordinates.
    static QRect flashFrameForWindowFrame(const QRect& frame);
    static qreal opacityAt(double elapsed);

    void addFlashRect(const QRectF& rectInFlashFrame);
    void addFlashBorder();
    // Starts the flash; ignored while one runs. The overlay deletes itself
    // after it.
    void flashThenRelease();
    bool isFlashing() const { return timer_.isActive(); }
    qreal flashOpacity() const { return opacity_; }
    const QList<QRectF>& flashRects() const { return rects_; }
    bool hasBorder() const { return border_; }

    // One step of the running flash (the timer's action).
    void tick();

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    HVFlashOverlay(QWidget* window, KitClock* clock);

    KitClock* clock_;
    QTimer timer_;
    bool first_ = false;
    double start_ = 0;
    qreal opacity_ = 0;
    bool border_ = false;
    QList<QRectF> rects_;
};
