/*
 * Lets a callback veto closing the window; with no callback set, the close goes ahead.
 */
#include "gui/app/QVMainWindow.h"

#include <QCloseEvent>

QVMainWindow::QVMainWindow(QWidget* parent) : QMainWindow(parent) { setObjectName("mainWindow"); }

void QVMainWindow::closeEvent(QCloseEvent* event) {
    if (shouldClose_ && !shouldClose_(this)) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
