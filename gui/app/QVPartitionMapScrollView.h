// The scroll view around the partition-map bar: whenever its content
// scrolls it redraws the joiner (its bendyView), whose bands follow the
// bar's rectangles.
#pragma once

#include <QPointer>
#include <QScrollArea>

class QVPartitionMapScrollView : public QScrollArea {
public:
    // A click on the bar leaves the focus where the bar puts it.
    explicit QVPartitionMapScrollView(QWidget* parent = nullptr) : QScrollArea(parent) { setFocusPolicy(Qt::NoFocus); }

    void setBendyView(QWidget* view) { bendyView_ = view; }
    QWidget* bendyView() const { return bendyView_; }

protected:
    void scrollContentsBy(int dx, int dy) override {
        QScrollArea::scrollContentsBy(dx, dy);
        if (bendyView_) bendyView_->update();
    }

private:
    QPointer<QWidget> bendyView_;
};
