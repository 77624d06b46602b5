#include "gui/app/QVWindowFrames.h"

#include <QStringList>

namespace QVWindowFrames {

QVDefaultFrames defaultFrames(const QRect& a, QSize main, QSize inspector, QSize ops, QSize warnings) {
    QVDefaultFrames f;
    f.mainWindow = QRect(a.left() + 16, a.top() + 16, main.width(), main.height());
    f.inspector = QRect(a.left() + 810, a.top() + 54, inspector.width(), inspector.height());
    const int below = a.top() + 80 + main.height();
    f.operationsPanel = QRect(a.left() + 16, below, ops.width(), ops.height());
    f.warningsPanel = QRect(f.operationsPanel.left() + ops.width() + 16, below, warnings.width(), warnings.height());
    return f;
}

QString frameString(const QRect& r) {
    return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

std::optional<QRect> frameFromString(const QString& text) {
    const QStringList parts = text.simplified().split(' ', Qt::SkipEmptyParts);
    if (parts.size() != 4) return std::nullopt;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].toInt(&ok);
        if (!ok) return std::nullopt;
    }
    if (v[2] <= 0 || v[3] <= 0 || v[2] > 100000 || v[3] > 100000) return std::nullopt;
    return QRect(v[0], v[1], v[2], v[3]);
}

QString settingsKey(const QString& name) { return QStringLiteral("WindowFrames/") + name; }

}  // namespace QVWindowFrames
