// Colour arithmetic the kit's drawing shares: linear blends toward another
// colour, white or black, grey conversion and hue/saturation/brightness
// access that treats the hue of a grey as 0.
#pragma once

#include <QColor>

namespace hvkit {

// (1 - fraction) × from + fraction × to per RGBA component; fraction clamped to [0, 1].
QColor blend(const QColor& from, const QColor& to, qreal fraction);
// Toward the highlight colour (white) or the shadow colour (black) by level.
QColor highlight(const QColor& c, qreal level);
QColor shadow(const QColor& c, qreal level);
// Luma 0.299 R + 0.587 G + 0.114 B, alpha kept.
QColor toGrey(const QColor& c);
// A grey of the given level (0 black, 1 white) and alpha.
QColor grey(qreal level, qreal alpha = 1.0);

struct HSB {
    qreal h, s, b, a;
};
// Qt answers -1 as the hue of an achromatic colour; this answers 0.
HSB toHSB(const QColor& c);
QColor fromHSB(const HSB& hsb);

}  // namespace hvkit
