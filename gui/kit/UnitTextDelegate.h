// The unit field as a table's cell: each row shows its quantity (the model's
// EditRole value, an unsigned 64-bit number) in a unit of its own with the
// pill after the text, edits it in a line edit holding the editing form, and
// opens the unit menu for that row when its pill is clicked. A row whose unit
// was never changed follows the delegate's unit.
#pragma once

#include <QHash>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

#include "gui/kit/UnitTextFieldCell.h"

#include <QMenu>

class UnitTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit UnitTextDelegate(QObject* parent = nullptr);

    // The cell every row starts from (unit information, unit, places, multiple).
    UnitTextFieldCell& sourceCell() { return source_; }
    int unitForRow(int row) const;
    void setUnitForRow(int row, int tag);
    // Every row follows the delegate's unit again.
    void flushCellCache() { rowUnits_.clear(); }
    // The cell as row `index` shows it.
    UnitTextFieldCell cellForIndex(const QModelIndex& index) const;
    // The pill of a row in the view's viewport coordinates, for its cell rectangle.
    QRectF popupFrame(const QModelIndex& index, const QRect& cellRect, const QFont& font) const;
    QMenu* openMenu() const { return menu_; }
    // What assistive clients read for a row: the text it shows, and the
    // quantity in base units ("1500000000 bytes"). See UnitTextAccessibleModel.
    QString accessibleText(const QModelIndex& index) const;
    QString accessibleDescription(const QModelIndex& index) const;

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

signals:
    void unitChanged(int row, int tag);

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    void showMenu(const QModelIndex& index, const QRectF& pill, QWidget* view);

    UnitTextFieldCell source_;
    QHash<int, int> rowUnits_;
    QPersistentModelIndex hovered_;
    QMenu* menu_ = nullptr;
};
