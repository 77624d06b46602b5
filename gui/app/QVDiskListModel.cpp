/*
 * Feeds a flat two-column table to Qt views straight from a row vector that the caller owns.
 * setRows swaps the pointer inside a model reset, and the counts and cell data read through it on
 * every call. The vector must therefore outlive its use here, and a changed vector needs another
 * setRows before the views notice.
 */
#include "gui/app/QVDiskListModel.h"

#include "base/Localize.h"

void QVDiskListModel::setRows(const std::vector<QVDiskRow>* rows) {
    beginResetModel();
    rows_ = rows;
    endResetModel();
}

const QVDiskRow* QVDiskListModel::rowAt(int row) const {
    return rows_ && row >= 0 && row < static_cast<int>(rows_->size()) ? &(*rows_)[static_cast<size_t>(row)] : nullptr;
}

int QVDiskListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent means a view asks for a row's children; a table has none.
    return parent.isValid() || !rows_ ? 0 : static_cast<int>(rows_->size());
}

int QVDiskListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant QVDiskListModel::data(const QModelIndex& index, int role) const {
    if (!rows_ || !index.isValid() || index.row() >= rowCount()) return {};
    const QVDiskRow& row = (*rows_)[static_cast<size_t>(index.row())];
    if (index.column() == IconColumn) {
        if (role == Qt::DecorationRole) return row.icon;
        // The icon has no words of its own; the detail cell speaks for the row.
        if (role == Qt::AccessibleTextRole) return QString();
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
    case Qt::ToolTipRole: return row.detail.plainText();
    default: return {};
    }
}

QVariant QVDiskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == DetailColumn ? QString::fromStdString(HVLocalized("Disks")) : QString();
}
