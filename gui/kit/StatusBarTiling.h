// The status bar's layout as a pure function: items in left-to-right order
// placed from the left, each followed by a one-pixel separator; the first
// item that does not fit and every item after it go out of the bar, and then
// a second pass keeps one bar height free at the right for the overflow mark.
// A width-sizable item takes the rest of the room and ends the row.
//
// Coordinates are the bar's, y growing downwards: the tileable rectangle
// starts below the one-pixel border line along the top.
#pragma once

#include <QList>
#include <QRectF>

struct StatusBarItemGeometry {
    QRectF frame;                 // the item's frame before tiling
    bool hiddenByClient = false;  // takes no room and stays hidden
    bool widthSizable = false;
};

struct StatusBarTiling {
    struct Placed {
        QRectF frame;
        bool inBar = true;  // false: out for lack of room
    };
    QList<Placed> items;
    bool notAllFit = false;

    // T: the tileable rectangle; s: the device-pixel ratio.
    static StatusBarTiling tile(const QList<StatusBarItemGeometry>& items, const QRectF& T, qreal s);
    // The bar's bounds less the reserved room at the right (the thumb's
    // square when there is one, the grow box's width where it overlaps) and
    // the border line at the top.
    static QRectF tileableRect(const QRectF& bounds, bool hasThumb, const QRectF& growBox, qreal s);
    // The thumb: a square as tall as the bar at its right end.
    static QRectF thumbRect(const QRectF& bounds);
};
