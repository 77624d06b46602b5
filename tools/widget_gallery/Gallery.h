// The gallery window: every widget of the kit in its states, built with
// fixed data so that its pictures repeat.
#pragma once

#include <QWidget>
#include <memory>

#include "gui/kit/KitClock.h"

class Gallery : public QWidget {
    Q_OBJECT
public:
    explicit Gallery(QWidget* parent = nullptr);
    ~Gallery() override;
    // Puts the widgets whose states need events (hover, a fade half-way, a
    // flash at its peak) into those states; call once the window is shown.
    void settle();
    // The widgets, all of them: what the screenshot shows.
    QWidget* content() const { return content_; }
    // Where the named widgets lie in content(), one "at NAME X Y W H" line each.
    QString geometryReport() const;

    static constexpr int kLargestWidth = 1260, kLargestHeight = 760;

private:
    QWidget* sizeFormatterSection();
    QWidget* unitFieldSection();
    QWidget* pillSection();
    QWidget* cellSection();
    QWidget* effectSection();
    QWidget* tableSection();
    QWidget* barSection();
    QWidget* pieSection();
    QWidget* partitionPieSection();

    ManualClock flashClock_;
    QWidget* content_ = nullptr;
    class UnitTextField* hoveredField_ = nullptr;
    class UnitTextField* editingField_ = nullptr;
    class RolloverPopupButton* hoveredButton_ = nullptr;
    class HVFadeView* fade_ = nullptr;
    class HVFlashOverlay* flash_ = nullptr;
    class HVGradientTableView* gradientTable_ = nullptr;
    class QLabel* focusedPicture_ = nullptr;
    class HVStatusBar* narrowBar_ = nullptr;
    class HVFancyPieView* pie_ = nullptr;
    std::unique_ptr<class GalleryPieSource> pieSource_;
    class QVPartitionPieChartView* partitionPie_ = nullptr;
    std::unique_ptr<class GalleryPartitionPieSource> partitionPieSource_;
};
