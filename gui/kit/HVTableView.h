// Tables of the kit.
//
// HVTableView: Backspace and Delete ask the data source to remove the
// selected rows (the key goes no further, also when the data source does not
// answer), and an edit ended with Return or Tab starts no edit of another
// cell and leaves the table focused. Drags move rows inside the program.
//
// HVDynamicRowTableView: every row takes the height of its tallest cell at
// its column's width, measured once and kept until the data, a column's
// width or the columns change.
#pragma once

#include <QTableView>

#include "gui/kit/RowGeometry.h"

class HVTableView;

class HVTableViewDataSource {
public:
    virtual ~HVTableViewDataSource() = default;
    // Answers false when the data source does not remove rows.
    virtual bool removeRowsFromTableView(HVTableView*) { return false; }
};

class HVTableView : public QTableView {
    Q_OBJECT
public:
    explicit HVTableView(QWidget* parent = nullptr);
    void setDataSource(HVTableViewDataSource* d) { dataSource_ = d; }
    HVTableViewDataSource* dataSource() const { return dataSource_; }
    bool isEditing() const { return state() == EditingState; }

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
    void startDrag(Qt::DropActions supported) override;

private:
    HVTableViewDataSource* dataSource_ = nullptr;
};

class HVDynamicRowTableView : public HVTableView {
    Q_OBJECT
public:
    explicit HVDynamicRowTableView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;
    double heightOfRow(int row) { return geometry_.heightOfRow(row); }
    double baseOfRow(int row) { return geometry_.baseOfRow(row); }
    int rowAtY(double y) { return geometry_.rowAt(y); }
    std::pair<int, int> rowsInRange(double top, double bottom) { return geometry_.rowsIn(top, bottom); }
    // Forgets the measured heights and measures again.
    void resetCache();

private:
    double measureRow(int row) const;
    void applyHeights();

    RowGeometry geometry_;
    bool applying_ = false;
};
