// What the pie chart asks of its data source and tells its delegate. The
// first three operations are required; every other one answers "not
// supported" (an empty optional, or nothing done) unless overridden, and a
// missing one turns its feature off. Sizes and thumb positions are fractions
// of a turn.
#pragma once

#include <QColor>
#include <QString>
#include <optional>

#include "gui/kit/AttributedText.h"

class HVFancyPieView;

class HVFancyPieViewDataSource {
public:
    virtual ~HVFancyPieViewDataSource() = default;

    virtual int pieViewNumberOfSlices(HVFancyPieView* view) = 0;
    virtual float pieViewSizeOfSlice(HVFancyPieView* view, int slice) = 0;
    virtual QColor pieViewColorOfSlice(HVFancyPieView* view, int slice) = 0;

    virtual std::optional<AttributedText> pieViewLabelForSlice(HVFancyPieView*, int) { return std::nullopt; }
    virtual std::optional<bool> pieViewCanResizeSlice(HVFancyPieView*, int) { return std::nullopt; }
    virtual std::optional<float> pieViewMinimumSizeForSlice(HVFancyPieView*, int) { return std::nullopt; }
    virtual std::optional<float> pieViewMaximumSizeForSlice(HVFancyPieView*, int) { return std::nullopt; }
    virtual std::optional<bool> pieViewCanDeleteSlice(HVFancyPieView*, int) { return std::nullopt; }
    virtual void pieViewDidDeleteSlice(HVFancyPieView*, int) {}
    virtual void pieViewWillResizeSlice(HVFancyPieView*, int) {}
    // The size the slice takes with its handle at `thumb` (snapping).
    virtual std::optional<float> pieViewSizeOfSliceWithThumbPosition(HVFancyPieView*, int, float) {
        return std::nullopt;
    }
    virtual void pieViewDidResizeSliceNewSize(HVFancyPieView*, int, float) {}
    // Labels while a handle is dragged; an empty answer keeps the usual one.
    virtual std::optional<AttributedText> pieViewLiveResizeLabelForSliceWithThumbPosition(HVFancyPieView*, int,
                                                                                        float) {
        return std::nullopt;
    }
    virtual std::optional<AttributedText> pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(
        HVFancyPieView*, int, float) {
        return std::nullopt;
    }
    // A size from text an assistive client typed for a slice.
    virtual std::optional<float> pieViewValueFromStringForSlice(HVFancyPieView*, const QString&, int) {
        return std::nullopt;
    }
};

class HVFancyPieViewDelegate {
public:
    virtual ~HVFancyPieViewDelegate() = default;
    // NO makes the slice behave like empty space for the mouse.
    virtual std::optional<bool> pieViewShouldSelectSlice(HVFancyPieView*, int) { return std::nullopt; }
    virtual void pieViewSelectionIsChanging(HVFancyPieView*) {}
    virtual void pieViewSelectionDidChange(HVFancyPieView*) {}
};
