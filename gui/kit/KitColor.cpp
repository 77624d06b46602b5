#include "gui/kit/KitColor.h"

#include <algorithm>

namespace hvkit {

QColor blend(const QColor& from, const QColor& to, qreal fraction) {
    const qreal t = std::clamp<qreal>(fraction, 0, 1);
    const QColor a = from.toRgb(), b = to.toRgb();
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                            static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

QColor highlight(const QColor& c, qreal level) {
    QColor white(Qt::white);
    white.setAlphaF(c.alphaF());
    return blend(c, white, level);
}

QColor shadow(const QColor& c, qreal level) {
    QColor black(Qt::black);
    black.setAlphaF(c.alphaF());
    return blend(c, black, level);
}

QColor toGrey(const QColor& c) {
    const QColor r = c.toRgb();
    return grey(0.299 * r.redF() + 0.587 * r.greenF() + 0.114 * r.blueF(), r.alphaF());
}

QColor grey(qreal level, qreal alpha) {
    const float l = static_cast<float>(std::clamp<qreal>(level, 0, 1));
    return QColor::fromRgbF(l, l, l, static_cast<float>(std::clamp<qreal>(alpha, 0, 1)));
}

HSB toHSB(const QColor& c) {
    float h, s, b, a;
    c.toHsv().getHsvF(&h, &s, &b, &a);
    return {h < 0 ? 0.0 : h, s, b, a};
}

QColor fromHSB(const HSB& v) {
    auto unit = [](qreal x) { return static_cast<float>(std::clamp<qreal>(x, 0, 1)); };
    return QColor::fromHsvF(unit(v.h), unit(v.s), unit(v.b), unit(v.a));
}

}  // namespace hvkit
