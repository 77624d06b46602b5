// A window holding only the gallery's pie chart, at the window's origin
// (400 × 400 unless told), with "Windows" selected and its slider shown: the
// target of drags made with real input. Its data source logs every size
// call, and the pie logs each mouse move it is given and each paint it makes
// ("move T", "paint T0 T1": milliseconds on a monotonic clock), so a script
// can check that every move was painted and time the frames.
#pragma once

#include <QWidget>
#include <memory>

class HVFancyPieView;
class GalleryPieSource;

class PieWindow : public QWidget {
public:
    explicit PieWindow(int side = 400);
    ~PieWindow() override;
    void settle();

private:
    std::unique_ptr<GalleryPieSource> source_;
    HVFancyPieView* pie_;
};
