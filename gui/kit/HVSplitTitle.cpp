#include "gui/kit/HVSplitTitle.h"

#include <QPainter>

#include "gui/kit/DevicePixels.h"
#include "gui/kit/KitColor.h"

HVSplitTitle::HVSplitTitle(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QGradientStops HVSplitTitle::gradientStops() {
    // The base highlighted by max(0, 0.6 - t): linear down to t = 0.6, flat after.
    const QColor base = hvkit::grey(0.9);
    return {{0.0, hvkit::highlight(base, 0.6)}, {0.6, base}, {1.0, base}};
}

void HVSplitTitle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const qreal s = hvkit::deviceScale(this);
    const QRectF b(rect());
    const QRectF B = hvkit::expandToDevicePixels(b, s);
    QLinearGradient g(QPointF(0, B.top()), QPointF(0, B.bottom()));
    g.setStops(gradientStops());
    g.setSpread(QGradient::PadSpread);
    p.fillRect(b, g);
    const qreal px = hvkit::onePixel(s);
    p.fillRect(QRectF(0, b.height() - px, b.width(), px), hvkit::grey(0.75));
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    const QFontMetricsF fm(font());
    p.drawText(QPointF(4.0, (b.height() - fm.height()) / 2 + fm.ascent()), text());
}
