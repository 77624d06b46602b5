#include "gui/kit/ImageGrabbing.h"

#include <QFile>
#include <QWidget>

#include "gui/kit/DevicePixels.h"

namespace hvkit {

QImage grabRect(QWidget* w, const QRectF& r) {
    const qreal s = deviceScale(w);
    const QRect area = expandToDevicePixels(r, s).toAlignedRect();
    const bool ownPalette = w->testAttribute(Qt::WA_SetPalette);
    const QPalette saved = w->palette();
    QPalette active = saved;
    for (int role = 0; role < QPalette::NColorRoles; role++) {
        const auto cr = static_cast<QPalette::ColorRole>(role);
        active.setColor(QPalette::Inactive, cr, saved.color(QPalette::Active, cr));
    }
    w->setPalette(active);
    const QImage image = w->grab(area).toImage();
    w->setPalette(ownPalette ? saved : QPalette());
    return image;
}

QIcon imageNamed(const QString& name) {
    for (const char* ext : {".svg", ".png"}) {
        const QString path = QStringLiteral(":/icons/") + name + QLatin1String(ext);
        if (QFile::exists(path)) return QIcon(path);
    }
    return QIcon::fromTheme(name);
}

}  // namespace hvkit
