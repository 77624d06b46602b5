#include "gui/kit/KitGradient.h"

#include "gui/kit/KitColor.h"

namespace hvkit {

QColor TwoColourGradient::at(qreal t) const { return blend(start, end, t); }

QGradientStops TwoColourGradient::stops() const { return {{0.0, start}, {1.0, end}}; }

QColor steppedGradientAt(const QColor& base, qreal t) { return t >= 0.5 ? base : highlight(base, 1.0 - t); }

QGradientStops steppedGradientStops(const QColor& base) {
    constexpr qreal kJustBelow = 0.5 - 1e-6;
    return {{0.0, steppedGradientAt(base, 0.0)},
            {kJustBelow, steppedGradientAt(base, kJustBelow)},
            {0.5, base},
            {1.0, base}};
}

}  // namespace hvkit
