// The strip along the bottom of a window: lays its child widgets (the items)
// out from left to right, hides those that do not fit and then shows three
// dots, draws a light gradient with a border line along the top and a
// separator after each item, and can carry a thumb at its right end that
// drags the divider of a split view.
//
// Items the bar hid for lack of room are told apart from items the client
// hid: they carry the bar's own mark and come back as soon as they fit.
// Linux windows have no grow box in their content: the room reserved for one
// is empty unless a client names a rectangle (a QSizeGrip's, for instance).
#pragma once

#include <QPointer>
#include <QWidget>

class HVThinSplitView;

class HVStatusBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 20;

    explicit HVStatusBar(QWidget* parent = nullptr);

    void setSplitView(HVThinSplitView* splitView);
    HVThinSplitView* splitView() const { return splitView_; }
    // A rectangle of the window to keep free, in the bar's coordinates.
    void setResizeIndicatorRect(const QRectF& r);
    QRectF resizeIndicatorRect() const { return growBox_; }

    void setNeedsTile(bool needs);
    bool needsTile() const { return needsTile_; }
    void tile();
    bool notAllStatusItemsFit() const { return notAllFit_; }
    // Out of the bar for lack of room (not hidden by the client).
    static bool isHiddenForRoom(const QWidget* item);
    // Marks an item as taking the rest of the bar's width.
    static void setWidthSizable(QWidget* item, bool sizable);
    static bool isWidthSizable(const QWidget* item);
    // The items in their left-to-right order, those out for lack of room included.
    QList<QWidget*> orderedSubviews() const;

    QRectF tileableRect() const;
    QRectF rectForSplitViewThumb() const;
    // Where the overflow dots are drawn (empty when none).
    QList<QRectF> overflowDots() const;
    QSize sizeHint() const override { return {200, kHeight}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void childEvent(QChildEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    bool event(QEvent*) override;

private:
    void drawThumb(QPainter& p, const QRectF& r);
    qreal rightmostSeparator() const;

    QPointer<HVThinSplitView> splitView_;
    QRectF growBox_;
    bool needsTile_ = true;
    bool notAllFit_ = false;
    bool tileQueued_ = false;
    bool dragging_ = false;
};
