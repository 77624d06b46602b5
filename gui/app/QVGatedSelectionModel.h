// A table's selection that the user may change only while its gate says so
// (the disk list while disk changes are allowed, the partition tables while
// the pie shows no message). Changes the window makes itself go through
// selectInternally and are never refused.
#pragma once

#include <QItemSelectionModel>

#include <functional>

class QVGatedSelectionModel : public QItemSelectionModel {
    Q_OBJECT
public:
    explicit QVGatedSelectionModel(QAbstractItemModel* model, QObject* parent = nullptr);

    void setGate(std::function<bool()> gate) { gate_ = std::move(gate); }
    bool isOpen() const { return !gate_ || gate_(); }

    void select(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override;
    void select(const QItemSelection& selection, QItemSelectionModel::SelectionFlags command) override;

    // The window's own changes.
    void selectRowInternally(int row);
    void clearInternally();

    // The single selected row: the row selected last while it is still
    // selected, else the current row when it is selected, else the first
    // selected row; -1 without a selection.
    int selectedRow() const;

private:
    int lastSelected_ = -1;
    std::function<bool()> gate_;
    int internal_ = 0;
};
