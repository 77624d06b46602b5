// A flat pop-up or pull-down button for the status bar. A pop-up shows the
// selected item's title with a pair of small arrows; a pull-down keeps its
// own title (or image) and shows one larger down arrow; with an image and no
// title the image alone is drawn, centred, without arrows. Arrows are drawn
// by hand at the sizes of the control-size table.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QToolButton>

#include "gui/kit/KitControlSize.h"

class QMenu;

class HVStatusBarPopUpButton : public QToolButton {
    Q_OBJECT
public:
    explicit HVStatusBarPopUpButton(bool pullsDown = false, QWidget* parent = nullptr);

    bool pullsDown() const { return pullsDown_; }
    void setImage(const QIcon& icon);
    QIcon image() const { return image_; }
    void setControlSize(hvkit::ControlSize s) { controlSize_ = s, update(); }
    hvkit::ControlSize controlSize() const { return controlSize_; }
    void setPopUpMenu(QMenu* menu);
    // The selected item's text for a pop-up, else the button's text.
    QString title() const;

    // The arrow's size A for a control size and kind; throws on a size
    // outside the table ("unexpected control size").
    static int arrowSize(hvkit::ControlSize s, bool pullDown);
    // The arrows' rectangles for a frame: one for a pull-down, the down and
    // then the up arrow for a pop-up; none without a title.
    QList<QRectF> arrowRects(const QRectF& frame) const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool pullsDown_;
    QIcon image_;
    hvkit::ControlSize controlSize_ = hvkit::ControlSize::Small;
    QPointer<QMenu> menu_;
};
