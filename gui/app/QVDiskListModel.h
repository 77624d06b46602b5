// The disk list's table: one row per listed disk with its icon and its
// detail, the disk's name in bold over its device path. A row's text, as a
// screen reader reads it, holds both lines.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>

#include <memory>
#include <vector>

#include "gui/kit/AttributedText.h"

class HVDisk;

// One row of the disk list ("Detail", "Icon", "Disk").
struct QVDiskRow {
    AttributedText detail;
    QIcon icon;
    std::shared_ptr<HVDisk> disk;
};

class QVDiskListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { IconColumn, DetailColumn, ColumnCount };
    explicit QVDiskListModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Shows these rows (kept by the caller) from now on.
    void setRows(const std::vector<QVDiskRow>* rows);
    // The row, or null past the end.
    const QVDiskRow* rowAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const std::vector<QVDiskRow>* rows_ = nullptr;
};
