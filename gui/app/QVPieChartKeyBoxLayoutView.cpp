/*
 * Fits a framed scroll box to the key inside it. A resize of the parent arrives through the event
 * filter and a new key height through redoLayout(); both end in resizeWithOldSuperviewSize(),
 * which reads the current sizes and ignores the old one.
 */
#include "gui/app/QVPieChartKeyBoxLayoutView.h"

#include <QEvent>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "gui/app/QVPieChartKeyView.h"

QVPieChartKeyBoxLayoutView::QVPieChartKeyBoxLayoutView(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    scrollView_ = new QScrollArea(this);
    scrollView_->setObjectName("containingScrollView");
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setWidgetResizable(false);
    scrollView_->setBackgroundRole(QPalette::Base);
    // The box's edge and these margins make up kChrome.
    auto* layout = new QVBoxLayout(this);
    // The frame's own width is taken off, so it must be set before this: 14 of margin and 1 of
    // frame make 15 at each end.
    const int vertical = kChrome / 2 - frameWidth();
    layout->setContentsMargins(8, vertical, 8, vertical);
    layout->addWidget(scrollView_);
    watchParent();
}

QVPieChartKeyView* QVPieChartKeyBoxLayoutView::keyView() const { return keyView_; }

void QVPieChartKeyBoxLayoutView::setKeyView(QVPieChartKeyView* key) {
    keyView_ = key;
    if (!key) return;
    scrollView_->setWidget(key);
    // The key must know its box before it is laid out, as its layout calls back into redoLayout().
    key->setLayoutView(this);
    key->updateLayout();
}

QRect QVPieChartKeyBoxLayoutView::boxFrame(int x, QSize superview, qreal keyHeight) {
    // In a superview 300 high, a key of 100.2 rounds up to 101 and gives height 131 at y 84; a key
    // of 500 gives the full 300 at y 0.
    const int k = static_cast<int>(std::ceil(keyHeight));
    const int height = std::min(superview.height(), k + kChrome);
    return {x, (superview.height() - height) / 2, superview.width(), height};
}

void QVPieChartKeyBoxLayoutView::resizeWithOldSuperviewSize(QSize) {
    QWidget* superview = parentWidget();
    if (!superview) return;
    setGeometry(boxFrame(x(), superview->size(), keyView_ ? keyView_->height() : 0));
    update();
}

void QVPieChartKeyBoxLayoutView::redoLayout() {
    QWidget* superview = parentWidget();
    if (!superview) return;
    resizeWithOldSuperviewSize(superview->size());
    superview->update();
}

void QVPieChartKeyBoxLayoutView::watchParent() {
    if (watched_ == parentWidget()) return;
    // Without this a former parent's resizes would still reach the box.
    if (watched_) watched_->removeEventFilter(this);
    watched_ = parentWidget();
    if (watched_) watched_->installEventFilter(this);
}

bool QVPieChartKeyBoxLayoutView::event(QEvent* e) {
    // Qt sends this after the change, so parentWidget() is already the new parent.
    if (e->type() == QEvent::ParentChange) {
        watchParent();
        redoLayout();
    }
    return QFrame::event(e);
}

bool QVPieChartKeyBoxLayoutView::eventFilter(QObject* watched, QEvent* e) {
    if (watched == watched_ && e->type() == QEvent::Resize)
        resizeWithOldSuperviewSize(static_cast<QResizeEvent*>(e)->oldSize());
    // The event is passed on, so the parent still handles its own resize.
    return QFrame::eventFilter(watched, e);
}
