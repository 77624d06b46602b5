#include "gui/kit/HVFancyPieViewAccessible.h"

#include <QWindow>

#include "base/Localize.h"
#include "gui/kit/HVFancyPieView.h"

namespace {

QString localized(const char* english) { return QString::fromStdString(HVLocalized(english)); }

QString percent(float fraction) { return QString::asprintf("%.1f%%", 100.0 * fraction); }

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (className == QLatin1String("HVFancyPieView") && object && object->isWidgetType())
        return new HVFancyPieViewAccessible(static_cast<HVFancyPieView*>(object));
    return nullptr;
}

}  // namespace

// ---- the view ----

HVFancyPieViewAccessible::HVFancyPieViewAccessible(HVFancyPieView* view) : QAccessibleWidget(view, QAccessible::List) {}

void HVFancyPieViewAccessible::install() {
    static const bool once = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)once;
}

namespace {
std::function<void(QAccessibleEvent&)>& observer() {
    static std::function<void(QAccessibleEvent&)> o;
    return o;
}
}  // namespace

void HVFancyPieViewAccessible::post(QAccessibleEvent& event) {
    if (observer()) observer()(event);
    QAccessible::updateAccessibility(&event);
}

void HVFancyPieViewAccessible::setEventObserver(std::function<void(QAccessibleEvent&)> o) { observer() = std::move(o); }

HVFancyPieView* HVFancyPieViewAccessible::view() const { return static_cast<HVFancyPieView*>(widget()); }

QString HVFancyPieViewAccessible::text(QAccessible::Text t) const {
    if (t == QAccessible::Description && view()->accessibleDescription().isEmpty()) return localized("pie chart");
    if (t == QAccessible::Name && view()->accessibleName().isEmpty()) return localized("pie chart");
    return QAccessibleWidget::text(t);
}

QAccessible::State HVFancyPieViewAccessible::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    // The selected slice holds the focus when there is one.
    s.focused = view()->hasFocus() && view()->selectedSlice() < 0;
    s.disabled = false;
    return s;
}

int HVFancyPieViewAccessible::childCount() const {
    if (view()->areSubviewsVisible()) return QAccessibleWidget::childCount();
    return view()->sliceCount();
}

QAccessibleInterface* HVFancyPieViewAccessible::child(int index) const {
    if (view()->areSubviewsVisible()) return QAccessibleWidget::child(index);
    HVFancyPieSlice* s = view()->slice(index);
    return s ? QAccessible::accessibleInterface(s->accessibleId()) : nullptr;
}

int HVFancyPieViewAccessible::indexOfChild(const QAccessibleInterface* c) const {
    if (view()->areSubviewsVisible()) return QAccessibleWidget::indexOfChild(c);
    const int n = view()->sliceCount();
    for (int i = 0; i < n; i++)
        if (QAccessible::accessibleInterface(view()->slice(i)->accessibleId()) == c) return i;
    return -1;
}

QAccessibleInterface* HVFancyPieViewAccessible::childAt(int x, int y) const {
    if (view()->areSubviewsVisible()) return QAccessibleWidget::childAt(x, y);
    const int i = view()->hitTestSlicesAt(view()->mapFromGlobal(QPointF(x, y)));
    return i >= 0 ? child(i) : nullptr;
}

QAccessibleInterface* HVFancyPieViewAccessible::focusChild() const {
    if (view()->areSubviewsVisible()) return QAccessibleWidget::focusChild();
    if (view()->hasFocus() && view()->selectedSlice() >= 0) return child(view()->selectedSlice());
    return nullptr;
}

// ---- a slice ----

QString HVFancyPieSliceAccessible::cancelAction() { return QStringLiteral("cancel"); }

QWindow* HVFancyPieSliceAccessible::window() const {
    return view_ && view_->window() ? view_->window()->windowHandle() : nullptr;
}

QAccessibleInterface* HVFancyPieSliceAccessible::parent() const {
    return QAccessible::queryAccessibleInterface(view_.data());
}

QString HVFancyPieSliceAccessible::text(QAccessible::Text t) const {
    if (!view_) return {};
    const QString label = slice_->label() ? slice_->label()->plainText().simplified() : QString();
    switch (t) {
    case QAccessible::Name: return label;
    case QAccessible::Value: return percent(slice_->size());
    case QAccessible::Description: return localized("pie slice");
    case QAccessible::Help: {
        // The value description: size in percent and label.
        QString d = localized("%.1f%% %@");
        d.replace(QLatin1String("%.1f%%"), percent(slice_->size()));
        d.replace(QLatin1String("%@"), label);
        return d.trimmed();
    }
    default: return {};
    }
}

void HVFancyPieSliceAccessible::setText(QAccessible::Text t, const QString& text) {
    if (view_ && t == QAccessible::Value) view_->setSliceValueFromString(slice_->sliceIndex(), text);
}

QRect HVFancyPieSliceAccessible::rect() const {
    if (!view_) return {};
    const QRect r = view_->boundsForSlice(slice_->sliceIndex()).toAlignedRect();
    return QRect(view_->mapToGlobal(r.topLeft()), r.size());
}

QAccessible::State HVFancyPieSliceAccessible::state() const {
    QAccessible::State s;
    s.focusable = true;
    s.selectable = true;
    const bool selected = view_ && slice_->isSelectedSlice();
    s.selected = selected;
    // Focused only while the keyboard is the view's: one object has it.
    s.focused = selected && view_->hasFocus() && !view_->areSubviewsVisible();
    return s;
}

void* HVFancyPieSliceAccessible::interface_cast(QAccessible::InterfaceType t) {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
}

QVariant HVFancyPieSliceAccessible::currentValue() const { return 100.0 * slice_->size(); }

void HVFancyPieSliceAccessible::setCurrentValue(const QVariant& value) {
    if (!view_) return;
    const QString text = value.typeId() == QMetaType::QString ? value.toString() : QString::number(value.toDouble());
    view_->setSliceValueFromString(slice_->sliceIndex(), text);
}

QVariant HVFancyPieSliceAccessible::maximumValue() const { return 100.0 * slice_->maxSize(); }

QVariant HVFancyPieSliceAccessible::minimumValue() const { return 100.0 * slice_->minSize(); }

QVariant HVFancyPieSliceAccessible::minimumStepSize() const {
    return 10.0 * (slice_->maxSize() - slice_->minSize());
}

QStringList HVFancyPieSliceAccessible::actionNames() const {
    return {pressAction(), increaseAction(), decreaseAction()};
}

QString HVFancyPieSliceAccessible::localizedActionDescription(const QString& name) const {
    if (name == pressAction()) return localized("select pie slice");
    if (name == increaseAction()) return localized("increase size of slice");
    if (name == decreaseAction()) return localized("decrease size of slice");
    if (name == cancelAction()) return localized("deselect pie slice");
    return {};
}

void HVFancyPieSliceAccessible::doAction(const QString& name) {
    if (!view_) return;
    if (name == pressAction() || name == setFocusAction()) view_->setSelectedSlice(slice_->sliceIndex());
    else if (name == increaseAction()) view_->moveLeft();
    else if (name == decreaseAction()) view_->moveRight();
    else if (name == cancelAction()) view_->cancelOperation();
}
