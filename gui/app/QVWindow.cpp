#include "gui/app/QVWindow.h"

#include <QAccessibleWidget>
#include <QCloseEvent>

namespace {

QAccessibleInterface* windowAccessible(const QString&, QObject* object) {
    if (auto* window = qobject_cast<QVWindow*>(object)) return new QAccessibleWidget(window, QAccessible::Window);
    return nullptr;
}

}  // namespace

QVWindow::QVWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    static const bool factoryInstalled = (QAccessible::installFactory(windowAccessible), true);
    (void)factoryInstalled;
}

QVWindow::~QVWindow() = default;

void QVWindow::closeEvent(QCloseEvent* event) {
    if (shouldClose_ && !shouldClose_()) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}
