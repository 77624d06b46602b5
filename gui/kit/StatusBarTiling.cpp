#include "gui/kit/StatusBarTiling.h"

#include <algorithm>

#include "gui/kit/DevicePixels.h"

namespace {

StatusBarTiling pass(const QList<StatusBarItemGeometry>& items, const QRectF& T, qreal s, qreal R) {
    StatusBarTiling out;
    const qreal p = hvkit::onePixel(s);
    qreal x = T.x();
    bool overflow = false;
    for (const StatusBarItemGeometry& item : items) {
        StatusBarTiling::Placed placed{item.frame, true};
        if (overflow) {
            placed.inBar = false;
            out.items.append(placed);
            continue;
        }
        if (item.hiddenByClient) {
            out.items.append(placed);
            continue;
        }
        QRectF f = item.frame;
        qreal d = 0;
        if (f.height() >= T.height()) {
            f.setHeight(T.height());
            f.moveTop(T.y());
        } else {
            d = hvkit::roundToDevicePixels((T.height() - f.height()) / 2, s);
        }
        if (item.widthSizable) {
            if (T.x() + T.width() > x + R) {
                f.setWidth(T.x() + T.width() - x);
            } else {
                placed.inBar = false;
                out.notAllFit = true;
                f.setWidth(10.0);
            }
            overflow = true;
        } else if ((x + d) + f.width() + d + p + R > T.x() + T.width()) {
            placed.inBar = false;
            out.notAllFit = true;
            overflow = true;
        }
        f.moveLeft(x + d);
        f = hvkit::expandToDevicePixels(f, s);
        x = f.x() + f.width() + d + p;
        placed.frame = f;
        out.items.append(placed);
    }
    return out;
}

}  // namespace

StatusBarTiling StatusBarTiling::tile(const QList<StatusBarItemGeometry>& items, const QRectF& T, qreal s) {
    StatusBarTiling first = pass(items, T, s, 0);
    if (!first.notAllFit) return first;
    return pass(items, T, s, T.height());
}

QRectF StatusBarTiling::tileableRect(const QRectF& b, bool hasThumb, const QRectF& growBox, qreal s) {
    qreal r = hasThumb ? b.height() : 0;
    const QRectF overlap = growBox.intersected(b);
    if (!overlap.isEmpty() && overlap.width() > 0) r = std::max({overlap.width(), b.height(), r});
    const qreal p = hvkit::onePixel(s);
    return QRectF(b.x(), b.y() + p, std::max<qreal>(0, b.width() - r), b.height() - p);
}

QRectF StatusBarTiling::thumbRect(const QRectF& b) {
    return QRectF(b.x() + b.width() - b.height() + 1.0, b.y(), b.height(), b.height());
}
