/*
 * Presents a list of partition operations as a read-only table. The model borrows the list through
 * a pointer and copies nothing, so the owner must keep the vector alive while it is set. After
 * changing its contents the owner calls setRows() again, since that is what tells the views.
 */
#include "gui/app/QVOperationsModel.h"

#include "base/Localize.h"

void QVOperationsModel::setRows(const std::vector<PartOperationInfo>* rows) {
    beginResetModel();
    rows_ = rows;
    endResetModel();
}

int QVOperationsModel::rowCount(const QModelIndex& parent) const {
    // With no list set the table is simply empty.
    return parent.isValid() || !rows_ ? 0 : static_cast<int>(rows_->size());
}

int QVOperationsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant QVOperationsModel::data(const QModelIndex& index, int role) const {
    if (!rows_ || !index.isValid() || index.row() >= static_cast<int>(rows_->size())) return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole) return {};
    static const char* const keys[] = {"Operation", "Partitions", "Disk"};
    const ValueDict& values = (*rows_)[static_cast<size_t>(index.row())].values;
    // The column number picks the key, so the order of keys must follow the column values.
    auto it = values.find(keys[index.column()]);
    // A missing or non-string value shows as an empty cell.
    if (it == values.end() || !it->second.isString()) return QString();
    return QString::fromStdString(it->second.string());
}

QVariant QVOperationsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case OperationColumn: return QString::fromStdString(HVLocalized("Operation"));
    case PartitionsColumn: return QString::fromStdString(HVLocalized("Partitions"));
    case DiskColumn: return QString::fromStdString(HVLocalized("Disk"));
    default: return {};
    }
}
