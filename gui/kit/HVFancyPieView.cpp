// The pie chart's data and geometry.
#include "gui/kit/HVFancyPieView.h"

#include <QAccessible>
#include <QApplication>
#include <algorithm>
#include <cmath>

#include "gui/kit/HVFancyPieViewAccessible.h"

HVFancyPieView::HVFancyPieView(QWidget* parent) : QWidget(parent), clock_(&KitClock::system()) {
    HVFancyPieViewAccessible::install();
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    fadeTimer_.setInterval(kAnimationTickMilliseconds);
    moveTimer_.setInterval(kAnimationTickMilliseconds);
    connect(&fadeTimer_, &QTimer::timeout, this, &HVFancyPieView::fadeTick);
    connect(&moveTimer_, &QTimer::timeout, this, &HVFancyPieView::moveTick);
}

HVFancyPieView::~HVFancyPieView() {
    fadeTimer_.stop();
    moveTimer_.stop();
    if (resizingSlice_) QGuiApplication::restoreOverrideCursor();
    if (cursorInSliderHandle_) QGuiApplication::restoreOverrideCursor();
}

void HVFancyPieView::beep() const {
    if (beep_) beep_();
    else QApplication::beep();
}

// ---- data ----

void HVFancyPieView::setDataSource(HVFancyPieViewDataSource* ds) {
    dataSource_ = ds;
    reloadData();
}

void HVFancyPieView::reloadData() {
    needsData_ = true;
    update();
}

int HVFancyPieView::sliceCount() {
    ensureDataValid();
    return static_cast<int>(slices_.size());
}

HVFancyPieSlice* HVFancyPieView::slice(int i) {
    ensureDataValid();
    return i >= 0 && i < static_cast<int>(slices_.size()) ? slices_[static_cast<size_t>(i)].get() : nullptr;
}

void HVFancyPieView::fetchSliceDetails(HVFancyPieSlice& s, int i) {
    if (auto label = dataSource_->pieViewLabelForSlice(this, i)) s.setLabel(label);
    if (auto can = dataSource_->pieViewCanResizeSlice(this, i)) {
        s.setCanResize(*can);
        if (auto min = dataSource_->pieViewMinimumSizeForSlice(this, i)) s.setMinSize(*min);
        if (auto max = dataSource_->pieViewMaximumSizeForSlice(this, i)) s.setMaxSize(*max);
    }
}

void HVFancyPieView::ensureDataValid() {
    if (!needsData_) return;
    needsData_ = false;  // the data source may ask the view while it answers
    const int n = dataSource_ ? std::max(0, dataSource_->pieViewNumberOfSlices(this)) : 0;
    if (n <= selectedSlice_) {
        qWarning("selected slice disappeared");
        setSelectedSlice(-1);
    }
    if (static_cast<int>(slices_.size()) > n) slices_.resize(static_cast<size_t>(n));
    float p = 0;
    for (int i = 0; i < n; i++) {
        const float size = dataSource_->pieViewSizeOfSlice(this, i);
        const QColor color = dataSource_->pieViewColorOfSlice(this, i);
        if (i < static_cast<int>(slices_.size())) {
            slices_[static_cast<size_t>(i)]->setColor(color);
            slices_[static_cast<size_t>(i)]->setSize(size);
        } else {
            slices_.push_back(std::make_unique<HVFancyPieSlice>(color, size, this, i));
        }
        HVFancyPieSlice& s = *slices_[static_cast<size_t>(i)];
        fetchSliceDetails(s, i);
        s.setPosition(p);
        p += size;
    }
    maxPos_ = p;
    if (selectedSlice_ >= 0) {
        moveSliderToSlice(selectedSlice_);
        if (slices_[static_cast<size_t>(selectedSlice_)]->canResize()) fadeSliderIn();
        else fadeSliderOut();
    }
    if (underMouse()) mouseOverPoint(mapFromGlobal(QCursor::pos()));
    notifyAccessibility(QAccessible::ValueChanged);
    update();
}

void HVFancyPieView::reloadDataForSlice(int i) {
    ensureDataValid();
    HVFancyPieSlice* s = slice(i);
    if (!s || !dataSource_) return;
    const float old = s->size();
    const float size = dataSource_->pieViewSizeOfSlice(this, i);
    redisplaySlice(i);
    s->setSize(size);
    fetchSliceDetails(*s, i);
    redisplaySlice(i);
    const bool changed = size != old;
    if (changed) updatePositionsFromSlice(i);
    if (i == selectedSlice_ || (changed && i < selectedSlice_)) moveSliderToSlice(selectedSlice_);
    if (i == selectedSlice_) {
        if (s->canResize()) fadeSliderIn();
        else fadeSliderOut();
    }
    notifyAccessibility(QAccessible::ValueChanged);
}

void HVFancyPieView::updatePositionsFromSlice(int i) {
    const int n = static_cast<int>(slices_.size());
    float p = 0;
    int first = 0;
    if (i >= 0 && i < n) {
        p = slices_[static_cast<size_t>(i)]->position() + slices_[static_cast<size_t>(i)]->size();
        first = i + 1;
    }
    for (int k = first; k < n; k++) {
        HVFancyPieSlice& s = *slices_[static_cast<size_t>(k)];
        redisplaySlice(k);
        s.setPosition(p);
        redisplaySlice(k);
        p += s.size();
    }
    maxPos_ = p;
    redisplaySlice(n);
}

void HVFancyPieView::setEmptyLabel(const std::optional<AttributedText>& label) {
    if (label == emptyLabel_) return;
    emptyLabel_ = label;
    redisplaySlice(static_cast<int>(slices_.size()));
}

void HVFancyPieView::setShouldDrawFocusRing(bool b) {
    if (b == shouldDrawFocusRing_) return;
    shouldDrawFocusRing_ = b;
    update();
}

// ---- geometry ----

QRectF HVFancyPieView::boundsForSlice(int i) {
    ensureDataValid();
    const int n = static_cast<int>(slices_.size());
    if (i < 0 || i > n) return {};
    const QPointF c = centre();
    const qreal r = radius();
    if (i == n) return piegeom::wedge(maxPos_, 1, c, r).boundingRect();
    const HVFancyPieSlice& s = *slices_[static_cast<size_t>(i)];
    return piegeom::wedge(s.position(), s.position() + s.size(), c, r).boundingRect();
}

QRectF HVFancyPieView::boundsForSliderBar() const {
    const piegeom::SliderMetrics m = sliderMetrics();
    const qreal from = std::min<qreal>(sliderTrackStart_, sliderTrackEnd_ - m.handleFraction());
    // Anti-aliasing reaches half a pixel past the path.
    return piegeom::bar(centre(), m.inner, m.outer, from, sliderTrackStart_ + sliderMax_)
        .boundingRect()
        .adjusted(-2, -2, 2, 2);
}

QPainterPath HVFancyPieView::sliderHandleBoundingPath() const {
    return piegeom::handleSquare(centre(), sliderMetrics(), sliderTrackEnd_);
}

int HVFancyPieView::hitTestSlicesAt(QPointF p) {
    ensureDataValid();
    const QPointF c = centre();
    const qreal r = radius();
    for (int i = 0; i < static_cast<int>(slices_.size()); i++) {
        const HVFancyPieSlice& s = *slices_[static_cast<size_t>(i)];
        if (!piegeom::wedge(s.position(), s.position() + s.size(), c, r).contains(p)) continue;
        if (delegate_) {
            if (auto ok = delegate_->pieViewShouldSelectSlice(this, i); ok && !*ok) return -1;
        }
        return i;
    }
    return -1;
}
