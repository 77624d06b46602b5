#include "gui/kit/HVTableView.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QTextLayout>
#include <cmath>

HVTableView::HVTableView(QWidget* parent) : QTableView(parent) {
    setDefaultDropAction(Qt::MoveAction);
    // Tab reaches the table and leaves it for the next control, as the
    // other controls of a window; the arrow keys move between cells.
    setTabKeyNavigation(false);
}

void HVTableView::keyPressEvent(QKeyEvent* e) {
    // Before the base table, which could start an edit on any key.
    if (e->key() == Qt::Key_Backspace || e->key() == Qt::Key_Delete) {
        if (dataSource_) dataSource_->removeRowsFromTableView(this);
        e->accept();
        return;
    }
    QTableView::keyPressEvent(e);
}

void HVTableView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    // Return and Tab end the edit without moving to another cell.
    const auto keep = hint == QAbstractItemDelegate::RevertModelCache ? hint : QAbstractItemDelegate::NoHint;
    QTableView::closeEditor(editor, keep);
    setFocus(Qt::OtherFocusReason);
}

void HVTableView::startDrag(Qt::DropActions) {
    // Rows move, inside the program only: the model's MIME type is the
    // program's own, so no other program accepts it.
    QTableView::startDrag(Qt::MoveAction);
}

HVDynamicRowTableView::HVDynamicRowTableView(QWidget* parent) : HVTableView(parent) {
    setWordWrap(true);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this] { resetCache(); });
}

void HVDynamicRowTableView::setModel(QAbstractItemModel* m) {
    if (model()) disconnect(model(), nullptr, this, nullptr);
    HVTableView::setModel(m);
    if (m) {
        connect(m, &QAbstractItemModel::modelReset, this, [this] { resetCache(); });
        connect(m, &QAbstractItemModel::layoutChanged, this, [this] { resetCache(); });
        connect(m, &QAbstractItemModel::rowsInserted, this, [this] { resetCache(); });
        connect(m, &QAbstractItemModel::rowsRemoved, this, [this] { resetCache(); });
        connect(m, &QAbstractItemModel::columnsInserted, this, [this] { resetCache(); });
        connect(m, &QAbstractItemModel::columnsRemoved, this, [this] { resetCache(); });
        connect(m, &QAbstractItemModel::dataChanged, this, [this] { resetCache(); });
    }
    resetCache();
}

double HVDynamicRowTableView::measureRow(int row) const {
    if (!model()) return 0;
    double tallest = 0;
    for (int c = 0; c < model()->columnCount(rootIndex()); c++) {
        if (isColumnHidden(c)) continue;
        const QModelIndex index = model()->index(row, c, rootIndex());
        QStyleOptionViewItem opt;
        initViewItemOption(&opt);
        // The grid line takes a pixel of the column; the text wraps in what is left.
        opt.rect = QRect(0, 0, columnWidth(c) - (showGrid() ? 1 : 0), 10000);
        opt.features |= QStyleOptionViewItem::WrapText;
        const QSize s = itemDelegateForIndex(index)->sizeHint(opt, index);
        tallest = std::max<double>(tallest, s.height());
        // Text wraps in the cell's text rectangle, inside the style's margins
        // on both sides: lay it out there, so no line is cut off.
        const QString text = index.data(Qt::DisplayRole).toString();
        if (!text.isEmpty()) {
            const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
            QTextLayout layout(text, opt.font);
            QTextOption wrap;
            wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(wrap);
            layout.beginLayout();
            qreal h = 0;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(std::max(1, opt.rect.width() - 2 * margin));
                h += line.height();
            }
            layout.endLayout();
            tallest = std::max<double>(tallest, std::ceil(h) + 2 * margin);
        }
    }
    return tallest;
}

void HVDynamicRowTableView::resetCache() {
    geometry_.reset(model() ? model()->rowCount(rootIndex()) : 0, [this](int row) { return measureRow(row); });
    applyHeights();
}

void HVDynamicRowTableView::applyHeights() {
    if (applying_) return;
    applying_ = true;
    for (int r = 0; r < geometry_.rowCount(); r++) {
        const int h = qRound(geometry_.heightOfRow(r));
        if (h > 0 && verticalHeader()->sectionSize(r) != h) verticalHeader()->resizeSection(r, h);
    }
    applying_ = false;
}
