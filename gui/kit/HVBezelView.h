// A fade view laid over its parent (it takes the parent's bounds and follows
// its size) that dims what lies underneath and puts a light rounded panel
// behind each of its children.
#pragma once

#include "gui/kit/HVFadeView.h"

class HVBezelView : public HVFadeView {
    Q_OBJECT
public:
    explicit HVBezelView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* e) override;
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void followParent();
    QPointer<QWidget> watched_;
};
