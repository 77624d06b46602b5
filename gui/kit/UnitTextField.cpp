#include "gui/kit/UnitTextField.h"

#include <QAccessible>
#include <QActionGroup>
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionFrame>

#include "gui/kit/UnitTextFieldAccessible.h"

namespace {
// QLineEdit draws its text this far inside its contents rectangle.
constexpr qreal kTextInset = 2.0;
}  // namespace

UnitTextField::UnitTextField(QWidget* parent) : QLineEdit(parent), ownMenu_(new QMenu(this)) {
    UnitTextFieldAccessible::install();
    // A click focuses the field only outside the pill (see mousePressEvent).
    setFocusPolicy(Qt::TabFocus);
    setMouseTracking(true);
    connect(ownMenu_, &QMenu::triggered, this, &UnitTextField::unitPicked);
    connect(ownMenu_, &QMenu::aboutToHide, this, [this] { update(); });
    connect(this, &QLineEdit::textEdited, this, [this] { changedText_ = true; });
}

UnitTextField::~UnitTextField() = default;

void UnitTextField::setAccessibilityTitleLabel(QLabel* label) {
    if (titleLabel_ && titleLabel_->buddy() == this) titleLabel_->setBuddy(nullptr);
    titleLabel_ = label;
    if (label) label->setBuddy(this);
}

void UnitTextField::setUnit(int tag) {
    cell_.setUnit(tag);
    selectUnitItem();
    if (!editing_) showDisplayForm();
}

void UnitTextField::setUnitInformation(UnitInformationRef info) {
    cell_.setUnitInformation(std::move(info));
    if (!customMenu_) rebuildUnitMenu();
    if (!editing_) showDisplayForm();
}

void UnitTextField::setUnitMenu(QMenu* menu) {
    if (customMenu_) disconnect(customMenu_, nullptr, this, nullptr);
    customMenu_ = menu;
    if (menu) {
        connect(menu, &QMenu::triggered, this, &UnitTextField::unitPicked);
        connect(menu, &QMenu::aboutToHide, this, [this] { update(); });
        selectUnitItem();
    } else {
        rebuildUnitMenu();
    }
    update();
}

QMenu* UnitTextField::unitMenu() const { return customMenu_ ? customMenu_.data() : ownMenu_; }

void UnitTextField::setDecimalPlaces(unsigned p) {
    cell_.setDecimalPlaces(p);
    if (!editing_) showDisplayForm();
}

void UnitTextField::setRoundingMultiple(quint64 m) {
    cell_.setRoundingMultiple(m);
    if (!editing_) showDisplayForm();
}

void UnitTextField::setDividesByRoundingMultiple(bool d) {
    cell_.setDividesByRoundingMultiple(d);
    if (!editing_) showDisplayForm();
}

void UnitTextField::setValue(quint64 v) {
    if (cell_.setObjectValue(v) && !customMenu_) rebuildUnitMenu();
    if (editing_) {
        setText(cell_.editingString());
        changedText_ = false;
    } else {
        showDisplayForm();
    }
    postValueChange();
}

std::optional<quint64> UnitTextField::currentValue() {
    const auto parsed = cell_.parse(text());
    if (!parsed) return std::nullopt;
    if (parsed->unit) cell_.setUnit(parsed->unit->tag);
    selectUnitItem();
    return parsed->value;
}

void UnitTextField::rebuildUnitMenu() {
    // A selected item keeps its unit across rebuilds.
    for (QAction* a : ownMenu_->actions())
        if (a->isChecked()) cell_.setUnit(a->data().toInt());
    ownMenu_->clear();
    for (QActionGroup* g : ownMenu_->findChildren<QActionGroup*>()) delete g;
    auto* group = new QActionGroup(ownMenu_);
    group->setExclusive(true);
    if (const auto& info = cell_.unitInformation()) {
        for (const auto& u : *info) {
            if (!u) {
                ownMenu_->addSeparator();
                continue;
            }
            if (u->inMenu && *u->inMenu == 0) continue;
            QAction* a = ownMenu_->addAction(cell_.menuTitle(*u));
            a->setData(u->tag);
            a->setCheckable(true);
            group->addAction(a);
        }
    }
    selectUnitItem();
}

void UnitTextField::selectUnitItem() {
    QMenu* menu = unitMenu();
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) continue;
        if (a->data().toInt() == cell_.unit() && a->data().isValid()) {
            a->setCheckable(true);
            a->setChecked(true);
        } else if (a->isChecked()) {
            a->setChecked(false);
        }
    }
}

void UnitTextField::unitPicked(QAction* action) {
    postValueChange();
    const int tag = action->data().toInt();
    if (!action->data().isValid() || tag < 0) {
        selectUnitItem();  // not a unit: the current unit's item again
        return;
    }
    if (tag == cell_.unit()) return;
    cell_.setUnit(tag);
    selectUnitItem();
    if (editing_) {
        setText(cell_.editingString());
        selectAll();
        changedText_ = false;
    } else {
        showDisplayForm();
    }
    update();
    emit unitChanged(this);
}

void UnitTextField::postValueChange() {
    if (!QAccessible::isActive()) return;
    QAccessibleValueChangeEvent event(this, valueWithUnit());
    QAccessible::updateAccessibility(&event);
}

void UnitTextField::showDisplayForm() {
    setText(cell_.objectValue() ? cell_.valueWithUnit() : QString());
    setCursorPosition(0);
}

void UnitTextField::beginEditing() {
    if (editing_) return;
    editing_ = true;
    changedText_ = false;
    const bool hadSelection = hasSelectedText();
    const auto [start, length] = cell_.editingSelection(selectionStart(), static_cast<int>(selectedText().size()));
    setText(cell_.editingString());
    if (hadSelection) setSelection(start, length);
    changedText_ = false;
}

bool UnitTextField::commitText() {
    const auto parsed = cell_.parse(text());
    if (!parsed) {
        // Text that names no unit the field knows is never read as the
        // current unit: the stored value stays.
        QApplication::beep();
        emit valueRefused(UnitTextFieldCell::refusalText());
        return false;
    }
    if (parsed->unit) cell_.setUnit(parsed->unit->tag);
    selectUnitItem();  // before a rebuild, which keeps the selected item's unit
    if (changedText_) {
        if (cell_.setObjectValue(parsed->value) && !customMenu_) rebuildUnitMenu();
        selectUnitItem();
        changedText_ = false;
        postValueChange();
        emit valueCommitted(parsed->value);
    } else {
        selectUnitItem();
    }
    return true;
}

void UnitTextField::endEditing() {
    if (!editing_) return;
    if (changedText_) commitText();  // refused text gives way to the stored value
    else selectUnitItem();
    changedText_ = false;
    editing_ = false;
    showDisplayForm();
    update();
}

void UnitTextField::focusInEvent(QFocusEvent* e) {
    beginEditing();
    QLineEdit::focusInEvent(e);
}

void UnitTextField::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    // The unit menu taking the keyboard does not end the edit.
    if (e->reason() != Qt::PopupFocusReason) endEditing();
}

void UnitTextField::keyPressEvent(QKeyEvent* e) {
    const bool menuKey = e->key() == Qt::Key_F4 || (e->key() == Qt::Key_Down && (e->modifiers() & Qt::AltModifier));
    if (menuKey) {
        showUnitMenu();
        return;
    }
    if (editing_ && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
        // The edit ends and starts again on the stored value; refused text
        // stays, selected, to be mended.
        if (changedText_ && !commitText()) {
            selectAll();
            e->accept();  // nothing to confirm: a dialog's default button stays
            return;
        }
        setText(cell_.editingString());
        selectAll();
        changedText_ = false;
    }
    QLineEdit::keyPressEvent(e);
}

QRectF UnitTextField::cellFrame() const {
    QStyleOptionFrame opt;
    initStyleOption(&opt);
    QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &opt, this);
    return QRectF(r.marginsRemoved(textMargins()));
}

QString UnitTextField::popupTitle() const {
    const UnitDescription* u = cell_.infoForUnit(cell_.unit());
    return u ? cell_.unitTitle(*u) : QString();
}

QRectF UnitTextField::popupFrame() const {
    const bool show = !editing_ && !text().isEmpty() && cell_.infoForUnit(cell_.unit());
    const QRectF F = cellFrame();
    const qreal tw = kTextInset + fontMetrics().horizontalAdvance(text());
    return UnitTextFieldCell::popupFrame(F, tw, RolloverPill::cellSize(popupTitle(), font()), show);
}

QSize UnitTextField::sizeHint() const {
    QSize s = QLineEdit::sizeHint();
    if (!editing_) s.rwidth() += qRound(RolloverPill::cellSize(popupTitle(), font()).width() + 6.0);
    return s;
}

bool UnitTextField::isMenuOpen() const { return unitMenu()->isVisible(); }

void UnitTextField::showUnitMenu() {
    QMenu* menu = unitMenu();
    if (menu->isEmpty()) return;
    if (editing_ && changedText_ && !commitText()) return;
    QAction* current = nullptr;
    for (QAction* a : menu->actions())
        if (a->isChecked()) current = a;
    const QRectF pill = popupFrame();
    const QPoint at = pill.isEmpty() ? QPoint(cursorRect().left(), height()) : pill.topLeft().toPoint();
    menu->popup(mapToGlobal(at), pill.isEmpty() ? nullptr : current);
    if (current) menu->setActiveAction(current);
    update();
}

void UnitTextField::paintEvent(QPaintEvent* e) {
    QLineEdit::paintEvent(e);
    const QRectF pill = popupFrame();
    if (pill.width() <= 0) return;
    QPainter p(this);
    const auto state = isMenuOpen() ? RolloverPill::State::Pressed
                       : hovered_   ? RolloverPill::State::Hovered
                                    : RolloverPill::State::Normal;
    RolloverPill::draw(p, pill, popupTitle(), font(), palette(), state);
}

void UnitTextField::setHovered(bool h) {
    if (h == hovered_) return;
    hovered_ = h;
    update(popupFrame().toAlignedRect().adjusted(-2, -2, 2, 2));
}

void UnitTextField::mouseMoveEvent(QMouseEvent* e) {
    const QRectF pill = popupFrame();
    const bool inPill = !pill.isEmpty() && RolloverPill::hits(e->position(), pill);
    setHovered(inPill);
    // I-beam over the text up to the pill, the arrow beyond.
    setCursor(!pill.isEmpty() && e->position().x() >= pill.left() ? Qt::ArrowCursor : Qt::IBeamCursor);
    QLineEdit::mouseMoveEvent(e);
}

void UnitTextField::leaveEvent(QEvent* e) {
    setHovered(false);
    QLineEdit::leaveEvent(e);
}

void UnitTextField::mousePressEvent(QMouseEvent* e) {
    const QRectF pill = popupFrame();
    if (e->button() == Qt::LeftButton && !pill.isEmpty() && RolloverPill::hits(e->position(), pill)) {
        showUnitMenu();
        return;
    }
    if (!hasFocus()) setFocus(Qt::MouseFocusReason);
    QLineEdit::mousePressEvent(e);
}
