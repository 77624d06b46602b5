// The pie chart's behaviour: selection, mouse, keys, the handle drag and
// the slider's animations.
#include <QAccessible>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <algorithm>
#include <cmath>

#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/HVFancyPieViewAccessible.h"
#include "gui/kit/KitColor.h"

namespace {
// A size this close to a limit counts as at it: a tenth of a float range
// added five times does not land on the limit exactly.
constexpr float kLimitTolerance = 1e-6f;
}  // namespace

// ---- selection ----

void HVFancyPieView::notifyAccessibility(int event) {
    if (event == QAccessible::ValueChanged) {
        QAccessibleValueChangeEvent v(this, QVariant(maxPos_));
        HVFancyPieViewAccessible::post(v);
        return;
    }
    QAccessibleEvent e(this, static_cast<QAccessible::Event>(event));
    HVFancyPieViewAccessible::post(e);
}

bool HVFancyPieView::dataSourceAllowsResize(int i) {
    if (!dataSource_) return true;
    const auto can = dataSource_->pieViewCanResizeSlice(this, i);
    return !can || *can;
}

void HVFancyPieView::setSelectedSlice(int i) {
    if (i != selectedSlice_) {
        emit selectionIsChanging(this);
        if (delegate_) delegate_->pieViewSelectionIsChanging(this);
        redisplaySlice(selectedSlice_);
        selectedSlice_ = i;
        redisplaySlice(selectedSlice_);
        if (i >= 0 && i < static_cast<int>(slices_.size()) && dataSourceAllowsResize(i)) {
            moveSliderToSlice(i);
            fadeSliderIn();
        } else {
            fadeSliderOut();
        }
        emit selectionDidChange(this);
        if (delegate_) delegate_->pieViewSelectionDidChange(this);
    }
    {
        notifyAccessibility(QAccessible::SelectionWithin);
        HVFancyPieSlice* s = selectedSlice_ >= 0 && selectedSlice_ < static_cast<int>(slices_.size())
                                 ? slices_[static_cast<size_t>(selectedSlice_)].get()
                                 : nullptr;
        if (s && hasFocus()) {
            QAccessibleEvent f(QAccessible::accessibleInterface(s->accessibleId()), QAccessible::Focus);
            HVFancyPieViewAccessible::post(f);
        } else {
            notifyAccessibility(QAccessible::Focus);
        }
    }
}

// ---- slider animations ----

void HVFancyPieView::fadeSliderIn() {
    sliderIsFadingOut_ = false;
    fadeTimer_.stop();
    if (sliderOpacity_ >= 1) {
        redisplaySliderBar();
        return;
    }
    fadeInitialOpacity_ = sliderOpacity_;
    fadeStartTime_ = clock_->now();
    fadeTimer_.start();
}

void HVFancyPieView::fadeSliderOut() {
    sliderIsFadingOut_ = true;
    fadeTimer_.stop();
    if (sliderOpacity_ <= 0) {
        sliderIsFadingOut_ = false;
        redisplaySliderBar();
        return;
    }
    fadeInitialOpacity_ = sliderOpacity_;
    fadeStartTime_ = clock_->now();
    fadeTimer_.start();
}

void HVFancyPieView::fadeTick() {
    const double elapsed = clock_->now() - fadeStartTime_;
    if (sliderIsFadingOut_) {
        sliderOpacity_ = static_cast<float>(std::max(0.0, fadeInitialOpacity_ - 2 * elapsed));
        if (sliderOpacity_ <= 0) {
            fadeTimer_.stop();
            sliderIsFadingOut_ = false;
        }
    } else {
        sliderOpacity_ = static_cast<float>(std::min(1.0, fadeInitialOpacity_ + 2 * elapsed));
        if (sliderOpacity_ >= 1) fadeTimer_.stop();
    }
    redisplaySliderBar();
}

void HVFancyPieView::moveSliderToSlice(int i) {
    ensureDataValid();
    HVFancyPieSlice* s = slice(i);
    if (!s) return;
    if (sliderOpacity_ <= 0) {
        redisplaySliderBar();
        sliderTrackStart_ = s->position();
        sliderTrackEnd_ = s->position() + s->size();
        sliderMin_ = s->minSize();
        sliderMax_ = s->maxSize();
        sliderBaseColor_ = s->color();
        redisplaySliderBar();
        return;
    }
    sliderIsMoving_ = true;
    trackStartOrigin_ = sliderTrackStart_;
    trackEndOrigin_ = sliderTrackEnd_;
    minOrigin_ = sliderMin_;
    maxOrigin_ = sliderMax_;
    colorOrigin_ = sliderBaseColor_;
    trackStartDest_ = s->position();
    trackEndDest_ = s->position() + s->size();
    minDest_ = s->minSize();
    maxDest_ = s->maxSize();
    colorDest_ = s->color();
    moveTimer_.stop();
    moveStartTime_ = clock_->now();
    popOpenHand();
    moveTimer_.start();
}

void HVFancyPieView::moveTick() {
    if (!sliderIsMoving_) return;
    const float t = static_cast<float>(std::min(1.0, 2 * (clock_->now() - moveStartTime_)));
    auto mix = [t](float a, float b) { return (1 - t) * a + t * b; };
    redisplaySliderBar();
    sliderTrackStart_ = mix(trackStartOrigin_, trackStartDest_);
    sliderTrackEnd_ = mix(trackEndOrigin_, trackEndDest_);
    sliderMin_ = mix(minOrigin_, minDest_);
    sliderMax_ = mix(maxOrigin_, maxDest_);
    sliderBaseColor_ = hvkit::blend(colorOrigin_, colorDest_, t);
    redisplaySliderBar();
    if (t >= 1) {
        sliderIsMoving_ = false;
        moveTimer_.stop();
        if (underMouse() && inKeyWindow_ && enabled_) mouseOverPoint(mapFromGlobal(QCursor::pos()));
    }
}

void HVFancyPieView::finishAnimationsNow() {
    redisplaySliderBar();
    if (sliderIsMoving_) {
        sliderTrackStart_ = trackStartDest_;
        sliderTrackEnd_ = trackEndDest_;
        sliderMin_ = minDest_;
        sliderMax_ = maxDest_;
        sliderBaseColor_ = colorDest_;
        sliderIsMoving_ = false;
        moveTimer_.stop();
    }
    if (fadeTimer_.isActive()) {
        sliderOpacity_ = sliderIsFadingOut_ ? 0 : 1;
        sliderIsFadingOut_ = false;
        fadeTimer_.stop();
    }
    redisplaySliderBar();
}

// ---- mouse ----

void HVFancyPieView::pushOpenHand() {
    if (cursorInSliderHandle_) return;
    QGuiApplication::setOverrideCursor(Qt::OpenHandCursor);
    cursorInSliderHandle_ = true;
}

void HVFancyPieView::popOpenHand() {
    if (!cursorInSliderHandle_) return;
    QGuiApplication::restoreOverrideCursor();
    cursorInSliderHandle_ = false;
}

void HVFancyPieView::mouseOverPoint(QPointF p) {
    if (resizingSlice_) return;
    if (sliderOpacity_ > 0 && !sliderIsMoving_ && sliderHandleBoundingPath().contains(p)) pushOpenHand();
    else popOpenHand();
    const int hit = hitTestSlicesAt(p);
    if (hit == hoverSlice_) return;
    redisplaySlice(hoverSlice_);
    hoverSlice_ = hit;
    redisplaySlice(hoverSlice_);
}

void HVFancyPieView::mousePressEvent(QMouseEvent* e) {
    if (!enabled_ || e->button() != Qt::LeftButton || drag_ || selectingWithMouse_) {
        e->ignore();
        return;
    }
    const QPointF p = e->position();
    if (sliderOpacity_ > 0 && !sliderIsFadingOut_ && !sliderIsMoving_ && selectedSlice_ >= 0 &&
        sliderHandleBoundingPath().contains(p)) {
        beginHandleDrag(p);
        return;
    }
    selectingWithMouse_ = true;
    selectingSlice_ = hitTestSlicesAt(p);
    hoverSlice_ = -1;
    update();
}

void HVFancyPieView::mouseMoveEvent(QMouseEvent* e) {
    const QPointF p = e->position();
    if (drag_) {
        dragHandleTo(p, false);
        return;
    }
    if (selectingWithMouse_) {
        const int hit = hitTestSlicesAt(p);
        if (hit != selectingSlice_) {
            redisplaySlice(selectingSlice_);
            selectingSlice_ = hit;
            redisplaySlice(selectingSlice_);
        }
        return;
    }
    if (enabled_ && inKeyWindow_) mouseOverPoint(p);
}

void HVFancyPieView::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const QPointF p = e->position();
    if (drag_) {
        dragHandleTo(p, true);
        endHandleDrag();
        return;
    }
    if (!selectingWithMouse_) return;
    selectingWithMouse_ = false;
    const int hit = hitTestSlicesAt(p);
    redisplaySlice(selectingSlice_);
    selectingSlice_ = -1;
    if (hit < 0) deselectAll();
    else setSelectedSlice(hit);
}

void HVFancyPieView::beginHandleDrag(QPointF p) {
    damage_ = damageState();  // what is on the screen when the drag begins
    holdLabelScales(damage_);
    drag_.emplace(sliderTrackStart_, sliderTrackEnd_, sliderMin_, sliderMax_, piegeom::mouseAngle(centre(), p));
    lastDragPoint_ = p;
    dragValue_ = sliderTrackEnd_ - sliderTrackStart_;
    resizingSlice_ = true;
    QGuiApplication::setOverrideCursor(Qt::ClosedHandCursor);
    if (dataSource_) dataSource_->pieViewWillResizeSlice(this, selectedSlice_);
}

void HVFancyPieView::dragHandleTo(QPointF p, bool release) {
    (void)release;
    preciseDamage_ = true;
    const float value = static_cast<float>(drag_->step(piegeom::mouseAngle(centre(), p)));
    redisplaySliderBar();
    sliderTrackEnd_ = sliderTrackStart_ + value;
    redisplaySliderBar();
    float size = value;
    if (dataSource_)
        if (auto snapped = dataSource_->pieViewSizeOfSliceWithThumbPosition(this, selectedSlice_, value))
            size = *snapped;
    if (HVFancyPieSlice* s = slice(selectedSlice_)) {
        redisplaySlice(selectedSlice_);
        s->setSize(size);
        redisplaySlice(selectedSlice_);
        updatePositionsFromSlice(selectedSlice_);
    }
    lastDragPoint_ = p;
    dragValue_ = value;
    preciseDamage_ = false;
    damageDrag();
}

void HVFancyPieView::endHandleDrag() {
    if (!drag_) return;
    drag_.reset();
    if (!sliderHandleBoundingPath().contains(lastDragPoint_)) popOpenHand();
    QGuiApplication::restoreOverrideCursor();
    resizingSlice_ = false;
    heldLabelScales_.clear();
    update();  // the labels leave their live forms and held scales
    if (dataSource_) dataSource_->pieViewDidResizeSliceNewSize(this, selectedSlice_, dragValue_);
}

void HVFancyPieView::enterEvent(QEnterEvent* e) {
    trackingMouse_ = true;
    if (enabled_ && inKeyWindow_ && !drag_) mouseOverPoint(e->position());
}

void HVFancyPieView::leaveEvent(QEvent*) {
    trackingMouse_ = false;
    if (drag_ || selectingWithMouse_) return;  // the button's grab keeps them going
    popOpenHand();
    redisplaySlice(hoverSlice_);
    hoverSlice_ = -1;
}

void HVFancyPieView::setEnabledForInput(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (enabled) setFocus(Qt::OtherFocusReason);
    if (underMouse()) {
        if (enabled && inKeyWindow_) mouseOverPoint(mapFromGlobal(QCursor::pos()));
        else {
            popOpenHand();
            hoverSlice_ = -1;
        }
    }
    update();
}

void HVFancyPieView::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() != QEvent::ActivationChange) return;
    inKeyWindow_ = isActiveWindow();
    if (!inKeyWindow_ && drag_) {
        // The events stop here: the drag ends where the mouse was last.
        dragHandleTo(lastDragPoint_, true);
        endHandleDrag();
    }
    if (inKeyWindow_ && underMouse() && enabled_) mouseOverPoint(mapFromGlobal(QCursor::pos()));
    if (hoverSlice_ >= 0) update();
}

void HVFancyPieView::hideEvent(QHideEvent* e) {
    if (drag_) {
        dragHandleTo(lastDragPoint_, true);
        endHandleDrag();
    }
    selectingWithMouse_ = false;
    selectingSlice_ = -1;
    popOpenHand();
    QWidget::hideEvent(e);
}

void HVFancyPieView::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    update();
}

void HVFancyPieView::focusOutEvent(QFocusEvent* e) {
    QWidget::focusOutEvent(e);
    update();
}

void HVFancyPieView::startLiveResize() {
    liveResize_ = true;
    liveResizeImage_ = QImage();
}

void HVFancyPieView::endLiveResize() {
    liveResize_ = false;
    liveResizeImage_ = QImage();
    update();
}

// ---- keys ----

bool HVFancyPieView::areSubviewsVisible() const {
    for (QObject* o : children())
        if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow()) return !w->isHidden();
    return false;
}

void HVFancyPieView::keyPressEvent(QKeyEvent* e) {
    if (areSubviewsVisible()) {
        QWidget::keyPressEvent(e);
        return;
    }
    switch (e->key()) {
    case Qt::Key_Down:
    case Qt::Key_PageDown: moveDown(); break;
    case Qt::Key_Up:
    case Qt::Key_PageUp: moveUp(); break;
    case Qt::Key_Home: moveToBeginningOfDocument(); break;
    case Qt::Key_End: moveToEndOfDocument(); break;
    case Qt::Key_Left: moveLeft(); break;
    case Qt::Key_Right: moveRight(); break;
    case Qt::Key_Backspace:
    case Qt::Key_Delete: deleteBackward(); break;
    case Qt::Key_Escape: cancelOperation(); break;
    default: QWidget::keyPressEvent(e); return;
    }
    e->accept();
}

void HVFancyPieView::selectForKey(int i) {
    if (sliceCount() == 0) {
        beep();
        return;
    }
    setSelectedSlice(i);
}

void HVFancyPieView::moveDown() {
    const int n = sliceCount();
    selectForKey(selectedSlice_ < 0 || selectedSlice_ >= n - 1 ? 0 : selectedSlice_ + 1);
}

void HVFancyPieView::moveUp() {
    const int n = sliceCount();
    selectForKey(selectedSlice_ <= 0 ? n - 1 : selectedSlice_ - 1);
}

void HVFancyPieView::moveToBeginningOfDocument() { selectForKey(0); }

void HVFancyPieView::moveToEndOfDocument() { selectForKey(sliceCount() - 1); }

void HVFancyPieView::moveLeft() { resizeSelectedByKey(true); }

void HVFancyPieView::moveRight() { resizeSelectedByKey(false); }

void HVFancyPieView::resizeSelectedByKey(bool grow) {
    HVFancyPieSlice* s = slice(selectedSlice_);
    if (!s || !dataSourceAllowsResize(selectedSlice_)) {
        beep();
        return;
    }
    const float min = s->minSize(), max = s->maxSize(), step = (max - min) / 10;
    float size = s->size();
    if (grow ? size >= max - kLimitTolerance : size <= min + kLimitTolerance) {
        beep();
        return;
    }
    size = grow ? std::min(max, size + step) : std::max(min, size - step);
    if (std::abs(size - max) < kLimitTolerance) size = max;
    if (std::abs(size - min) < kLimitTolerance) size = min;
    const int i = selectedSlice_;
    redisplaySlice(i);
    s->setSize(size);
    moveSliderToSlice(i);
    if (dataSource_) dataSource_->pieViewDidResizeSliceNewSize(this, i, size);
    redisplaySlice(i);
}

void HVFancyPieView::deleteBackward() {
    const int i = selectedSlice_;
    std::optional<bool> can;
    if (i >= 0 && dataSource_) can = dataSource_->pieViewCanDeleteSlice(this, i);
    if (!can || !*can || i >= static_cast<int>(slices_.size())) {
        beep();
        return;
    }
    deselectAll();
    redisplaySlice(i);
    slices_.erase(slices_.begin() + i);
    for (size_t k = static_cast<size_t>(i); k < slices_.size(); k++) slices_[k]->setSliceIndex(static_cast<int>(k));
    updatePositionsFromSlice(i - 1);
    if (dataSource_) dataSource_->pieViewDidDeleteSlice(this, i);
}

void HVFancyPieView::cancelOperation() {
    if (selectedSlice_ < 0) {
        beep();
        return;
    }
    deselectAll();
}

bool HVFancyPieView::setSliceValueFromString(int i, const QString& text) {
    HVFancyPieSlice* s = slice(i);
    if (!s) return false;
    std::optional<float> value;
    if (dataSource_) value = dataSource_->pieViewValueFromStringForSlice(this, text, i);
    if (!value) {
        QString t = text.trimmed();
        if (t.endsWith(QLatin1Char('%'))) t.chop(1);
        bool ok = false;
        const float percent = t.trimmed().toFloat(&ok);
        if (!ok || !std::isfinite(percent)) return false;
        value = percent / 100;
    }
    const float size = std::clamp(*value, s->minSize(), std::max(s->minSize(), s->maxSize()));
    // As the arrow keys do: the data source learns the new size.
    redisplaySlice(i);
    s->setSize(size);
    if (i == selectedSlice_) moveSliderToSlice(i);
    if (dataSource_) dataSource_->pieViewDidResizeSliceNewSize(this, i, size);
    redisplaySlice(i);
    return true;
}
