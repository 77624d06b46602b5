#include "gui/app/QVWindowFrames.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <QWidget>

#include "gui/app/QVUserDefaults.h"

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

QVFrameSaver::QVFrameSaver(QWidget* window, QVUserDefaults* defaults, const QString& name)
    : QObject(window), window_(window), defaults_(defaults), name_(name) {
    timer_.setSingleShot(true);
    timer_.setInterval(250);
    connect(&timer_, &QTimer::timeout, this, &QVFrameSaver::save);
    window->installEventFilter(this);
}

std::optional<QRect> QVFrameSaver::savedFrame() const {
    auto frame = QVWindowFrames::frameFromString(defaults_->stringForKey(QVWindowFrames::settingsKey(name_)));
    if (!frame) return std::nullopt;
    // A frame left on a screen that is gone is not used.
    if (area_) return area_->intersects(*frame) ? frame : std::nullopt;
    for (QScreen* s : QGuiApplication::screens())
        if (s->availableGeometry().intersects(*frame)) return frame;
    return std::nullopt;
}

bool QVFrameSaver::restore() {
    auto frame = savedFrame();
    if (!frame || !window_) return false;
    window_->resize(frame->size());
    window_->move(frame->topLeft());
    return true;
}

void QVFrameSaver::save() {
    if (!window_) return;
    const QRect frame(window_->pos(), window_->size());
    const QString text = QVWindowFrames::frameString(frame);
    if (defaults_->stringForKey(QVWindowFrames::settingsKey(name_)) == text) return;
    defaults_->setObject(QVWindowFrames::settingsKey(name_), text);
}

bool QVFrameSaver::eventFilter(QObject* watched, QEvent* event) {
    if (autosave_ && watched == window_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
        window_->isVisible())
        timer_.start();
    return false;
}
