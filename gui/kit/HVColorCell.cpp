#include "gui/kit/HVColorCell.h"

#include <QPainter>
#include <QPainterPath>

#include "gui/kit/KitAccessible.h"
#include "gui/kit/KitColor.h"

QRectF ColorSwatch::swatchRect(const QRectF& f) {
    QRectF r = f;
    if (r.height() > 16.0) r = QRectF(r.x(), r.y() + (r.height() - 16.0) / 2, r.width(), 16.0);
    if (r.width() > 16.0) r = QRectF(r.x() + (r.width() - 16.0) / 2, r.y(), 16.0, r.height());
    return r;
}

QColor ColorSwatch::lightColor(const QColor& c) {
    auto v = hvkit::toHSB(c);
    v.s *= 0.85;
    v.b *= 0.85;
    return hvkit::fromHSB(v);
}

QColor ColorSwatch::darkColor(const QColor& c) {
    auto v = hvkit::toHSB(c);
    v.h = v.h >= 0.9 ? v.h - 0.9 : v.h + 0.1;
    return hvkit::fromHSB(v);
}

void ColorSwatch::setColor(const std::optional<QColor>& c) {
    color_ = c;
    shading_.reset();
}

void ColorSwatch::draw(QPainter& p, const QRectF& frame, bool highlighted) {
    const QRectF r = swatchRect(frame);
    if (r.isEmpty()) return;
    if (!shading_) {
        const QColor base = color_.value_or(QColor(128, 128, 128));
        QRadialGradient g(QPointF(0.5, 1.0), 0.8, QPointF(0.5, 1.0));
        g.setColorAt(0.0, darkColor(base));
        g.setColorAt(1.0, lightColor(base));
        g.setSpread(QGradient::PadSpread);
        shading_ = g;
    }
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setClipRect(r);
    p.translate(r.topLeft());
    p.scale(r.width(), r.height());
    const QRectF unit(0, 0, 1, 1);
    p.fillRect(unit, *shading_);
    QPainterPath bevel;
    bevel.moveTo(0, 1.0);
    bevel.lineTo(0.1, 0.9);
    bevel.lineTo(0.9, 0.9);
    bevel.lineTo(1.0, 1.0);
    bevel.closeSubpath();
    p.fillPath(bevel, QColor(0, 0, 0, 51));
    if (!highlighted) p.fillRect(unit, QColor::fromRgbF(0, 0, 0, 0.7f));
    QLinearGradient glare(QPointF(0, 0.1), QPointF(0, 0.9));
    glare.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.6f));
    glare.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0));
    p.setClipRect(QRectF(0.1, 0.1, 0.8, 0.8), Qt::IntersectClip);
    p.fillRect(QRectF(0.1, 0.1, 0.8, 0.8), glare);
    p.restore();
}

HVColorCell::HVColorCell(QWidget* parent) : QAbstractButton(parent) {
    hvkit::installKitAccessibility();
    setFocusPolicy(Qt::TabFocus);
}

void HVColorCell::setColor(const std::optional<QColor>& c) {
    swatch_.setColor(c);
    update();
}

void HVColorCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    swatch_.draw(p, QRectF(rect()), isDown() || isChecked());
}
