/*
 * Shows the partitions of a held map as a flat table and passes edits and drops to the window's
 * hooks instead of changing the map itself. setMap swaps the whole content, and the views read it
 * through partitionAt. A drag goes from mimeData through encodeRows to bytes, and canDropMimeData
 * and dropMimeData decode them again before asking the hooks. An unset hook refuses its action.
 */
#include "gui/app/QVPartitionMapTableModel.h"

#include <QLocale>
#include <QMimeData>
#include <QtEndian>

#include <algorithm>

#include "base/Localize.h"
#include "gui/kit/UnitTextDelegate.h"

namespace {
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }
}  // namespace

void QVPartitionMapTableModel::setMap(const PartMapValue& map) {
    // The rows of the old and new map are not matched up, so a full reset tells the views to drop
    // every index they hold.
    beginResetModel();
    map_ = map;
    endResetModel();
}

// Answers null without a map or for a row out of range. data() relies on this: once it has a
// partition, map_.map can be used without another test.
PartitionObjRef QVPartitionMapTableModel::partitionAt(int row) const {
    if (!map_.isMap() || row < 0) return nullptr;
    const auto& parts = map_.map->partitions();
    return row < static_cast<int>(parts.size()) ? parts[static_cast<size_t>(row)] : nullptr;
}

int QVPartitionMapTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells have no children; answering 0 keeps the table flat.
    return parent.isValid() || !map_.isMap() ? 0 : static_cast<int>(map_.map->partitions().size());
}

int QVPartitionMapTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant QVPartitionMapTableModel::data(const QModelIndex& index, int role) const {
    PartitionObjRef p = index.isValid() ? partitionAt(index.row()) : nullptr;
    if (!p) return {};
    const bool text = role == Qt::DisplayRole || role == Qt::AccessibleTextRole;
    switch (index.column()) {
    case NameColumn:
        if (text || role == Qt::EditRole) return QString::fromStdString(p->storedName().value_or(""));
        return {};
    case TypeColumn:
        if (text || role == Qt::EditRole)
            return QString::fromStdString(map_.map->displayNameForPartitionType(p->type(), false));
        if (role == Qt::ToolTipRole) return QString::fromStdString(p->type());
        return {};
    case StartColumn:
        // The edit role carries the bare number, so an editor starts from a value in blocks; the
        // display text is grouped for the user's locale and would have to be parsed back.
        if (role == Qt::EditRole) return QVariant::fromValue<quint64>(p->base());
        if (text) return QLocale().toString(qulonglong(p->base()));
        return {};
    case SizeColumn:
        if (role == Qt::EditRole) return QVariant::fromValue<quint64>(p->size());
        if (text) {
            if (sizeDelegate_) return sizeDelegate_->cellForIndex(index).valueWithUnit();
            return QLocale().toString(qulonglong(p->size()));
        }
        if (role == Qt::AccessibleDescriptionRole)
            return L("%1 blocks").arg(QLocale::c().toString(qulonglong(p->size())));
        return {};
    default: return {};
    }
}

bool QVPartitionMapTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !index.isValid() || !hooks_.setValue) return false;
    // Nothing is stored here and no dataChanged is emitted: true means that the hook was given the
    // value, not that the map took it.
    hooks_.setValue(index.row(), index.column(), value);
    return true;
}

QVariant QVPartitionMapTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case NameColumn: return L("Name");
    case TypeColumn: return L("Type");
    case StartColumn: return L("Start Block");
    case SizeColumn: return L("Size");
    default: return {};
    }
}

Qt::ItemFlags QVPartitionMapTableModel::flags(const QModelIndex& index) const {
    // The invalid index stands for the table's own area; without this flag a drop between rows or
    // below the last one would be refused.
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    if (hooks_.canEdit && hooks_.canEdit(index.row(), index.column())) f |= Qt::ItemIsEditable;
    return f;
}

QStringList QVPartitionMapTableModel::mimeTypes() const { return {kRowMimeType}; }

QByteArray QVPartitionMapTableModel::encodeRows(const QList<int>& rows) {
    // The layout is a 32-bit count followed by one 32-bit number per row, big-endian. Rows 1 and 3
    // make 12 bytes: 00000002, 00000001, 00000003 in hex. decodeRows must change along with it.
    QByteArray out(static_cast<qsizetype>(4 + 4 * rows.size()), '\0');
    qToBigEndian<quint32>(quint32(rows.size()), out.data());
    for (qsizetype i = 0; i < rows.size(); i++) qToBigEndian<qint32>(qint32(rows[i]), out.data() + 4 + 4 * i);
    return out;
}

std::optional<QList<int>> QVPartitionMapTableModel::decodeRows(const QByteArray& data) {
    if (data.size() < 4) return std::nullopt;
    const quint32 n = qFromBigEndian<quint32>(data.constData());
    // The count must match the data exactly: nothing is read past its end.
    if (data.size() != 4 + 4 * qsizetype(n) || n == 0) return std::nullopt;
    QList<int> rows;
    rows.reserve(qsizetype(n));
    for (quint32 i = 0; i < n; i++) {
        const qint32 r = qFromBigEndian<qint32>(data.constData() + 4 + 4 * i);
        // With negative rows and, above, empty lists refused, callers may take first() of a
        // decoded list and use it as a row without checking.
        if (r < 0) return std::nullopt;
        rows.append(r);
    }
    return rows;
}

QMimeData* QVPartitionMapTableModel::mimeData(const QModelIndexList& indexes) const {
    QList<int> rows;
    // A selected row brings one index per cell, so its number is taken once. Sorting then makes
    // the first entry the topmost row, which is the one the drop hooks are given.
    for (const QModelIndex& i : indexes)
        if (i.isValid() && !rows.contains(i.row())) rows.append(i.row());
    std::sort(rows.begin(), rows.end());
    // With null data the view starts no drag.
    if (rows.isEmpty() || !hooks_.canDrag || !hooks_.canDrag(rows)) return nullptr;
    auto* data = new QMimeData;
    data->setData(kRowMimeType, encodeRows(rows));
    return data;
}

int QVPartitionMapTableModel::proposedRow(int row, const QModelIndex& parent) const {
    // Qt reports a drop onto a cell as a valid parent, a drop between rows as a row number, and a
    // drop on the empty area as row -1 without a parent. With four rows, that last case gives 4.
    if (parent.isValid()) return parent.row();
    return row < 0 ? rowCount() : row;
}

bool QVPartitionMapTableModel::canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int,
                                               const QModelIndex& parent) const {
    if (!data || action != Qt::MoveAction || !hooks_.canDrop || !data->hasFormat(kRowMimeType)) return false;
    const auto rows = decodeRows(data->data(kRowMimeType));
    return rows && hooks_.canDrop(rows->first(), proposedRow(row, parent));
}

bool QVPartitionMapTableModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                            const QModelIndex& parent) {
    // The check is repeated at the drop itself, which also ensures that rows below holds a list.
    if (!canDropMimeData(data, action, row, column, parent) || !hooks_.drop) return false;
    const auto rows = decodeRows(data->data(kRowMimeType));
    hooks_.drop(rows->first(), proposedRow(row, parent));
    // The reorder is queued; the table is rebuilt from the map, so the view
    // removes no rows of its own.
    return false;
}
