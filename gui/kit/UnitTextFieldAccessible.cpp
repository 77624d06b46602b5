#include "gui/kit/UnitTextFieldAccessible.h"

#include <QLabel>

#include "gui/kit/RolloverPopupButton.h"
#include "gui/kit/UnitTextField.h"

namespace {

// The unit pill inside the field.
class UnitPopupAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    explicit UnitPopupAccessible(UnitTextField* field) : field_(field) {}

    bool isValid() const override { return field_ != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return field_ ? field_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(field_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        if (!field_) return {};
        if (t == QAccessible::Name) return QStringLiteral("Unit");
        if (t == QAccessible::Value) return field_->popupTitle();
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!field_) return {};
        const QRect r = field_->popupFrame().toAlignedRect();
        return QRect(field_->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ButtonMenu; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.hasPopup = true;
        s.invisible = !field_ || field_->popupFrame().isEmpty();
        s.pressed = field_ && field_->isMenuOpen();
        s.hotTracked = field_ && field_->isPopupHovered();
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction(), showMenuAction()}; }
    void doAction(const QString& name) override {
        if (field_ && (name == pressAction() || name == showMenuAction())) field_->showUnitMenu();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {QStringLiteral("Alt+Down")}; }

private:
    QPointer<UnitTextField> field_;
};

// The free-standing pill: a menu button whose value is the selected title.
class RolloverPopupButtonAccessible : public QAccessibleWidget {
public:
    explicit RolloverPopupButtonAccessible(RolloverPopupButton* b) : QAccessibleWidget(b, QAccessible::ButtonMenu) {
        addControllingSignal(QStringLiteral("selectionChanged(QAction*)"));
    }
    QString text(QAccessible::Text t) const override {
        auto* b = static_cast<RolloverPopupButton*>(widget());
        if (t == QAccessible::Value) return b->title();
        if (t == QAccessible::Name && b->accessibleName().isEmpty()) return b->title();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        auto* b = static_cast<RolloverPopupButton*>(widget());
        s.hasPopup = true;
        s.pressed = b->isMenuOpen();
        s.hotTracked = b->isHovered();
        return s;
    }
    QStringList actionNames() const override { return {pressAction(), showMenuAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction() || name == showMenuAction()) static_cast<RolloverPopupButton*>(widget())->showMenu();
    }
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (className == QLatin1String("UnitTextField")) return new UnitTextFieldAccessible(static_cast<UnitTextField*>(object));
    if (className == QLatin1String("RolloverPopupButton"))
        return new RolloverPopupButtonAccessible(static_cast<RolloverPopupButton*>(object));
    return nullptr;
}

}  // namespace

UnitTextFieldAccessible::UnitTextFieldAccessible(UnitTextField* field)
    : QAccessibleWidget(field, QAccessible::EditableText) {
    popupId_ = QAccessible::registerAccessibleInterface(new UnitPopupAccessible(field));
}

UnitTextFieldAccessible::~UnitTextFieldAccessible() { QAccessible::deleteAccessibleInterface(popupId_); }

void UnitTextFieldAccessible::install() {
    static const bool once = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)once;
}

UnitTextField* UnitTextFieldAccessible::field() const { return static_cast<UnitTextField*>(widget()); }

QString UnitTextFieldAccessible::reportedText() const {
    return field()->isEditing() || !field()->value() ? field()->text() : field()->valueWithUnit();
}

QString UnitTextFieldAccessible::text(QAccessible::Text t) const {
    if (t == QAccessible::Value) return reportedText();
    if (t == QAccessible::Name) {
        if (!field()->accessibleName().isEmpty()) return field()->accessibleName();
        if (QLabel* label = field()->accessibilityTitleLabel()) return label->text().remove(QLatin1Char('&'));
    }
    return QAccessibleWidget::text(t);
}

QAccessible::State UnitTextFieldAccessible::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    s.editable = !field()->isReadOnly();
    s.selectableText = true;
    return s;
}

QList<std::pair<QAccessibleInterface*, QAccessible::Relation>> UnitTextFieldAccessible::relations(
    QAccessible::Relation match) const {
    // Each pair says what the other object is to this one: the title label
    // is this field's label (the label reports the field as labelled by it).
    auto rels = QAccessibleWidget::relations(match);
    if (QLabel* label = field()->accessibilityTitleLabel(); label && (match & QAccessible::Label)) {
        QAccessibleInterface* l = QAccessible::queryAccessibleInterface(label);
        bool present = false;
        for (const auto& r : rels) present |= r.first == l && r.second == QAccessible::Label;
        if (l && !present) rels.append({l, QAccessible::Label});
    }
    return rels;
}

QAccessibleInterface* UnitTextFieldAccessible::child(int index) const {
    return index == 0 ? QAccessible::accessibleInterface(popupId_) : nullptr;
}

int UnitTextFieldAccessible::indexOfChild(const QAccessibleInterface* child) const {
    return child && child == QAccessible::accessibleInterface(popupId_) ? 0 : -1;
}

void* UnitTextFieldAccessible::interface_cast(QAccessible::InterfaceType t) {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
}

void UnitTextFieldAccessible::selection(int index, int* start, int* end) const {
    *start = *end = 0;
    if (index != 0 || !field()->isEditing() || !field()->hasSelectedText()) return;
    *start = field()->selectionStart();
    *end = *start + static_cast<int>(field()->selectedText().size());
}

int UnitTextFieldAccessible::selectionCount() const {
    return field()->isEditing() && field()->hasSelectedText() ? 1 : 0;
}

void UnitTextFieldAccessible::addSelection(int start, int end) { setSelection(0, start, end); }

void UnitTextFieldAccessible::removeSelection(int) { field()->deselect(); }

void UnitTextFieldAccessible::setSelection(int, int start, int end) {
    const int n = characterCount();
    start = std::clamp(start, 0, n);
    end = std::clamp(end, start, n);
    field()->setSelection(start, end - start);
}

int UnitTextFieldAccessible::cursorPosition() const { return field()->isEditing() ? field()->cursorPosition() : 0; }

void UnitTextFieldAccessible::setCursorPosition(int position) {
    field()->setCursorPosition(std::clamp(position, 0, characterCount()));
}

QString UnitTextFieldAccessible::text(int start, int end) const {
    const QString s = reportedText();
    const int n = static_cast<int>(s.size());
    start = std::clamp(start, 0, n);
    end = end < 0 ? n : std::clamp(end, start, n);
    return s.mid(start, end - start);
}

int UnitTextFieldAccessible::characterCount() const { return static_cast<int>(reportedText().size()); }

QRect UnitTextFieldAccessible::characterRect(int offset) const {
    const QString s = reportedText();
    offset = std::clamp(offset, 0, static_cast<int>(s.size()));
    const QFontMetrics fm = field()->fontMetrics();
    const QRect cr = field()->contentsRect();
    const int x = cr.x() + 2 + fm.horizontalAdvance(s.left(offset));
    const int w = offset < s.size() ? fm.horizontalAdvance(s[offset]) : 1;
    const int y = cr.y() + (cr.height() - fm.height()) / 2;
    return QRect(field()->mapToGlobal(QPoint(x, y)), QSize(w, fm.height()));
}

int UnitTextFieldAccessible::offsetAtPoint(const QPoint& point) const {
    const QString s = reportedText();
    const QPoint local = field()->mapFromGlobal(point);
    const QFontMetrics fm = field()->fontMetrics();
    int x = field()->contentsRect().x() + 2;
    for (int i = 0; i < s.size(); i++) {
        const int w = fm.horizontalAdvance(s[i]);
        if (local.x() < x + w) return i;
        x += w;
    }
    return -1;
}

void UnitTextFieldAccessible::scrollToSubstring(int, int) {}

QString UnitTextFieldAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    *startOffset = 0;
    *endOffset = characterCount();
    (void)offset;
    return {};
}
