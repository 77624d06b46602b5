#include "gui/kit/WindowNoMiniaturize.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace hvkit {

void removeMinimizeButton(QWidget* window) {
    Qt::WindowFlags f = window->windowFlags();
    const Qt::WindowFlags type = f & Qt::WindowType_Mask;
    if (!(f & Qt::CustomizeWindowHint)) {
        // Without the customise hint the window manager's defaults apply:
        // spell out the usual buttons so that only minimise goes.
        f |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (type == Qt::Window) f |= Qt::WindowMaximizeButtonHint;
    }
    f &= ~Qt::WindowMinimizeButtonHint;
    if (f != window->windowFlags()) window->setWindowFlags(f);
}

NoMiniaturizePolicy* NoMiniaturizePolicy::install() {
    auto* policy = new NoMiniaturizePolicy(qApp);
    qApp->installEventFilter(policy);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isWindow() && !(w->windowFlags() & Qt::Popup)) removeMinimizeButton(w);
    return policy;
}

bool NoMiniaturizePolicy::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Polish && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        const Qt::WindowType type = w->windowType();
        if (w->isWindow() && (type == Qt::Window || type == Qt::Dialog)) removeMinimizeButton(w);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace hvkit
