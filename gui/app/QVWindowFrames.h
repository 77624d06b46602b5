// Window frames: the default places of the main window and its panels on
// the screen's usable area, and each window's frame saved in the user
// defaults under its name ("Main Window", "Inspector", ...) and restored.
//
// The places were set for a coordinate system whose origin is the screen's
// bottom left; here, as in Qt, y grows downwards from the usable area's top
// edge: the main window 16 from the left and top, the inspector at 810 and
// 54, the operations panel 80 plus the main window's height below the top,
// the warnings panel beside it, 16 to its right.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>

#include <optional>

class QVUserDefaults;
class QWidget;

struct QVDefaultFrames {
    QRect mainWindow, inspector, operationsPanel, warningsPanel;
};

namespace QVWindowFrames {

QVDefaultFrames defaultFrames(const QRect& usableArea, QSize mainWindow, QSize inspector, QSize operationsPanel,
                              QSize warningsPanel);

// "x y width height" in screen coordinates (top left of the frame, size of
// the contents), and back; none for text that is no frame or an empty one.
QString frameString(const QRect& frame);
std::optional<QRect> frameFromString(const QString& text);

// The settings key a frame name is saved under.
QString settingsKey(const QString& name);

}  // namespace QVWindowFrames

// Saves one window's frame under its name whenever it moves or resizes (a
// moment later, once the moves settle) and when asked; restores it.
class QVFrameSaver : public QObject {
    Q_OBJECT
public:
    QVFrameSaver(QWidget* window, QVUserDefaults* defaults, const QString& name);

    const QString& name() const { return name_; }
    // The saved frame, when there is one that lies on a screen.
    std::optional<QRect> savedFrame() const;
    // Places the window at its saved frame; false when none was saved.
    bool restore();
    // Saves the window's frame now.
    void save();
    // From now on the frame is saved after every move and resize.
    void setAutosave(bool on) { autosave_ = on; }
    // The area a saved frame must touch to be used (default: any screen's).
    void setScreenArea(std::optional<QRect> area) { area_ = area; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    QVUserDefaults* defaults_;
    QString name_;
    bool autosave_ = false;
    std::optional<QRect> area_;
    QTimer timer_;
};
