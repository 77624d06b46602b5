#include "gui/kit/HVGradientTableView.h"

#include <QApplication>
#include <QHeaderView>
#include <QPaintEvent>
#include <QPainter>

#include "gui/kit/KitColor.h"

using hvkit::HSB;

GradientTableColours GradientTableColours::fromAccent(const QColor& accent) {
    const HSB a = hvkit::toHSB(accent);
    GradientTableColours c;
    c.activeTop = hvkit::fromHSB({a.h, 0.9 * a.s, std::min(1.0, 1.05 * a.b), a.a});
    c.activeBottom = hvkit::fromHSB({a.h, a.s, 0.95 * a.b, a.a});
    c.inactiveTop = hvkit::blend(hvkit::blend(hvkit::toGrey(c.activeTop), Qt::white, 0.6), c.activeTop, 0.3);
    c.inactiveBottom = hvkit::blend(hvkit::blend(hvkit::toGrey(c.activeBottom), Qt::white, 0.4), c.activeBottom, 0.3);
    c.background = hvkit::fromHSB({a.h, 0.05 * a.s, 0.95, a.a});
    c.greyBackground = hvkit::toGrey(c.background);
    c.line = accent;
    c.inactiveLine = hvkit::blend(hvkit::toGrey(accent), accent, 0.3);
    return c;
}

HVGradientTableView::HVGradientTableView(QWidget* parent)
    : QTableView(parent),
      colours_(GradientTableColours::fromAccent(QApplication::palette().color(QPalette::Active, QPalette::Highlight))) {
    setItemDelegate(new HVGradientTableDelegate(this));
    setSelectionBehavior(SelectRows);
    setShowGrid(false);
    setFocusPolicy(Qt::TabFocus);
}

void HVGradientTableView::setCanClickToFocus(bool on) {
    canClickToFocus_ = on;
    setFocusPolicy(on ? Qt::StrongFocus : Qt::TabFocus);
}

bool HVGradientTableView::isFocused() const {
    QWidget* f = QApplication::focusWidget();
    return window()->isActiveWindow() && f && (f == this || isAncestorOf(f));
}

std::pair<int, int> HVGradientTableView::selectedRunOf(int row) const {
    auto* sel = selectionModel();
    if (!sel || !sel->isRowSelected(row, rootIndex())) return {-1, -1};
    int first = row, last = row;
    while (first > 0 && sel->isRowSelected(first - 1, rootIndex())) first--;
    const int rows = model()->rowCount(rootIndex());
    while (last + 1 < rows && sel->isRowSelected(last + 1, rootIndex())) last++;
    return {first, last};
}

void HVGradientTableView::paintEvent(QPaintEvent* e) {
    {
        QPainter p(viewport());
        p.fillRect(e->rect(), isFocused() || window()->isActiveWindow() ? colours_.background : colours_.greyBackground);
    }
    QTableView::paintEvent(e);
}

void HVGradientTableView::changeEvent(QEvent* e) {
    QTableView::changeEvent(e);
    if (e->type() == QEvent::ActivationChange) viewport()->update();
}

void HVGradientTableView::focusInEvent(QFocusEvent* e) {
    QTableView::focusInEvent(e);
    viewport()->update();
}

void HVGradientTableView::focusOutEvent(QFocusEvent* e) {
    QTableView::focusOutEvent(e);
    viewport()->update();
}

void HVGradientTableView::selectionChanged(const QItemSelection& s, const QItemSelection& d) {
    QTableView::selectionChanged(s, d);
    viewport()->update();  // runs change shape as a whole
}

HVGradientTableDelegate::HVGradientTableDelegate(HVGradientTableView* view) : QStyledItemDelegate(view), view_(view) {}

bool HVGradientTableDelegate::paintSelection(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& index,
                                             const HVGradientTableView* view) {
    if (!(opt.state & QStyle::State_Selected) || !view) return false;
    const bool focused = view->isFocused();
    const auto& c = view->colours();
    // One gradient over the whole run, given in viewport coordinates, so
    // the cells of a run join without a seam.
    const auto [first, last] = view->selectedRunOf(index.row());
    const qreal top = view->rowViewportPosition(first);
    const qreal bottom = view->rowViewportPosition(last) + view->rowHeight(last);
    QLinearGradient g(QPointF(0, top), QPointF(0, bottom - 1.0));
    g.setColorAt(0, focused ? c.activeTop : c.inactiveTop);
    g.setColorAt(1, focused ? c.activeBottom : c.inactiveBottom);
    p->fillRect(opt.rect, g);
    if (index.row() == last)
        p->fillRect(QRectF(opt.rect.x(), bottom - 1.0, opt.rect.width(), 1.0), focused ? c.line : c.inactiveLine);
    return true;
}

void HVGradientTableDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const bool selected = paintSelection(p, opt, index, view_);
    const bool focused = view_->isFocused();
    const QString text = opt.text;
    if (text.isEmpty()) return;
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, w);
    const QVariant fg = index.data(Qt::ForegroundRole);
    QColor ink = fg.isValid() ? fg.value<QBrush>().color() : opt.palette.color(QPalette::Text);
    p->save();
    p->setFont(opt.font);
    const int flags = int(opt.displayAlignment) | Qt::TextSingleLine;
    const QString shown = opt.fontMetrics.elidedText(text, opt.textElideMode, textRect.width());
    if (selected) {
        // The view's own text colour (initStyleOption put the item's into opt).
        const bool plain = !fg.isValid() || ink == QColor(Qt::black) || ink == option.palette.color(QPalette::Text);
        if (plain) ink = Qt::white;
        p->setPen(QColor::fromRgbF(0, 0, 0, focused ? 0.7f : 0.3f));
        p->drawText(QRectF(textRect).translated(0, 1.5), flags, shown);
    }
    p->setPen(ink);
    p->drawText(textRect, flags, shown);
    p->restore();
}
