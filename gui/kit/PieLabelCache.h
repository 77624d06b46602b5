// The pie chart's labels, laid out once and drawn once per size: a label's
// lines are laid out (centred on the widest) when it is first asked for,
// and the picture of each line, with its shadow, is drawn at a scale and
// device pixel ratio and kept. Lines are kept apart because a live label
// ("Windows" over "152.0 GB" while a handle is dragged) changes only its
// second line from frame to frame. Scales are taken in steps of about 1.5 %,
// never above the scale asked for, so a label that only moves, as later
// slices do during a drag, comes from its pictures.
#pragma once

#include <QFont>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QTextLayout>
#include <list>
#include <memory>

#include "gui/kit/AttributedText.h"

class PieLabelCache {
public:
    struct Line {
        AttributedText text;  // the line's part of the label
        QPointF position;     // of its origin in the label's box
    };
    struct Layout {
        AttributedText label;
        QFont font;
        QList<Line> lines;
        QSizeF used;  // the lines' box from the origin
    };
    struct Picture {
        QImage image;    // premultiplied ARGB32 at the ratio asked for
        QPointF origin;  // where the line's origin lies, in the image's pixels
    };

    const Layout& layout(const AttributedText& label, const QFont& font);
    // The picture of one line of a layout at `scale` (a step) and `dpr`.
    const Picture& picture(const Line& line, const QFont& font, qreal scale, qreal dpr);
    // The step a scale is taken at: the largest not above it.
    static qreal step(qreal scale);
    void clear();
    int picturesDrawn() const { return drawn_; }

private:
    struct Entry {
        AttributedText text;
        QFont font;
        qreal scale, dpr;
        Picture picture;
    };
    std::list<std::shared_ptr<const Layout>> layouts_;  // most recently used first
    std::list<Entry> pictures_;                          // most recently used first
    int drawn_ = 0;
};
