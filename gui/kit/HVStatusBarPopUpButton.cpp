#include "gui/kit/HVStatusBarPopUpButton.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include "base/HVException.h"
#include "gui/kit/DevicePixels.h"
#include "gui/kit/StatusBarItemsAccessible.h"

namespace hvkit {

QFont fontForControlSize(ControlSize s) {
    QFont f = QApplication::font();
    const qreal scale = s == ControlSize::Regular ? 1.0 : s == ControlSize::Small ? 0.85 : 0.7;
    f.setPointSizeF(f.pointSizeF() * scale);
    return f;
}

}  // namespace hvkit

HVStatusBarPopUpButton::HVStatusBarPopUpButton(bool pullsDown, QWidget* parent)
    : QToolButton(parent), pullsDown_(pullsDown) {
    hvkit::installStatusItemAccessibility();
    setAutoRaise(true);
    setPopupMode(QToolButton::InstantPopup);
    setFocusPolicy(Qt::TabFocus);
}

void HVStatusBarPopUpButton::setImage(const QIcon& icon) {
    image_ = icon;
    update();
}

void HVStatusBarPopUpButton::setPopUpMenu(QMenu* menu) {
    menu_ = menu;
    setMenu(menu);
    if (!menu) return;
    connect(menu, &QMenu::triggered, this, [this](QAction* a) {
        if (pullsDown_) return;  // a pull-down keeps its title and marks nothing
        for (QAction* other : menu_->actions()) other->setChecked(other == a);
        update();
    });
}

QString HVStatusBarPopUpButton::title() const {
    if (!pullsDown_ && menu_)
        for (QAction* a : menu_->actions())
            if (a->isChecked()) return a->text();
    return text();
}

int HVStatusBarPopUpButton::arrowSize(hvkit::ControlSize s, bool pullDown) {
    switch (s) {
        case hvkit::ControlSize::Regular: return pullDown ? 9 : 7;
        case hvkit::ControlSize::Small: return pullDown ? 7 : 5;
        case hvkit::ControlSize::Mini: return pullDown ? 5 : 3;
    }
    throw HVException("NSInternalInconsistencyException", "unexpected control size");
}

QList<QRectF> HVStatusBarPopUpButton::arrowRects(const QRectF& f) const {
    if (title().isEmpty()) return {};
    const qreal A = arrowSize(controlSize_, pullsDown_);
    const qreal s = hvkit::deviceScale(this);
    const qreal x = f.x() + f.width() - f.height() / 2 - A;
    // Measured from the top here: the down arrow sits below the middle, the
    // up arrow 1.2 A above it, the pair symmetric about the middle.
    qreal y = (f.height() - A) / 2 + (pullsDown_ ? 0 : 0.6 * A);
    QList<QRectF> rects{hvkit::expandToDevicePixels(QRectF(x, f.y() + y, 2 * A, A), s)};
    if (!pullsDown_) rects.append(hvkit::expandToDevicePixels(QRectF(x, f.y() + y - 1.2 * A, 2 * A, A), s));
    return rects;
}

void HVStatusBarPopUpButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF f(rect());
    if (pullsDown_ && isDown()) {
        QColor tint = palette().color(QPalette::Active, QPalette::Highlight);
        tint.setAlphaF(0.5f);
        p.fillRect(f, tint);
    }
    const QString t = title();
    const QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
    if (t.isEmpty()) {
        if (!image_.isNull()) {
            const QSize is = iconSize();
            image_.paint(&p, QRect(QPoint(int((f.width() - is.width()) / 2), int((f.height() - is.height()) / 2)), is));
        }
        return;
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    const QList<QRectF> arrows = arrowRects(f);
    for (int i = 0; i < arrows.size(); i++) {
        const QRectF r = arrows[i];
        const qreal inset = 0;  // the triangle fills the 2A × A box
        QPainterPath a;
        if (i == 0) {  // down
            a.moveTo(r.left() + inset, r.top());
            a.lineTo(r.right() - inset, r.top());
            a.lineTo(r.center().x(), r.bottom());
        } else {  // up
            a.moveTo(r.left() + inset, r.bottom());
            a.lineTo(r.right() - inset, r.bottom());
            a.lineTo(r.center().x(), r.top());
        }
        a.closeSubpath();
        p.fillPath(a, ink);
    }
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(ink);
    p.setFont(font());
    const qreal room = arrows.isEmpty() ? f.width() : arrows.first().left() - 2;
    p.drawText(QRectF(4, 0, room - 4, f.height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               fontMetrics().elidedText(t, Qt::ElideRight, int(room - 4)));
}
