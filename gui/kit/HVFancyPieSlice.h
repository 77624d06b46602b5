// One slice of the pie chart: its colour, label, position, size and the
// limits within which the user may resize it. Changes tell assistive
// clients (value, location, name) and never the data source.
#pragma once

#include <QColor>
#include <QRadialGradient>
#include <optional>

#include "gui/kit/AttributedText.h"

class HVFancyPieView;

class HVFancyPieSlice {
public:
    HVFancyPieSlice(const QColor& color, float size, HVFancyPieView* pieView, int sliceIndex);
    ~HVFancyPieSlice();
    HVFancyPieSlice(const HVFancyPieSlice&) = delete;
    HVFancyPieSlice& operator=(const HVFancyPieSlice&) = delete;

    HVFancyPieView* pieView() const { return pieView_; }
    int sliceIndex() const { return sliceIndex_; }
    void setSliceIndex(int i) { sliceIndex_ = i; }

    const QColor& color() const { return color_; }
    void setColor(const QColor& c);
    const std::optional<AttributedText>& label() const { return label_; }
    void setLabel(const std::optional<AttributedText>& label);
    float position() const { return position_; }
    void setPosition(float p);
    float size() const { return size_; }
    void setSize(float s);
    float minSize() const { return minSize_; }
    void setMinSize(float s) { minSize_ = s; }
    float maxSize() const { return maxSize_; }
    void setMaxSize(float s) { maxSize_ = s; }
    bool canResize() const { return canResize_; }
    void setCanResize(bool b) { canResize_ = b; }

    // Hue moved by +0.1 (wrapping), and saturation and brightness × 0.85.
    QColor innerColor() const;
    QColor outerColor() const;
    // Radial from the centre (inner colour) to radius 1 (outer colour), in
    // a unit system whose origin is the centre and whose unit is the radius.
    const QRadialGradient& shading() const;
    bool isSelectedSlice() const;

    // The slice's element for assistive clients (registered with Qt).
    unsigned accessibleId() const;

private:
    HVFancyPieView* pieView_;
    int sliceIndex_;
    QColor color_;
    std::optional<AttributedText> label_;
    mutable std::optional<QRadialGradient> shading_;
    float position_ = 0, size_ = 0, minSize_ = 0, maxSize_ = 1;
    bool canResize_ = false;
    mutable unsigned accessibleId_ = 0;
};
