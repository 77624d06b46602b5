#include "gui/kit/HVStatusBarButton.h"

#include <QAbstractEventDispatcher>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>

namespace {

HVStatusBarTarget*& applicationTarget() {
    static HVStatusBarTarget* target = nullptr;
    return target;
}

}  // namespace

HVStatusBarButton::HVStatusBarButton(const QString& action, QWidget* parent) : QToolButton(parent), action_(action) {
    setAutoRaise(true);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QToolButton::clicked, this, [this] {
        if (HVStatusBarTarget* t = resolvedTarget(); t && t->handlesAction(action_)) t->performAction(action_, this);
    });
    if (auto* d = QAbstractEventDispatcher::instance())
        connect(d, &QAbstractEventDispatcher::aboutToBlock, this, &HVStatusBarButton::validate);
}

void HVStatusBarButton::setApplicationTarget(HVStatusBarTarget* t) { applicationTarget() = t; }

HVStatusBarTarget* HVStatusBarButton::resolvedTarget() const {
    if (target_ && target_->handlesAction(action_)) return target_;
    for (QObject* o = parent(); o; o = o->parent())
        if (auto* t = dynamic_cast<HVStatusBarTarget*>(o); t && t->handlesAction(action_)) return t;
    HVStatusBarTarget* app = applicationTarget();
    return app && app->handlesAction(action_) ? app : nullptr;
}

void HVStatusBarButton::validate() {
    HVStatusBarTarget* t = resolvedTarget();
    bool enabled = false;
    if (t) {
        if (auto v = t->validateStatusBarItem(this)) enabled = *v;
        else if (auto u = t->validateUserInterfaceItem(this)) enabled = *u;
        else enabled = true;
    }
    if (enabled != isEnabled()) setEnabled(enabled);
}

void HVStatusBarButton::paintEvent(QPaintEvent*) {
    QStylePainter p(this);
    if (isDown()) {
        QColor tint = palette().color(QPalette::Active, QPalette::Highlight);
        tint.setAlphaF(0.5f);
        p.fillRect(rect(), tint);
    }
    // The interior only: no bezel.
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    opt.state &= ~(QStyle::State_Raised | QStyle::State_Sunken | QStyle::State_MouseOver);
    p.drawControl(QStyle::CE_ToolButtonLabel, opt);
}
