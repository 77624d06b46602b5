// Row geometry of a table whose rows take the height of their tallest cell:
// heights measured once per row and kept, row tops from running sums kept
// as well, rows found by binary search. A row measured at height 0 (a table
// without columns) is not kept and is measured again on every request.
#pragma once

#include <QList>
#include <functional>
#include <utility>

class RowGeometry {
public:
    using Measure = std::function<double(int row)>;

    RowGeometry() = default;
    RowGeometry(int rows, Measure measure, double spacing = 0) { reset(rows, std::move(measure), spacing); }
    void reset(int rows, Measure measure, double spacing = 0);
    // Forgets every measured height (a column changed width, the data changed).
    void invalidate();

    int rowCount() const { return rows_; }
    double heightOfRow(int row);
    // The top of a row: the heights and spacings of the rows above it.
    double baseOfRow(int row);
    // The row under y: a point above the first row gives row 0, below the last -1.
    int rowAt(double y);
    // The rows that meet [top, bottom): first and count; count 0 when none.
    std::pair<int, int> rowsIn(double top, double bottom);
    double totalHeight() { return rows_ > 0 ? baseOfRow(rows_ - 1) + heightOfRow(rows_ - 1) + spacing_ : 0; }

private:
    void extendBasesTo(int row);

    int rows_ = 0;
    Measure measure_;
    double spacing_ = 0;
    QList<double> heights_;  // 0: not measured
    QList<double> bases_;    // bases_[i]: top of row i, valid for i < bases_.size()
};
