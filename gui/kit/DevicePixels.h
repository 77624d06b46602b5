// Drawing aligned to device pixels. s is the widget's device-pixel ratio.
#pragma once

#include <QRectF>

class QWidget;

namespace hvkit {

qreal deviceScale(const QWidget* w);
// One device pixel in logical units: 1/s.
qreal onePixel(qreal s);
// Scaled by s, made integral outward, scaled back.
QRectF expandToDevicePixels(const QRectF& r, qreal s);
// The nearest multiple of one device pixel.
qreal roundToDevicePixels(qreal v, qreal s);

}  // namespace hvkit
