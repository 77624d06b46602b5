#include "gui/kit/HVIconTextDelegate.h"

#include <QApplication>
#include <QPainter>

#include "gui/kit/HVStringWithIcon.h"

HVIconTextDelegate::HVIconTextDelegate(QObject* parent) : QStyledItemDelegate(parent) {
    HVStringWithIcon::registerMetaType();
}

QRectF HVIconTextDelegate::iconRect(const QRectF& f) { return QRectF(f.x(), f.y() + f.height() / 2 - 8.0, 16.0, 16.0); }

QRectF HVIconTextDelegate::textFrame(const QRectF& f) { return f.adjusted(20.0, 0, 0, 0); }

void HVIconTextDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    QIcon icon = opt.icon;
    QString text = opt.text;
    const QVariant v = index.data(Qt::DisplayRole);
    if (v.canConvert<HVStringWithIcon>() && v.metaType() == QMetaType::fromType<HVStringWithIcon>()) {
        const auto s = v.value<HVStringWithIcon>();
        icon = s.icon();
        text = s.string();
    }
    opt.text.clear();
    opt.icon = QIcon();
    opt.features &= ~QStyleOptionViewItem::HasDecoration;
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, p, w);
    const QRectF frame = QRectF(option.rect);
    if (!icon.isNull()) icon.paint(p, iconRect(frame).toRect());
    const QRectF tf = textFrame(frame);
    p->save();
    p->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    p->setFont(opt.font);
    // Names from outside the program: always plain text.
    p->drawText(tf, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                opt.fontMetrics.elidedText(text, Qt::ElideRight, static_cast<int>(tf.width())));
    p->restore();
}

QSize HVIconTextDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QString text = index.data(Qt::DisplayRole).toString();
    const QVariant v = index.data(Qt::DisplayRole);
    if (v.metaType() == QMetaType::fromType<HVStringWithIcon>()) text = v.value<HVStringWithIcon>().string();
    return QSize(20 + option.fontMetrics.horizontalAdvance(text) + 4, std::max(18, option.fontMetrics.height() + 2));
}
