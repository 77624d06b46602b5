#include "gui/kit/HVBezelView.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

HVBezelView::HVBezelView(QWidget* parent) : HVFadeView(parent) { followParent(); }

void HVBezelView::followParent() {
    if (watched_) watched_->removeEventFilter(this);
    watched_ = parentWidget();
    if (!watched_) return;
    watched_->installEventFilter(this);
    setGeometry(watched_->rect());
}

bool HVBezelView::event(QEvent* e) {
    if (e->type() == QEvent::ParentChange) followParent();
    return HVFadeView::event(e);
}

bool HVBezelView::eventFilter(QObject* watched, QEvent* e) {
    if (watched == watched_ && e->type() == QEvent::Resize) setGeometry(watched_->rect());
    return HVFadeView::eventFilter(watched, e);
}

void HVBezelView::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    if (isFading()) {
        paintFadeImage(p, e->rect());
        return;
    }
    p.fillRect(e->rect(), QColor::fromRgbF(0, 0, 0, 0.3f));
    p.setRenderHint(QPainter::Antialiasing, true);
    for (QObject* o : children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w || w->isWindow() || w->isHidden()) continue;
        QPainterPath panel;
        panel.addRoundedRect(QRectF(w->geometry()), 8, 8);
        p.fillPath(panel, QColor::fromRgbF(1, 1, 1, 0.8f));
    }
}
