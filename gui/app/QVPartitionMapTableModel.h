// The partition-map panel's table: every partition of the current map in
// map order, free entries of the scheme included, with its name, type (the
// scheme's display name), start block and size in blocks. Which cells may be
// edited, what an edit does, and whether rows may be dragged and dropped are
// the window's to say (the hooks); the rows travel between the table and
// itself as the MIME type of partition rows.
#pragma once

#include <QAbstractTableModel>

#include <functional>
#include <optional>
#include <vector>

#include "shared/operations/PartOperation.h"

class UnitTextDelegate;

class QVPartitionMapTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { NameColumn, TypeColumn, StartColumn, SizeColumn, ColumnCount };
    static constexpr const char* kRowMimeType = "application/x-com.halvorn.Quorvane.partitionRow";

    struct Hooks {
        std::function<bool(int row, int column)> canEdit;
        // The new value of a cell: a text for the name, a number of blocks
        // for the start and the size.
        std::function<void(int row, int column, const QVariant& value)> setValue;
        std::function<bool(const QList<int>& rows)> canDrag;
        // Whether rows dragged from `first` may be dropped above `proposed`.
        std::function<bool(int first, int proposed)> canDrop;
        std::function<bool(int first, int target)> drop;
    };

    explicit QVPartitionMapTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    void setMap(const PartMapValue& map);
    const PartMapValue& map() const { return map_; }
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
    void setSizeDelegate(const UnitTextDelegate* d) { sizeDelegate_ = d; }
    // The partition of a row, or null.
    PartitionObjRef partitionAt(int row) const;

    // The drag's data: the rows as a list of numbers; nothing from data that
    // is not such a list.
    static QByteArray encodeRows(const QList<int>& rows);
    static std::optional<QList<int>> decodeRows(const QByteArray& data);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }

private:
    // The row a drop lands above: onto a row is above it; past the end is
    // after the last row.
    int proposedRow(int row, const QModelIndex& parent) const;

    PartMapValue map_;
    Hooks hooks_;
    const UnitTextDelegate* sizeDelegate_ = nullptr;
};
