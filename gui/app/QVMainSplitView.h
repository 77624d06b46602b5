// The main window's side-by-side split view: the disk list and the
// partition views, kept at usable sizes by QVMainSplitViewController's rules
// when the window resizes and when the divider is dragged.
#pragma once

#include "gui/app/QVMainSplitViewController.h"
#include "gui/kit/HVThinSplitView.h"

class QVMainSplitView : public HVThinSplitView {
    Q_OBJECT
public:
    explicit QVMainSplitView(QWidget* parent = nullptr);
    // Call once both panes are in: the drag limits become pane minimums.
    void applyLimits();
    std::vector<QRectF> paneFrames() const;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    QVMainSplitViewController rules_;
};
