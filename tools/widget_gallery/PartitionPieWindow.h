// A window holding only the older partition pie chart (560 x 460 at the
// window's origin, with the gallery's disk) and its key beside it: the
// target of drags made with real input. It prints, one line each:
//   ready AW AH W H CX CY R OFFSET   the label allowance, the pie's size and frame
//   selected ID                       a selection took effect
//   slid ID                           its wedge is all the way out
//   press TRACKING OFFSET             a press, whether it took the handle
//   drag SIZE                         each move of a drag and the size it chose
//   resize ID SIZE                    the size a finished drag sends
#pragma once

#include <QTimer>
#include <QWidget>
#include <memory>

class GalleryPartitionPieSource;
class QVPartitionPieChartView;

class PartitionPieWindow : public QWidget {
public:
    static constexpr int kPieWidth = 560, kPieHeight = 460;
    PartitionPieWindow();
    ~PartitionPieWindow() override;
    void settle();

private:
    std::unique_ptr<GalleryPartitionPieSource> source_;
    QVPartitionPieChartView* pie_;
    QTimer watch_;
    bool slid_ = false;
};
