#include "gui/kit/RolloverPill.h"

#include <QFontMetricsF>
#include <QPainter>

#include "gui/kit/AttributedText.h"
#include "gui/kit/KitColor.h"

namespace {

QFont smallFont(const QFont& font) {
    QFont f = font;
    f.setPointSizeF(font.pointSizeF() * 0.8);
    return f;
}

}  // namespace

QPainterPath RolloverPill::pathForRect(const QRectF& r) {
    const qreal radius = r.height() / 2 - 0.5;
    const qreal cy = r.y() + r.height() / 2;
    const QRectF left(r.x() - radius, cy - radius, 2 * radius, 2 * radius);
    const QRectF right(r.x() + r.width() - radius, cy - radius, 2 * radius, 2 * radius);
    QPainterPath path;
    path.arcMoveTo(left, 90);
    path.arcTo(left, 90, 180);
    path.arcTo(right, 270, 180);
    path.closeSubpath();
    return path;
}

QRectF RolloverPill::drawingRect(const QRectF& f) { return f.adjusted(f.height() / 2, 1.0, -f.height() / 2, -1.0); }

bool RolloverPill::hits(const QPointF& p, const QRectF& frame) { return pathForRect(drawingRect(frame)).contains(p); }

QSizeF RolloverPill::arrowSize() { return {7.0, 4.0}; }

QSizeF RolloverPill::titleSize(const QString& title, const QFont& font) {
    const QFontMetricsF fm(font);
    const int start = AttributedText::trailingDigitRunStart(title);
    if (start < 0) return {fm.horizontalAdvance(title), fm.height()};
    const QFontMetricsF small(smallFont(font));
    return {fm.horizontalAdvance(title.left(start)) + small.horizontalAdvance(title.mid(start)), fm.height()};
}

QSizeF RolloverPill::cellSize(const QString& title, const QFont& font) {
    const QSizeF t = titleSize(title, font);
    return {t.width() + arrowSize().width() + (t.height() + 2.0) + 4.0, t.height() + 2.0};
}

void RolloverPill::drawArrow(QPainter& p, const QRectF& r, const QColor& colour) {
    QPainterPath a;
    a.moveTo(r.left(), r.top());
    a.lineTo(r.right(), r.top());
    a.lineTo(r.center().x(), r.bottom());
    a.closeSubpath();
    p.fillPath(a, colour);
}

void RolloverPill::draw(QPainter& p, const QRectF& F, const QString& title, const QFont& font,
                        const QPalette& palette, State state) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF R = drawingRect(F);
    // The accent stays in inactive windows, like the platform's selection accent.
    const QColor accent = palette.color(QPalette::Active, QPalette::Highlight);
    QColor fill = accent, outline = accent;
    if (state != State::Pressed) {
        const bool hovered = state == State::Hovered;
        fill = hvkit::highlight(accent, hovered ? 0.6 : 0.8);
        outline = hvkit::highlight(accent, hovered ? 0.2 : 0.4);
    }
    const QPainterPath path = pathForRect(R);
    p.fillPath(path, fill);
    p.strokePath(path, QPen(outline, 1.0));

    const QFontMetricsF fm(font);
    if (state != State::Normal) {
        // Bottom of the arrow at R's bottom + descent - x-height (y grows downwards).
        const QSizeF a = arrowSize();
        const qreal bottom = R.bottom() + fm.descent() - fm.xHeight();
        const QColor ink = state == State::Pressed ? palette.color(QPalette::Active, QPalette::HighlightedText)
                                                   : palette.color(QPalette::ButtonText);
        drawArrow(p, QRectF(R.right() - a.width() / 2, bottom - a.height(), a.width(), a.height()), ink);
    }

    const QColor text = state == State::Pressed ? palette.color(QPalette::Active, QPalette::HighlightedText)
                                                : palette.color(QPalette::ButtonText);
    const QSizeF t = titleSize(title, font);
    const qreal dx = (F.width() - t.width()) / 2, dy = (F.height() - t.height()) / 2;
    const qreal baseline = F.y() + dy + fm.ascent();
    p.setPen(text);
    const int start = AttributedText::trailingDigitRunStart(title);
    p.setFont(font);
    const QString head = start < 0 ? title : title.left(start);
    p.drawText(QPointF(F.x() + dx, baseline), head);
    if (start >= 0) {
        p.setFont(smallFont(font));
        p.drawText(QPointF(F.x() + dx + fm.horizontalAdvance(head), baseline), title.mid(start));
    }
    p.restore();
}
