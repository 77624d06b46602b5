#include "gui/kit/RolloverPopupButton.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPathStroker>

#include "gui/kit/RolloverPill.h"
#include "gui/kit/UnitTextFieldAccessible.h"

RolloverPopupButton::RolloverPopupButton(QWidget* parent) : QAbstractButton(parent) {
    UnitTextFieldAccessible::install();
    setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover, false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void RolloverPopupButton::setMenu(QMenu* menu) {
    if (menu_) disconnect(menu_, nullptr, this, nullptr);
    menu_ = menu;
    if (menu_) {
        connect(menu_, &QMenu::triggered, this, [this](QAction* a) {
            // One selected item: the one picked.
            for (QAction* other : menu_->actions())
                if (other != a && other->isChecked()) other->setChecked(false);
            if (a->isCheckable()) a->setChecked(true);
            updateGeometry();
            update();
            emit selectionChanged(a);
        });
        connect(menu_, &QMenu::aboutToHide, this, [this] {
            setDown(false);
            update();
        });
    }
    updateGeometry();
    update();
}

QAction* RolloverPopupButton::selectedAction() const {
    if (!menu_) return nullptr;
    for (QAction* a : menu_->actions())
        if (a->isChecked()) return a;
    return nullptr;
}

QString RolloverPopupButton::title() const {
    QAction* a = selectedAction();
    return a ? a->text() : text();
}

bool RolloverPopupButton::isMenuOpen() const { return menu_ && menu_->isVisible(); }

QSize RolloverPopupButton::sizeHint() const { return RolloverPill::cellSize(title(), font()).toSize() + QSize(1, 0); }

void RolloverPopupButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const auto state = isDown() || isMenuOpen() ? RolloverPill::State::Pressed
                       : hovered_              ? RolloverPill::State::Hovered
                                               : RolloverPill::State::Normal;
    RolloverPill::draw(p, QRectF(rect()), title(), font(), palette(), state);
}

void RolloverPopupButton::resizeEvent(QResizeEvent* e) {
    QAbstractButton::resizeEvent(e);
    updateMask();
}

void RolloverPopupButton::updateMask() {
    // The mask is whole logical pixels: grown by a pixel and a half so that
    // it never cuts into the pill's smoothed edge. Hits stay exact (hitButton).
    const QPainterPath path = RolloverPill::pathForRect(RolloverPill::drawingRect(QRectF(rect())));
    QPainterPathStroker stroker;
    stroker.setWidth(3.0);
    const QPainterPath grown = path.united(stroker.createStroke(path)).simplified();
    setMask(QRegion(grown.toFillPolygon().toPolygon(), Qt::WindingFill));
}

bool RolloverPopupButton::hitButton(const QPoint& pos) const { return RolloverPill::hits(pos, QRectF(rect())); }

void RolloverPopupButton::setHovered(bool h) {
    if (h == hovered_) return;
    hovered_ = h;
    update();
}

void RolloverPopupButton::mouseMoveEvent(QMouseEvent* e) {
    setHovered(hitButton(e->position().toPoint()));
    QAbstractButton::mouseMoveEvent(e);
}

void RolloverPopupButton::leaveEvent(QEvent* e) {
    setHovered(false);
    QAbstractButton::leaveEvent(e);
}

void RolloverPopupButton::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || !hitButton(e->position().toPoint())) {
        e->ignore();
        return;
    }
    showMenu();
}

void RolloverPopupButton::keyPressEvent(QKeyEvent* e) {
    const bool altDown = e->key() == Qt::Key_Down && (e->modifiers() & Qt::AltModifier);
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || altDown) {
        showMenu();
        return;
    }
    QAbstractButton::keyPressEvent(e);
}

void RolloverPopupButton::showMenu() {
    if (!menu_ || menu_->isEmpty()) return;
    setDown(true);
    update();
    // With an action given, popup() puts that item under the point.
    QAction* selected = selectedAction();
    menu_->popup(mapToGlobal(selected ? QPoint(0, 0) : QPoint(0, height())), selected);
    if (selected) menu_->setActiveAction(selected);
}
