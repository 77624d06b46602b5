/*
 * Draws table cells over a gradient selection. Each paint works on its own copy of the style
 * option and calls paintSelection first, because whatever is drawn later lies on top of it. The
 * icon, two-line and size cells use the answer of that call to switch to their selected look; the
 * swatch looks the same either way.
 */
#include "gui/app/QVTableCells.h"

#include <QApplication>
#include <QPainter>

#include "gui/kit/HVColorCell.h"
#include "gui/kit/HVGradientTableView.h"

namespace {

QColor inkFor(const QStyleOptionViewItem& option, bool selected) {
    return selected ? QColor(Qt::white) : option.palette.color(QPalette::Text);
}

}  // namespace

QVIconCellDelegate::QVIconCellDelegate(HVGradientTableView* view) : QStyledItemDelegate(view), view_(view) {}

void QVIconCellDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const bool selected = HVGradientTableDelegate::paintSelection(p, opt, index, view_);
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    // Checked only after the selection is painted, so a row without an icon still shows as
    // selected.
    if (icon.isNull()) return;
    // Leaves at least two pixels free on each side: a 40 by 40 cell gives 32, a cell 24 high gives
    // at most 20.
    const int side = std::min({32, opt.rect.width() - 4, opt.rect.height() - 4});
    if (side <= 0) return;
    const QRect r(opt.rect.x() + (opt.rect.width() - side) / 2, opt.rect.y() + (opt.rect.height() - side) / 2, side, side);
    icon.paint(p, r, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);
}

QSize QVIconCellDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {40, 40}; }

QVTwoLineCellDelegate::QVTwoLineCellDelegate(HVGradientTableView* view) : QStyledItemDelegate(view), view_(view) {}

void QVTwoLineCellDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    // Brings in the font the model sets for this index, which both lines are then measured and
    // drawn with.
    initStyleOption(&opt, index);
    const bool selected = HVGradientTableDelegate::paintSelection(p, opt, index, view_);
    const QString text = index.data(Qt::DisplayRole).toString();
    // Only the first line break splits the text. Without one, the whole text is the bold line and
    // the rest stays empty.
    const qsizetype br = text.indexOf('\n');
    const QString first = br < 0 ? text : text.left(br);
    const QString rest = br < 0 ? QString() : text.mid(br + 1);
    QFont bold = opt.font;
    bold.setBold(true);
    const QFontMetrics fb(bold), fp(opt.font);
    const int height = fb.height() + (rest.isEmpty() ? 0 : fp.height());
    const QRect area = opt.rect.adjusted(4, 0, -4, 0);
    // Centres the two lines as one block: with line heights of 16 and 15 in an area 40 high, the
    // text starts 4 pixels down.
    int y = area.y() + (area.height() - height) / 2;
    // The painter is shared with the cells drawn after this one, so the pen and font must not leak
    // out.
    p->save();
    p->setPen(inkFor(opt, selected));
    // Names come from disks: drawn as plain text, elided, never interpreted.
    p->setFont(bold);
    p->drawText(QRect(area.x(), y, area.width(), fb.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                fb.elidedText(first, Qt::ElideRight, area.width()));
    y += fb.height();
    if (!rest.isEmpty()) {
        p->setFont(opt.font);
        // Elided in the middle, so both the start and the end of a long second line stay readable,
        // whereas the first line loses its end.
        p->drawText(QRect(area.x(), y, area.width(), fp.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    fp.elidedText(rest, Qt::ElideMiddle, area.width()));
    }
    p->restore();
}

QSize QVTwoLineCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QFont bold = option.font;
    bold.setBold(true);
    const QString text = index.data(Qt::DisplayRole).toString();
    int width = 0;
    // Measures the plain lines in bold too, so the width leans towards too much rather than too
    // little.
    for (const QString& line : text.split('\n')) width = std::max(width, QFontMetrics(bold).horizontalAdvance(line));
    // The 8 added to the width matches the 4 pixels paint leaves free on each side. Line heights
    // of 16 and 15 come to 39 and are raised to 40; 18 and 17 give 43.
    return {width + 8, std::max(40, QFontMetrics(bold).height() + QFontMetrics(option.font).height() + 8)};
}

QVSwatchCellDelegate::QVSwatchCellDelegate(HVGradientTableView* view) : QStyledItemDelegate(view), view_(view) {}

void QVSwatchCellDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    HVGradientTableDelegate::paintSelection(p, opt, index, view_);
    const QVariant c = index.data(Qt::DecorationRole);
    // A row without a colour keeps just its selection background.
    if (!c.canConvert<QColor>()) return;
    ColorSwatch swatch;
    swatch.setColor(c.value<QColor>());
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    swatch.draw(*p, QRectF(opt.rect).adjusted(2, 2, -2, -2), true);
    p->restore();
}

QSize QVSwatchCellDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {24, 20}; }

QVSizeCellDelegate::QVSizeCellDelegate(HVGradientTableView* view) : UnitTextDelegate(view), view_(view) {}

void QVSizeCellDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    const bool selected = HVGradientTableDelegate::paintSelection(p, opt, index, view_);
    // The cell itself draws no selection of the style's over the gradient.
    opt.state &= ~QStyle::State_Selected;
    // Changes only the copied palette, so the white text stays confined to this cell. The unit
    // cell's paint below receives that copy and not the caller's option.
    if (selected)
        for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
            opt.palette.setColor(role, Qt::white);
    UnitTextDelegate::paint(p, opt, index);
}
