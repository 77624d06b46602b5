// A data source and delegate for the pie chart's tests: slices from a
// table, optional operations switched on one by one, every call that
// changes something written to a log.
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <cmath>
#include <set>
#include <vector>

#include "gui/kit/HVFancyPieView.h"

namespace kittest {

struct PieSlice {
    PieSlice(float s = 0, QColor c = Qt::red, float lo = 0, float hi = 1, bool resize = true, bool del = false,
             QString text = {})
        : size(s), color(c), min(lo), max(hi), canResize(resize), canDelete(del), label(std::move(text)) {}
    float size;
    QColor color;
    float min, max;
    bool canResize, canDelete;
    QString label;
};

class PieSource : public HVFancyPieViewDataSource, public HVFancyPieViewDelegate {
public:
    std::vector<PieSlice> slices;
    bool answersResize = true, answersDelete = true, answersLimits = true, snaps = false;
    bool liveLabels = false;  // labels that follow the handle during a drag
    std::set<int> refused;  // the delegate refuses these slices
    QStringList log;
    int numberAsked = 0;

    explicit PieSource(std::vector<PieSlice> s = {}) : slices(std::move(s)) {}

    int pieViewNumberOfSlices(HVFancyPieView*) override {
        numberAsked++;
        return static_cast<int>(slices.size());
    }
    float pieViewSizeOfSlice(HVFancyPieView*, int i) override { return at(i).size; }
    QColor pieViewColorOfSlice(HVFancyPieView*, int i) override { return at(i).color; }
    std::optional<AttributedText> pieViewLabelForSlice(HVFancyPieView*, int i) override {
        if (at(i).label.isEmpty()) return std::nullopt;
        return AttributedText(at(i).label);
    }
    std::optional<bool> pieViewCanResizeSlice(HVFancyPieView*, int i) override {
        if (!answersResize) return std::nullopt;
        return at(i).canResize;
    }
    std::optional<float> pieViewMinimumSizeForSlice(HVFancyPieView*, int i) override {
        if (!answersLimits) return std::nullopt;
        return at(i).min;
    }
    std::optional<float> pieViewMaximumSizeForSlice(HVFancyPieView*, int i) override {
        if (!answersLimits) return std::nullopt;
        return at(i).max;
    }
    std::optional<bool> pieViewCanDeleteSlice(HVFancyPieView*, int i) override {
        if (!answersDelete) return std::nullopt;
        return at(i).canDelete;
    }
    void pieViewDidDeleteSlice(HVFancyPieView*, int i) override { log << QString("didDeleteSlice %1").arg(i); }
    void pieViewWillResizeSlice(HVFancyPieView*, int i) override { log << QString("willResizeSlice %1").arg(i); }
    std::optional<float> pieViewSizeOfSliceWithThumbPosition(HVFancyPieView*, int i, float thumb) override {
        if (!snaps) return std::nullopt;
        const float s = static_cast<float>(std::round(thumb * 500) / 500);
        log << QString::asprintf("sizeOfSliceWithThumbPosition %d %.6f %.6f", i, thumb, s);
        return s;
    }
    std::optional<AttributedText> pieViewLiveResizeLabelForSliceWithThumbPosition(HVFancyPieView*, int i,
                                                                                float thumb) override {
        if (!liveLabels) return std::nullopt;
        return AttributedText(QString::asprintf("%s\n%.1f GB", qPrintable(at(i).label), thumb * 500));
    }
    std::optional<AttributedText> pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(HVFancyPieView*,
                                                                                               int,
                                                                                               float thumb) override {
        if (!liveLabels) return std::nullopt;
        return AttributedText(QString::asprintf("Free\n%.1f GB", (1 - thumb) * 100));
    }
    void pieViewDidResizeSliceNewSize(HVFancyPieView*, int i, float size) override {
        log << QString::asprintf("didResizeSlice %d %.6f", i, size);
    }
    std::optional<bool> pieViewShouldSelectSlice(HVFancyPieView*, int i) override {
        if (refused.empty()) return std::nullopt;
        return !refused.count(i);
    }
    void pieViewSelectionIsChanging(HVFancyPieView*) override { log << "selectionIsChanging"; }
    void pieViewSelectionDidChange(HVFancyPieView*) override { log << "selectionDidChange"; }

private:
    const PieSlice& at(int i) const { return slices.at(static_cast<size_t>(i)); }
};

}  // namespace kittest
