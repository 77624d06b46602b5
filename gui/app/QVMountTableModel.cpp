/*
 * Turns an array of mount dictionaries into a flat two-column table. setMounts() copies the
 * strings into rows_, and the cells are served from these copies, so the source value need not
 * outlive the call.
 */
#include "gui/app/QVMountTableModel.h"

#include "base/Localize.h"

namespace {
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// A missing key or a value that is not a string gives an empty cell instead of dropping the row.
QString stringAt(const Value& dict, const char* key) {
    const Value* v = dict.get(key);
    return v && v->isString() ? QString::fromStdString(v->string()) : QString();
}
}  // namespace

void QVMountTableModel::setMounts(const Value& mounts) {
    // The reset makes attached views forget their old indexes before the rows change.
    beginResetModel();
    rows_.clear();
    if (mounts.isArray())
        for (const Value& m : mounts.array()) rows_.emplace_back(stringAt(m, "Partition"), stringAt(m, "Mounted At"));
    endResetModel();
}

int QVMountTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells have no children here.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int QVMountTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant QVMountTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole && role != Qt::ToolTipRole) return {};
    const auto& row = rows_[static_cast<size_t>(index.row())];
    return index.column() == PartitionColumn ? row.first : row.second;
}

QVariant QVMountTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == PartitionColumn ? L("Partition") : L("Mounted At");
}
