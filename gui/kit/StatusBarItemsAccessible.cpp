#include "gui/kit/StatusBarItemsAccessible.h"

#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>
#include <vector>

#include "gui/kit/HVStatusBarPopUpButton.h"
#include "gui/kit/HVStatusBarTextField.h"
#include "gui/kit/HVStatusField.h"

namespace {

// One link of a status text.
class StatusLinkAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    StatusLinkAccessible(HVStatusBarTextField* field, int index) : field_(field), index_(index) {}

    bool isValid() const override { return field_ && index_ < field_->links().size(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return field_ ? field_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(field_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        if (!isValid() || t != QAccessible::Name) return {};
        return field_->links()[index_].first.simplified();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!field_) return {};
        // The link's part of the shortened text when it still shows, else the text's frame.
        const auto areas = field_->linkAreas();
        const QRect r = areas.size() == field_->links().size() ? areas[index_].first.toAlignedRect()
                                                               : field_->titleRect().toAlignedRect();
        return QRect(field_->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::Link; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.linked = true;
        s.invisible = !field_ || !field_->isVisible();
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (isValid() && name == pressAction()) field_->activateLink(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<HVStatusBarTextField> field_;
    int index_;
};

class StatusTextAccessible : public QAccessibleWidget {
public:
    explicit StatusTextAccessible(HVStatusBarTextField* f) : QAccessibleWidget(f, QAccessible::StaticText) {}
    ~StatusTextAccessible() override {
        for (QAccessible::Id id : links_) QAccessible::deleteAccessibleInterface(id);
    }
    HVStatusBarTextField* field() const { return static_cast<HVStatusBarTextField*>(widget()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && field()->accessibleName().isEmpty()) return field()->text().plainText().simplified();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return static_cast<int>(field()->links().size()); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        while (links_.size() <= static_cast<size_t>(index))
            links_.push_back(QAccessible::registerAccessibleInterface(
                new StatusLinkAccessible(field(), static_cast<int>(links_.size()))));
        return QAccessible::accessibleInterface(links_[static_cast<size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* c) const override {
        for (int i = 0; i < childCount(); i++)
            if (child(i) == c) return i;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < childCount(); i++)
            if (child(i)->rect().contains(x, y)) return child(i);
        return nullptr;
    }
    QStringList actionNames() const override { return {}; }

private:
    mutable std::vector<QAccessible::Id> links_;
};

class StatusPopUpAccessible : public QAccessibleWidget {
public:
    explicit StatusPopUpAccessible(HVStatusBarPopUpButton* b) : QAccessibleWidget(b, QAccessible::ButtonMenu) {}
    HVStatusBarPopUpButton* button() const { return static_cast<HVStatusBarPopUpButton*>(widget()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && button()->accessibleName().isEmpty()) {
            // An image alone is named by its tool tip.
            const QString title = button()->title();
            return title.isEmpty() ? button()->toolTip() : title;
        }
        if (t == QAccessible::Value && !button()->pullsDown()) return button()->title();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.hasPopup = true;
        s.pressed = button()->isDown();
        return s;
    }
    QStringList actionNames() const override { return {pressAction(), showMenuAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction() || name == showMenuAction()) button()->showMenu();
    }
};

class StatusFieldAccessible : public QAccessibleWidget {
public:
    explicit StatusFieldAccessible(HVStatusField* f) : QAccessibleWidget(f, QAccessible::StaticText) {}
    HVStatusField* field() const { return static_cast<HVStatusField*>(widget()); }

    QAccessible::Role role() const override { return field()->isLink() ? QAccessible::Link : QAccessible::StaticText; }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && field()->accessibleName().isEmpty()) return field()->text().simplified();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.linked = field()->isLink();
        return s;
    }
    QStringList actionNames() const override {
        return field()->isLink() ? QStringList{pressAction()} : QStringList{};
    }
    void doAction(const QString& name) override {
        if (field()->isLink() && name == pressAction()) emit field()->clicked();
    }
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (className == QLatin1String("HVStatusBarTextField"))
        return new StatusTextAccessible(static_cast<HVStatusBarTextField*>(object));
    if (className == QLatin1String("HVStatusBarPopUpButton"))
        return new StatusPopUpAccessible(static_cast<HVStatusBarPopUpButton*>(object));
    if (className == QLatin1String("HVStatusField")) return new StatusFieldAccessible(static_cast<HVStatusField*>(object));
    return nullptr;
}

}  // namespace

namespace hvkit {

void installStatusItemAccessibility() {
    static const bool once = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)once;
}

}  // namespace hvkit
