#include "gui/kit/HVVCTextDelegate.h"

#include <QApplication>
#include <QPainter>
#include <QTextLayout>

namespace {

// Lays the text out in lines no wider than the frame; answers the used size.
QSizeF layoutText(QTextLayout& layout, qreal width) {
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    qreal y = 0, used = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        used = std::max(used, line.naturalTextWidth());
    }
    layout.endLayout();
    return {used, y};
}

}  // namespace

QRectF HVVCTextDelegate::textRect(const QString& text, const QFont& font, const QRectF& frame) {
    QTextLayout layout(text, font);
    const QSizeF s = layoutText(layout, frame.width());
    return QRectF(frame.x(), frame.y() + (frame.height() - s.height()) / 2, s.width(), s.height());
}

void HVVCTextDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    opt.text.clear();
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, p, w);

    const QRectF frame = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, w);
    QTextLayout layout(text, opt.font);
    const QSizeF s = layoutText(layout, frame.width());
    p->save();
    p->setClipRect(frame);
    p->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    layout.draw(p, QPointF(frame.x(), frame.y() + (frame.height() - s.height()) / 2));
    p->restore();
}
