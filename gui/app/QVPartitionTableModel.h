// The partition table: one row per listed partition, in partition-ID
// order, with its colour, name, type and size. The size is an unsigned
// number of bytes in the edit role (the unit cell shows it in a unit of the
// row's own); a screen reader reads the unit text and, as the cell's
// description, the exact number of bytes.
#pragma once

#include <QAbstractTableModel>

#include <vector>

#include "gui/app/QVPartitionList.h"

class UnitTextDelegate;

class QVPartitionTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColorColumn, NameColumn, TypeColumn, SizeColumn, ColumnCount };

    explicit QVPartitionTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    void setRows(const std::vector<QVPartitionEntry>* rows);
    // The cell that shows the sizes (for their text as read aloud).
    void setSizeDelegate(const UnitTextDelegate* d) { sizeDelegate_ = d; }
    const QVPartitionEntry* entryAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const std::vector<QVPartitionEntry>* rows_ = nullptr;
    const UnitTextDelegate* sizeDelegate_ = nullptr;
};
