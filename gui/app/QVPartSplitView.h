// The stacked split view of the partition views (the pie chart over the
// partition table), sized by QVPartSplitViewController's rules.
#pragma once

#include "gui/app/QVPartSplitViewController.h"
#include "gui/kit/HVSmoothSplitView.h"

class QVPartSplitView : public HVSmoothSplitView {
    Q_OBJECT
public:
    explicit QVPartSplitView(QWidget* parent = nullptr);
    // Call once the panes are in: the drag limits become pane minimums.
    void applyLimits();

protected:
    void resizeEvent(QResizeEvent* e) override;
};
