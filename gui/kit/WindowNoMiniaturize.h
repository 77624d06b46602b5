// Windows without a minimise button. On Linux the window manager draws the
// buttons: the flags below become a _MOTIF_WM_HINTS request without the
// minimise function and decoration, which most X11 window managers honour;
// some, and Wayland compositors, may still offer minimising.
#pragma once

#include <QObject>

class QWidget;

namespace hvkit {

// The window's own flags, the minimise hint taken out and the rest kept.
void removeMinimizeButton(QWidget* window);

// Applied by an application-wide event filter to every top-level widget as
// it is polished, dialogs that Qt makes itself included.
class NoMiniaturizePolicy : public QObject {
    Q_OBJECT
public:
    explicit NoMiniaturizePolicy(QObject* parent = nullptr) : QObject(parent) {}
    // Installs the filter on the application.
    static NoMiniaturizePolicy* install();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace hvkit
