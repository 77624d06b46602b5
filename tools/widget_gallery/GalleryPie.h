// The pie chart's data in the gallery: a disk of several partitions with
// free space after them. Every call the view makes that changes a size is
// written to standard output, one line each, so a drag made with real input
// can be checked against the log.
#pragma once

#include <QColor>
#include <QString>
#include <vector>

#include "gui/kit/HVFancyPieView.h"

class GalleryPieSource : public HVFancyPieViewDataSource {
public:
    struct Part {
        QString name;
        float size, min, max;
        QColor color;
    };
    GalleryPieSource();

    int pieViewNumberOfSlices(HVFancyPieView*) override { return static_cast<int>(parts_.size()); }
    float pieViewSizeOfSlice(HVFancyPieView*, int i) override { return parts_[static_cast<size_t>(i)].size; }
    QColor pieViewColorOfSlice(HVFancyPieView*, int i) override { return parts_[static_cast<size_t>(i)].color; }
    std::optional<AttributedText> pieViewLabelForSlice(HVFancyPieView*, int i) override;
    std::optional<bool> pieViewCanResizeSlice(HVFancyPieView*, int) override { return true; }
    std::optional<float> pieViewMinimumSizeForSlice(HVFancyPieView*, int i) override {
        return parts_[static_cast<size_t>(i)].min;
    }
    std::optional<float> pieViewMaximumSizeForSlice(HVFancyPieView*, int i) override;
    void pieViewWillResizeSlice(HVFancyPieView*, int i) override;
    std::optional<float> pieViewSizeOfSliceWithThumbPosition(HVFancyPieView*, int i, float thumb) override;
    void pieViewDidResizeSliceNewSize(HVFancyPieView* view, int i, float size) override;
    std::optional<AttributedText> pieViewLiveResizeLabelForSliceWithThumbPosition(HVFancyPieView*, int i,
                                                                                float thumb) override;
    std::optional<AttributedText> pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(HVFancyPieView*,
                                                                                               int i,
                                                                                               float thumb) override;

    static AttributedText label(const QString& name, float size);
    float freeSpace() const;

private:
    std::vector<Part> parts_;
};
