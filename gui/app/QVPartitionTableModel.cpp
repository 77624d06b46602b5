/*
 * Feeds a Qt table view from a vector of partition entries that the model points to but does not
 * own. A view's questions go through data(), which finds the row's entry with entryAt() and picks
 * a value by column and role. Whoever owns the vector must keep it alive while it is set, and call
 * setRows() again when its contents change, since nothing else here tells the views.
 */
#include "gui/app/QVPartitionTableModel.h"

#include <QLocale>

#include "base/Localize.h"
#include "gui/kit/UnitTextDelegate.h"

namespace {
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }
}  // namespace

void QVPartitionTableModel::setRows(const std::vector<QVPartitionEntry>* rows) {
    // The pointer changes between the two reset calls, so that attached views drop their old
    // indexes and read everything again. Null is allowed and gives an empty table.
    beginResetModel();
    rows_ = rows;
    endResetModel();
}

const QVPartitionEntry* QVPartitionTableModel::entryAt(int row) const {
    // Null for a row out of range or when no rows are set, so callers test the pointer, not the
    // row.
    return rows_ && row >= 0 && row < static_cast<int>(rows_->size()) ? &(*rows_)[static_cast<size_t>(row)] : nullptr;
}

int QVPartitionTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent means a cell, and cells of a flat table have no children.
    return parent.isValid() || !rows_ ? 0 : static_cast<int>(rows_->size());
}

int QVPartitionTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant QVPartitionTableModel::data(const QModelIndex& index, int role) const {
    const QVPartitionEntry* e = index.isValid() ? entryAt(index.row()) : nullptr;
    if (!e) return {};
    // Answered before the switch, so every column of a row shows the same tooltip.
    if (role == Qt::ToolTipRole) return e->detail.plainText();
    switch (index.column()) {
    case ColorColumn:
        if (role == Qt::DecorationRole) return e->color;
        if (role == Qt::AccessibleTextRole) return QString();
        return {};
    case NameColumn:
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QString::fromStdString(e->name);
        return {};
    case TypeColumn:
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QString::fromStdString(e->type);
        return {};
    case SizeColumn:
        if (role == Qt::EditRole) return QVariant::fromValue<quint64>(e->size);
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            // Uses the text of the unit cell, so that what is read aloud matches what is shown;
            // without a delegate it falls back to the plain number in the user's locale.
            if (sizeDelegate_) return sizeDelegate_->cellForIndex(index).valueWithUnit();
            return QLocale().toString(qulonglong(e->size));
        }
        if (role == Qt::AccessibleDescriptionRole)
            return L("%1 bytes").arg(QLocale::c().toString(qulonglong(e->size)));
        return {};
    default: return {};
    }
}

QVariant QVPartitionTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case NameColumn: return L("Name");
    case TypeColumn: return L("Type");
    case SizeColumn: return L("Size");
    default: return QString();
    }
}
