// A window holding only the gallery's pie chart, 400 × 400 at the window's
// origin, with "Windows" selected and its slider shown: the target of drags
// made with real input. Its data source logs every size call.
#pragma once

#include <QWidget>
#include <memory>

class HVFancyPieView;
class GalleryPieSource;

class PieWindow : public QWidget {
public:
    PieWindow();
    ~PieWindow() override;
    void settle();

private:
    std::unique_ptr<GalleryPieSource> source_;
    HVFancyPieView* pie_;
};
