// Pictures of widgets, and icons by name.
#pragma once

#include <QIcon>
#include <QImage>
#include <QRectF>

class QWidget;

namespace hvkit {

// The widget's pixels in r (its coordinates), expanded to whole device
// pixels, at its device-pixel ratio. Hidden widgets are drawn too, and the
// controls take their active look (the active palette stands in for the
// inactive one during the capture). QWidget::grab draws off screen, so no
// auxiliary window is needed for either.
QImage grabRect(QWidget* w, const QRectF& r);

// The icon of that name: an SVG resource ":/icons/NAME.svg" when there is
// one, else ":/icons/NAME.png", else the desktop theme's icon of the name.
// Vector icons are SVG: Qt's image readers draw no PDF.
QIcon imageNamed(const QString& name);

}  // namespace hvkit
