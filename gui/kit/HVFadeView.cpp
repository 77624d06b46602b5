#include "gui/kit/HVFadeView.h"

#include <QPaintEvent>
#include <QPainter>

namespace {
constexpr qreal kStep = 0.1;
constexpr qreal kEpsilon = 1e-6;
}  // namespace

HVFadeView::HVFadeView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::ClickFocus);
    timer_.setInterval(kTickMilliseconds);
    connect(&timer_, &QTimer::timeout, this, &HVFadeView::tick);
}

void HVFadeView::setVisible(bool visible) {
    factor_ = visible ? 1.0 : 0.0;
    QWidget::setVisible(visible);
}

void HVFadeView::fadeIn(QWidget* sender) {
    if (state_ == FadingIn || (state_ == Idle && factor_ >= 1.0 && !isHidden())) return;
    emit willFadeIn(this);
    start(FadingIn, sender);
}

void HVFadeView::fadeOut(QWidget* sender) {
    if (state_ == FadingOut || (state_ == Idle && (factor_ <= 0.0 || isHidden()))) return;
    emit willFadeOut(this);
    start(FadingOut, sender);
}

void HVFadeView::start(FadeState state, QWidget* sender) {
    timer_.stop();
    takeFocus(sender);
    if (image_.isNull()) updateFadeImage();
    state_ = state;
    hideAllSubviews();
    QWidget::setVisible(true);  // the factor stays where it is
    update();
    timer_.start();
}

void HVFadeView::takeFocus(QWidget* sender) {
    if (sender && sender->focusPolicy() != Qt::NoFocus && sender->isEnabled()) sender->setFocus(Qt::OtherFocusReason);
    else setFocus(Qt::OtherFocusReason);
}

void HVFadeView::updateFadeImage() {
    // grab() renders the view and its children at the device-pixel ratio,
    // also while the view is hidden.
    image_ = grab(rect());
}

void HVFadeView::hideAllSubviews() {
    for (QObject* o : children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w || w->isWindow() || w->isHidden()) continue;
        hidden_.append(w);
        w->hide();
    }
}

void HVFadeView::unhideHiddenSubviews() {
    for (const auto& w : hidden_)
        if (w) w->show();
    hidden_.clear();
}

void HVFadeView::tick() {
    if (state_ == FadingIn) {
        factor_ = std::min<qreal>(1.0, factor_ + kStep);
        if (factor_ >= 1.0 - kEpsilon) factor_ = 1.0;
    } else if (state_ == FadingOut) {
        factor_ = std::max<qreal>(0.0, factor_ - kStep);
        if (factor_ <= kEpsilon) factor_ = 0.0;
    } else {
        timer_.stop();
        return;
    }
    update();
    if ((state_ == FadingIn && factor_ == 1.0) || (state_ == FadingOut && factor_ == 0.0)) finish();
}

void HVFadeView::finish() {
    const FadeState ended = state_;
    image_ = QPixmap();
    timer_.stop();
    state_ = Idle;
    unhideHiddenSubviews();
    if (ended == FadingIn) {
        if (hasFocus()) {
            // To the window's first widget that takes the keyboard.
            for (QWidget* w = window()->nextInFocusChain(); w && w != window(); w = w->nextInFocusChain()) {
                if (w != this && (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled()) {
                    w->setFocus(Qt::OtherFocusReason);
                    break;
                }
            }
        }
        emit didFadeIn(this);
    } else {
        QWidget::setVisible(false);
        emit didFadeOut(this);
    }
}

void HVFadeView::paintFadeImage(QPainter& p, const QRect& dirty) {
    if (image_.isNull()) return;
    p.setClipRect(dirty);
    p.setOpacity(factor_);
    p.drawPixmap(QPointF(0, 0), image_);
    p.setOpacity(1.0);
}

void HVFadeView::paintEvent(QPaintEvent* e) {
    if (!isFading()) return;  // the children draw themselves
    QPainter p(this);
    paintFadeImage(p, e->rect());
}
