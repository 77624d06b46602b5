// The rollover pop-up pill: a pale pill-shaped outline (two semicircles
// joined by straight edges) that lights up while hovered and shows a pop-up
// arrow only while hovered or pressed. Geometry, hit test and drawing for a
// frame; the unit field, its table cell and RolloverPopupButton draw with it.
//
// Hover follows mouse-move events of the widget that draws the pill (mouse
// tracking on), re-tested against the pill at every move: there is no
// tracking view and no timer polling the pointer, which Wayland would not
// report. The arrow is drawn, not loaded from an image.
#pragma once

#include <QFont>
#include <QPainterPath>
#include <QPalette>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

class RolloverPill {
public:
    enum class State { Normal, Hovered, Pressed };

    // The pill outline for a rectangle: semicircles of radius h/2 - 0.5
    // about the middles of its left and right edges.
    static QPainterPath pathForRect(const QRectF& r);
    // The drawing rectangle of a frame: inset by half its height
    // horizontally and by 1 vertically.
    static QRectF drawingRect(const QRectF& frame);
    static bool hits(const QPointF& p, const QRectF& frame);

    // Width: title + arrow + (title height + 2) + 4; height: title height + 2.
    static QSizeF cellSize(const QString& title, const QFont& font);
    static QSizeF arrowSize();
    // The title's size, a trailing run of digits measured at 0.8 of the size.
    static QSizeF titleSize(const QString& title, const QFont& font);

    static void draw(QPainter& p, const QRectF& frame, const QString& title, const QFont& font,
                     const QPalette& palette, State state);
    static void drawArrow(QPainter& p, const QRectF& rect, const QColor& colour);
};
