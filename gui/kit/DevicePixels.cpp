#include "gui/kit/DevicePixels.h"

#include <QWidget>
#include <cmath>

namespace hvkit {

qreal deviceScale(const QWidget* w) { return w ? w->devicePixelRatioF() : 1.0; }

qreal onePixel(qreal s) { return s > 0 ? 1.0 / s : 1.0; }

QRectF expandToDevicePixels(const QRectF& r, qreal s) {
    if (s <= 0 || s == 1.0) return QRectF(QPointF(std::floor(r.left()), std::floor(r.top())),
                                          QPointF(std::ceil(r.right()), std::ceil(r.bottom())));
    const QPointF tl(std::floor(r.left() * s) / s, std::floor(r.top() * s) / s);
    const QPointF br(std::ceil(r.right() * s) / s, std::ceil(r.bottom() * s) / s);
    return QRectF(tl, br);
}

qreal roundToDevicePixels(qreal v, qreal s) {
    if (s <= 0) s = 1;
    return std::round(v * s) / s;
}

}  // namespace hvkit
