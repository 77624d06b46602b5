#include "gui/kit/HVStatusField.h"

#include <QMouseEvent>

#include "gui/kit/StatusBarItemsAccessible.h"

HVStatusField::HVStatusField(const QString& text, QWidget* parent) : QLabel(text, parent) {
    hvkit::installStatusItemAccessibility();
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setMouseTracking(true);
    configure(false);
}

void HVStatusField::setIsLink(bool on) {
    isLink_ = on;
    configure(false);
    update();
}

QRect HVStatusField::linkRect() const {
    if (!isLink_) return {};
    return QRect(0, 0, fontMetrics().horizontalAdvance(text()) + 3, height());
}

void HVStatusField::configure(bool underline) {
    QFont f = font();
    f.setUnderline(isLink_ && underline);
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, isLink_ ? QColor(0, 0, 255) : QPalette().color(QPalette::WindowText));
    setPalette(p);
}

void HVStatusField::mouseMoveEvent(QMouseEvent* e) {
    const bool over = linkRect().contains(e->position().toPoint());
    setCursor(over ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (over != isUnderlined()) configure(over);
    QLabel::mouseMoveEvent(e);
}

void HVStatusField::leaveEvent(QEvent* e) {
    if (isUnderlined()) configure(false);
    QLabel::leaveEvent(e);
}

void HVStatusField::mousePressEvent(QMouseEvent* e) {
    emit clicked();
    QLabel::mousePressEvent(e);
}
