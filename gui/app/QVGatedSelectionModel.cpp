/*
 * Lets selection changes through only while isOpen() holds or the program itself makes them. Both
 * select overrides apply that gate, and the two internal methods lift it by raising a counter
 * around their calls. The last row added is remembered so selectedRow can name one row among
 * several.
 */
#include "gui/app/QVGatedSelectionModel.h"

QVGatedSelectionModel::QVGatedSelectionModel(QAbstractItemModel* model, QObject* parent)
    : QItemSelectionModel(model, parent) {
    connect(this, &QItemSelectionModel::selectionChanged, this, [this](const QItemSelection& added) {
        for (const QItemSelectionRange& r : added) lastSelected_ = r.bottom();
    });
    // A reset drops the selection without emitting selectionChanged, so the remembered row has to
    // be forgotten here.
    connect(model, &QAbstractItemModel::modelReset, this, [this] { lastSelected_ = -1; });
}

void QVGatedSelectionModel::select(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) {
    if (!internal_ && !isOpen()) return;
    QItemSelectionModel::select(index, command);
}

void QVGatedSelectionModel::select(const QItemSelection& selection, QItemSelectionModel::SelectionFlags command) {
    if (!internal_ && !isOpen()) return;
    QItemSelectionModel::select(selection, command);
}

void QVGatedSelectionModel::selectRowInternally(int row) {
    // setCurrentIndex comes back through the select override, which would refuse it while the gate
    // is closed. An invalid row clears the selection instead.
    ++internal_;
    const QModelIndex index = model() ? model()->index(row, 0) : QModelIndex();
    if (index.isValid())
        setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    else
        clearSelection();
    --internal_;
}

void QVGatedSelectionModel::clearInternally() {
    ++internal_;
    clearSelection();
    clearCurrentIndex();
    --internal_;
}

int QVGatedSelectionModel::selectedRow() const {
    // The remembered row may since have been deselected, so it is checked; then the current row is
    // tried, and last the topmost selected row, or -1 for none.
    if (lastSelected_ >= 0 && isRowSelected(lastSelected_, QModelIndex())) return lastSelected_;
    const QModelIndex current = currentIndex();
    if (current.isValid() && isRowSelected(current.row(), QModelIndex())) return current.row();
    const QModelIndexList rows = selectedRows();
    int best = -1;
    for (const QModelIndex& r : rows)
        if (best < 0 || r.row() < best) best = r.row();
    return best;
}
