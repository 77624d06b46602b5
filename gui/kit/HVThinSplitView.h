// Two side-by-side panes with a divider one device pixel wide, which can also
// be dragged from the thumb of a status bar at the bottom of the first pane
// (the thumb stays under the pointer). A delegate may bound and adjust the
// divider's position; an operation it does not answer leaves the position
// alone.
#pragma once

#include <QSplitter>
#include <optional>

class HVStatusBar;
class HVThinSplitView;

class HVSplitViewDelegate {
public:
    virtual ~HVSplitViewDelegate() = default;
    virtual std::optional<qreal> constrainMinCoordinate(HVThinSplitView*, qreal proposed, int pane) { return {}; }
    virtual std::optional<qreal> constrainMaxCoordinate(HVThinSplitView*, qreal proposed, int pane) { return {}; }
    virtual std::optional<qreal> constrainSplitPosition(HVThinSplitView*, qreal proposed, int pane) { return {}; }
};

class HVThinSplitView : public QSplitter {
    Q_OBJECT
public:
    explicit HVThinSplitView(QWidget* parent = nullptr);

    void setDelegate(HVSplitViewDelegate* d) { delegate_ = d; }
    HVSplitViewDelegate* delegate() const { return delegate_; }
    // Throws when the view has other than two panes, as loading would.
    void checkPanes() const;
    qreal dividerThickness() const;

    // The thumb drag, driven by the status bar that carries the thumb.
    void beginThumbDrag(HVStatusBar* bar, QPointF pressInBar);
    void dragThumbTo(QPoint posInSplitView);
    void endThumbDrag();
    bool isDraggingThumb() const { return dragging_; }
    // The divider at x, within the limits the delegate gives.
    void dragDividerTo(qreal x);

protected:
    QSplitterHandle* createHandle() override;

private:
    HVSplitViewDelegate* delegate_ = nullptr;
    bool dragging_ = false;
    qreal grip_ = 0;
};
