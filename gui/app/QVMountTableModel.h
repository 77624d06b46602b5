// The disk details' table of the selected disk's current mounts: the
// mounted device and where it is mounted, one row per mount or swap area.
#pragma once

#include <QAbstractTableModel>

#include <utility>
#include <vector>

#include "base/Value.h"

class QVMountTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { PartitionColumn, MountedAtColumn, ColumnCount };

    explicit QVMountTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // The disk's "currentMounts" array; anything else shows no rows.
    void setMounts(const Value& mounts);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<std::pair<QString, QString>> rows_;
};
