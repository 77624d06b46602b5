// Cells of the main window's tables that the gradient table's own cell does
// not draw, each over the table's selection gradient: a disk's icon, a
// disk's two-line detail (its name in bold over its device path), a
// partition's colour swatch, and sizes in a unit of the row's own.
#pragma once

#include <QStyledItemDelegate>

#include "gui/kit/UnitTextDelegate.h"

class HVGradientTableView;

// The icon of the decoration role, centred, at most 32 by 32.
class QVIconCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit QVIconCellDelegate(HVGradientTableView* view);
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    HVGradientTableView* view_;
};

// The display text's first line in bold, the rest plain, centred
// vertically; white on the selection.
class QVTwoLineCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit QVTwoLineCellDelegate(HVGradientTableView* view);
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    HVGradientTableView* view_;
};

// The colour of the decoration role as a swatch.
class QVSwatchCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit QVSwatchCellDelegate(HVGradientTableView* view);
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    HVGradientTableView* view_;
};

// The unit cell over the selection gradient, its text white there.
class QVSizeCellDelegate : public UnitTextDelegate {
    Q_OBJECT
public:
    explicit QVSizeCellDelegate(HVGradientTableView* view);
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    HVGradientTableView* view_;
};
