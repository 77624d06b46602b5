#include "gui/kit/RowGeometry.h"

#include <algorithm>

void RowGeometry::reset(int rows, Measure measure, double spacing) {
    rows_ = std::max(0, rows);
    measure_ = std::move(measure);
    spacing_ = spacing;
    invalidate();
}

void RowGeometry::invalidate() {
    heights_ = QList<double>(rows_, 0.0);
    bases_.clear();
}

double RowGeometry::heightOfRow(int row) {
    if (row < 0 || row >= rows_) return 0;
    if (heights_[row] > 0) return heights_[row];
    const double h = measure_ ? std::max(0.0, measure_(row)) : 0.0;
    heights_[row] = h;  // 0 stays "not measured"
    return h;
}

void RowGeometry::extendBasesTo(int row) {
    if (bases_.isEmpty()) bases_.append(0.0);
    while (bases_.size() <= row) {
        const int above = static_cast<int>(bases_.size()) - 1;
        const double h = heightOfRow(above);
        // Past a row without height nothing is kept: it is measured again.
        if (h == 0) return;
        bases_.append(bases_.last() + h + spacing_);
    }
}

double RowGeometry::baseOfRow(int row) {
    if (row <= 0 || rows_ == 0) return 0;
    row = std::min(row, rows_);
    extendBasesTo(row);
    if (row < bases_.size()) return bases_[row];
    // Rows of height 0 above: summed afresh.
    double base = bases_.last();
    for (int r = static_cast<int>(bases_.size()) - 1; r < row; r++) base += heightOfRow(r) + spacing_;
    return base;
}

int RowGeometry::rowAt(double y) {
    if (rows_ == 0) return -1;
    if (y < 0) return 0;
    if (y >= totalHeight()) return -1;
    // The first row whose following base lies past y.
    int lo = 0, hi = rows_ - 1;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (baseOfRow(mid + 1) > y) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

std::pair<int, int> RowGeometry::rowsIn(double top, double bottom) {
    const int first = rowAt(top);
    if (first < 0) return {0, 0};
    int end = first + 1;
    int lo = first + 1, hi = rows_;
    while (lo < hi) {  // the first row at or past the bottom
        const int mid = lo + (hi - lo) / 2;
        if (baseOfRow(mid) >= bottom) hi = mid;
        else lo = mid + 1;
    }
    end = std::max(end, lo);
    return {first, end - first};
}
