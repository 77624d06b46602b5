#include "GalleryPieces.h"

#include <QPainter>
#include <QTextLayout>

AttributedLabel::AttributedLabel(const AttributedText& text, QWidget* parent) : QWidget(parent), text_(text) {}

QSize AttributedLabel::sizeHint() const {
    QTextLayout layout(text_.plainText(), font());
    layout.setFormats(text_.formatRanges());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    return QSize(qCeil(line.naturalTextWidth()) + 4, qCeil(line.height()) + 4);
}

void AttributedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QTextLayout layout(text_.plainText(), font());
    layout.setFormats(text_.formatRanges());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
    p.setPen(palette().color(QPalette::WindowText));
    layout.draw(&p, QPointF(2, (height() - line.height()) / 2));
}

PillSample::PillSample(const QString& title, RolloverPill::State state, QWidget* parent)
    : QWidget(parent), title_(title), state_(state) {}

QSize PillSample::sizeHint() const { return RolloverPill::cellSize(title_, font()).toSize() + QSize(2, 2); }

void PillSample::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QSizeF s = RolloverPill::cellSize(title_, font());
    RolloverPill::draw(p, QRectF(QPointF(1, 1), s), title_, font(), palette(), state_);
}
