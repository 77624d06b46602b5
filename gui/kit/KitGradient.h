// Gradient colour functions as Qt gradient stops: the two-colour function
// (linear from a start to an end colour over [0, 1]) and the stepped function
// of the bars (base colour from t = 0.5 on, the base highlighted by 1 - t
// before it).
#pragma once

#include <QColor>
#include <QGradientStops>

namespace hvkit {

struct TwoColourGradient {
    QColor start, end;
    QColor at(qreal t) const;
    QGradientStops stops() const;
};

// Exact at both ends and on each side of the step at 0.5; Qt interpolates
// linearly between stops, which is what the function does below the step.
QGradientStops steppedGradientStops(const QColor& base);
QColor steppedGradientAt(const QColor& base, qreal t);

}  // namespace hvkit
