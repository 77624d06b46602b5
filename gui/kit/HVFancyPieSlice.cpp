#include "gui/kit/HVFancyPieSlice.h"

#include <QAccessible>

#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/HVFancyPieViewAccessible.h"
#include "gui/kit/KitColor.h"

HVFancyPieSlice::HVFancyPieSlice(const QColor& color, float size, HVFancyPieView* pieView, int sliceIndex)
    : pieView_(pieView), sliceIndex_(sliceIndex), color_(color.toRgb()), size_(size) {}

HVFancyPieSlice::~HVFancyPieSlice() {
    if (accessibleId_) QAccessible::deleteAccessibleInterface(accessibleId_);
}

unsigned HVFancyPieSlice::accessibleId() const {
    if (!accessibleId_)
        accessibleId_ = QAccessible::registerAccessibleInterface(
            new HVFancyPieSliceAccessible(pieView_, const_cast<HVFancyPieSlice*>(this)));
    return accessibleId_;
}

void HVFancyPieSlice::setColor(const QColor& c) {
    const QColor rgb = c.toRgb();
    if (rgb == color_) return;
    color_ = rgb;
    shading_.reset();
}

void HVFancyPieSlice::setLabel(const std::optional<AttributedText>& label) {
    if (label == label_) return;
    label_ = label;
    if (accessibleId_) {
        QAccessibleEvent e(QAccessible::accessibleInterface(accessibleId_), QAccessible::NameChanged);
        HVFancyPieViewAccessible::post(e);
    }
}

void HVFancyPieSlice::setPosition(float p) {
    if (p == position_) return;
    position_ = p;
    if (accessibleId_) {
        QAccessibleEvent e(QAccessible::accessibleInterface(accessibleId_), QAccessible::LocationChanged);
        HVFancyPieViewAccessible::post(e);
    }
}

void HVFancyPieSlice::setSize(float s) {
    if (s == size_) return;
    size_ = s;
    if (accessibleId_) {
        QAccessibleInterface* iface = QAccessible::accessibleInterface(accessibleId_);
        QAccessibleValueChangeEvent v(iface, 100.0 * s);
        HVFancyPieViewAccessible::post(v);
        QAccessibleEvent moved(iface, QAccessible::LocationChanged);
        HVFancyPieViewAccessible::post(moved);
    }
}

QColor HVFancyPieSlice::innerColor() const {
    hvkit::HSB hsb = hvkit::toHSB(color_);
    hsb.h = hsb.h >= 0.9 ? hsb.h - 0.9 : hsb.h + 0.1;
    return hvkit::fromHSB(hsb).toRgb();
}

QColor HVFancyPieSlice::outerColor() const {
    hvkit::HSB hsb = hvkit::toHSB(color_);
    hsb.s *= 0.85;
    hsb.b *= 0.85;
    return hvkit::fromHSB(hsb).toRgb();
}

const QRadialGradient& HVFancyPieSlice::shading() const {
    if (!shading_) {
        shading_.emplace(QPointF(0, 0), 1.0);
        shading_->setColorAt(0, innerColor());
        shading_->setColorAt(1, outerColor());
    }
    return *shading_;
}

bool HVFancyPieSlice::isSelectedSlice() const { return pieView_ && pieView_->isSelectedSlice(this); }
