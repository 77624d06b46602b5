// The box round the pie chart's key: it holds the scroll area the key lies
// in, stays as wide as its superview, as tall as the key needs (30 more
// than the key, the box's and the scroll area's edges, but no taller than
// the superview) and vertically centred in it. Laid out again whenever the
// superview is resized and whenever the key changes size.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QRect>
#include <QSplitter>

class QScrollArea;
class QVPieChartKeyView;

class QVPieChartKeyBoxLayoutView : public QFrame {
    Q_OBJECT
public:
    // What the box adds to the key's height.
    static constexpr int kChrome = 30;

    explicit QVPieChartKeyBoxLayoutView(QWidget* parent = nullptr);

    QVPieChartKeyView* keyView() const;
    // Puts the key into the box's scroll area and makes this its box.
    void setKeyView(QVPieChartKeyView* key);
    QScrollArea* containingScrollView() const { return scrollView_; }
    QSplitter* splitView() const { return splitView_; }
    void setSplitView(QSplitter* split) { splitView_ = split; }

    void redoLayout();
    void resizeWithOldSuperviewSize(QSize oldSize);
    // The box's frame in a superview of size `superview` for a key of
    // height `keyHeight`, the box at `x`.
    static QRect boxFrame(int x, QSize superview, qreal keyHeight);

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    bool event(QEvent* e) override;

private:
    void watchParent();

    QPointer<QVPieChartKeyView> keyView_;
    QScrollArea* scrollView_;
    QPointer<QSplitter> splitView_;
    QPointer<QWidget> watched_;
};
