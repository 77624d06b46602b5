/*
 * Keeps a window's position and size in the user defaults. An event filter on the window starts a
 * timer on moves and resizes, and its timeout calls save; restore goes the other way through
 * savedFrame, which rejects frames outside the allowed area. The defaults object is not owned and
 * must outlive the saver.
 */
#include "gui/app/QVFrameSaver.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "gui/app/QVUserDefaults.h"
#include "gui/app/QVWindowFrames.h"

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
    // Touching a screen's available area is enough; the frame need not fit inside it.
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
    // pos and size are the counterparts of the move and resize in restore, so a saved frame reads
    // back unchanged.
    const QRect frame(window_->pos(), window_->size());
    const QString text = QVWindowFrames::frameString(frame);
    if (defaults_->stringForKey(QVWindowFrames::settingsKey(name_)) == text) return;
    defaults_->setObject(QVWindowFrames::settingsKey(name_), text);
}

bool QVFrameSaver::eventFilter(QObject* watched, QEvent* event) {
    // Starting a running timer begins its 250 ms anew: moves at 0, 100 and 200 ms give one save at
    // about 450. Changes to a hidden window are not recorded.
    if (autosave_ && watched == window_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
        window_->isVisible())
        timer_.start();
    return false;
}
