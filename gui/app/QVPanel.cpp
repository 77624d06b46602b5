/*
 * Puts an event filter on the whole application so that a panel can turn input away from itself
 * and its children, and refuses to close, while its gate answers true. eventFilter and closeEvent
 * each ask ignoresInput() anew, so nothing has to be switched when that answer changes. Closing
 * needs its own check because a close request is not among the input events.
 */
#include "gui/app/QVPanel.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>

namespace {

// Screen readers see a panel as a window of its own (a plain widget would be
// a "filler").
QAccessibleInterface* panelAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("QVPanel") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

}  // namespace

QVPanel::QVPanel(const QString& title, QWidget* parent) : QWidget(parent, Qt::Tool) {
    // Accessible factories are process-wide, so the static's initializer installs this one with
    // the first panel and later panels skip it.
    static const bool factoryInstalled = (QAccessible::installFactory(panelAccessible), true);
    (void)factoryInstalled;
    setWindowTitle(title);
    setAccessibleName(title);
    qApp->installEventFilter(this);
}

QVPanel::~QVPanel() = default;

bool QVPanel::isInputEvent(const QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
        return true;
    default:
        return false;
    }
}

bool QVPanel::eventFilter(QObject* watched, QEvent* event) {
    // A filter on qApp also sees events for objects that are no widgets, so the type test must
    // come before the cast.
    if (!watched->isWidgetType() || !isInputEvent(event)) return false;
    auto* w = static_cast<QWidget*>(watched);
    // A popup opened from the panel is a window of its own, so window() differs and its input
    // passes.
    if (w != this && w->window() != this) return false;
    return ignoresInput();
}

void QVPanel::closeEvent(QCloseEvent* event) {
    if (ignoresInput()) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit willClose();
}
