#include "GalleryPie.h"

#include <QFont>
#include <cmath>
#include <cstdio>

namespace {

constexpr double kDiskGB = 500;

// Thumb positions snap to whole gigabytes.
float snap(float thumb) { return static_cast<float>(std::round(thumb * kDiskGB) / kDiskGB); }

void log(const char* format, auto... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

GalleryPieSource::GalleryPieSource() {
    parts_ = {
        {"Macintosh HD", 0.34f, 0.12f, 1, QColor(70, 120, 220)},
        {"Windows", 0.22f, 0.08f, 1, QColor(80, 170, 90)},
        {"Data", 0.16f, 0.02f, 1, QColor(220, 150, 50)},
        {"Swap", 0.04f, 0.04f, 1, QColor(170, 90, 180)},
    };
}

AttributedText GalleryPieSource::label(const QString& name, float size) {
    QTextCharFormat title, detail;
    QFont big("DejaVu Sans");
    big.setPointSizeF(36);
    big.setBold(true);
    title.setFont(big);
    title.setForeground(Qt::white);
    QFont small("DejaVu Sans");
    small.setPointSizeF(20);
    detail.setFont(small);
    detail.setForeground(Qt::white);
    AttributedText t(name, title);
    t.append(QString("\n%1 GB").arg(size * kDiskGB, 0, 'f', 1), detail);
    return t;
}

float GalleryPieSource::freeSpace() const {
    float used = 0;
    for (const Part& p : parts_) used += p.size;
    return std::max(0.0f, 1 - used);
}

std::optional<AttributedText> GalleryPieSource::pieViewLabelForSlice(HVFancyPieView*, int i) {
    return label(parts_[static_cast<size_t>(i)].name, parts_[static_cast<size_t>(i)].size);
}

std::optional<float> GalleryPieSource::pieViewMaximumSizeForSlice(HVFancyPieView*, int i) {
    return parts_[static_cast<size_t>(i)].size + freeSpace();
}

void GalleryPieSource::pieViewWillResizeSlice(HVFancyPieView*, int i) { log("willResizeSlice %d", i); }

std::optional<float> GalleryPieSource::pieViewSizeOfSliceWithThumbPosition(HVFancyPieView*, int i, float thumb) {
    const float s = snap(thumb);
    log("sizeOfSliceWithThumbPosition %d %.6f %.6f", i, thumb, s);
    return s;
}

void GalleryPieSource::pieViewDidResizeSliceNewSize(HVFancyPieView* view, int i, float size) {
    log("didResizeSlice %d %.6f", i, size);
    parts_[static_cast<size_t>(i)].size = snap(size);
    view->setEmptyLabel(label("Free", freeSpace()));
    view->reloadData();
}

std::optional<AttributedText> GalleryPieSource::pieViewLiveResizeLabelForSliceWithThumbPosition(HVFancyPieView*,
                                                                                             int i, float thumb) {
    return label(parts_[static_cast<size_t>(i)].name, snap(thumb));
}

std::optional<AttributedText> GalleryPieSource::pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(
    HVFancyPieView*, int i, float thumb) {
    const float free = freeSpace() + parts_[static_cast<size_t>(i)].size - snap(thumb);
    return label("Free", free);
}
