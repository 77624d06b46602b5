#include "gui/kit/KitAccessible.h"

#include <QAccessibleWidget>
#include <QSplitter>
#include <QSplitterHandle>

#include "base/Localize.h"
#include "gui/kit/HVColorCell.h"
#include "gui/kit/HVSmoothSplitView.h"
#include "gui/kit/HVThinSplitView.h"

namespace {

QString localized(const char* english) { return QString::fromStdString(HVLocalized(english)); }

class ColorCellAccessible : public QAccessibleWidget {
public:
    explicit ColorCellAccessible(HVColorCell* cell) : QAccessibleWidget(cell, QAccessible::Button) {}
    HVColorCell* cell() const { return static_cast<HVColorCell*>(widget()); }

    QAccessible::Role role() const override { return cell()->isCheckable() ? QAccessible::CheckBox : QAccessible::Button; }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && cell()->accessibleName().isEmpty()) {
            const auto c = cell()->color();
            return c ? c->name() : localized("no colour");
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = cell()->isCheckable();
        s.checked = cell()->isChecked();
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction()) cell()->click();
    }
};

class DividerAccessible : public QAccessibleWidget {
public:
    explicit DividerAccessible(QSplitterHandle* h) : QAccessibleWidget(h, QAccessible::Separator) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return localized("divider");
        return QAccessibleWidget::text(t);
    }
};

class FlashAccessible : public QAccessibleWidget {
public:
    explicit FlashAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Animation) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return localized("flash");
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (className == QLatin1String("HVColorCell")) return new ColorCellAccessible(static_cast<HVColorCell*>(object));
    if (className == QLatin1String("HVFlashOverlay")) return new FlashAccessible(static_cast<QWidget*>(object));
    if (className == QLatin1String("QSplitterHandle")) {
        QObject* split = object->parent();
        if (qobject_cast<HVThinSplitView*>(split) || qobject_cast<HVSmoothSplitView*>(split))
            return new DividerAccessible(static_cast<QSplitterHandle*>(object));
    }
    return nullptr;
}

}  // namespace

namespace hvkit {

void installKitAccessibility() {
    static const bool once = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)once;
}

}  // namespace hvkit
