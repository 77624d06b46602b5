// The operations panel's table: one row per visible queued operation, with
// its description, the partitions it works on and its disk, as plain text.
#pragma once

#include <QAbstractTableModel>

#include <vector>

#include "shared/operations/PartOperation.h"

class QVOperationsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { OperationColumn, PartitionsColumn, DiskColumn, ColumnCount };

    explicit QVOperationsModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    void setRows(const std::vector<PartOperationInfo>* rows);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const std::vector<PartOperationInfo>* rows_ = nullptr;
};
