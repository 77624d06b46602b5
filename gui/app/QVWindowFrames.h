// Window frames: the default places of the main window and its panels on
// the screen's usable area, and the text a frame is saved as (QVFrameSaver
// saves and restores each window's frame under its name).
//
// The places were set for a coordinate system whose origin is the screen's
// bottom left; here, as in Qt, y grows downwards from the usable area's top
// edge: the main window 16 from the left and top, the inspector at 810 and
// 54, the operations panel 80 plus the main window's height below the top,
// the warnings panel beside it, 16 to its right.
#pragma once

#include <QRect>
#include <QString>

#include <optional>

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
