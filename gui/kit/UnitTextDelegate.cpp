#include "gui/kit/UnitTextDelegate.h"

#include <QAbstractItemView>
#include <QActionGroup>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include "gui/kit/RolloverPill.h"

namespace {
constexpr qreal kTextInset = 4.0;  // the style's text margin in item views
const char* const kEditedProperty = "hvUnitTextEdited";
}  // namespace

UnitTextDelegate::UnitTextDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

int UnitTextDelegate::unitForRow(int row) const { return rowUnits_.value(row, source_.unit()); }

void UnitTextDelegate::setUnitForRow(int row, int tag) { rowUnits_[row] = tag; }

UnitTextFieldCell UnitTextDelegate::cellForIndex(const QModelIndex& index) const {
    UnitTextFieldCell c = source_;
    c.setUnit(unitForRow(index.row()));
    const QVariant v = index.data(Qt::EditRole);
    if (v.isValid()) c.setObjectValue(v.toULongLong());
    return c;
}

QString UnitTextDelegate::accessibleText(const QModelIndex& index) const {
    const UnitTextFieldCell c = cellForIndex(index);
    return c.objectValue() ? c.valueWithUnit() : QString();
}

QString UnitTextDelegate::accessibleDescription(const QModelIndex& index) const {
    const UnitTextFieldCell c = cellForIndex(index);
    if (!c.objectValue()) return {};
    const QString number = QString::number(c.displayValue());
    if (const auto& info = c.unitInformation())
        for (const auto& u : *info)
            if (u && u->scaleFactor == 1) return QStringLiteral("%1 %2").arg(number, c.unitTitle(*u));
    return number;
}

QRectF UnitTextDelegate::popupFrame(const QModelIndex& index, const QRect& cellRect, const QFont& font) const {
    const UnitTextFieldCell c = cellForIndex(index);
    const UnitDescription* u = c.infoForUnit(c.unit());
    const QString text = c.objectValue() ? c.valueWithUnit() : QString();
    const bool show = u && !text.isEmpty();
    const QFontMetricsF fm(font);
    return UnitTextFieldCell::popupFrame(QRectF(cellRect), kTextInset + fm.horizontalAdvance(text),
                                         RolloverPill::cellSize(u ? c.unitTitle(*u) : QString(), font), show);
}

void UnitTextDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const UnitTextFieldCell c = cellForIndex(index);
    opt.text = c.objectValue() ? c.valueWithUnit() : QString();
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, p, w);
    const QRectF pill = popupFrame(index, option.rect, option.font);
    if (pill.width() <= 0) return;
    const UnitDescription* u = c.infoForUnit(c.unit());
    const bool open = menu_ && menu_->isVisible() && menu_->property("row").toInt() == index.row();
    const bool hovered = hovered_ == index;
    RolloverPill::draw(*p, pill, c.unitTitle(*u), option.font, option.palette,
                       open ? RolloverPill::State::Pressed
                            : hovered ? RolloverPill::State::Hovered : RolloverPill::State::Normal);
}

QSize UnitTextDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const UnitTextFieldCell c = cellForIndex(index);
    opt.text = c.objectValue() ? c.valueWithUnit() : QString();
    const QWidget* w = option.widget;
    QSize s = (w ? w->style() : QApplication::style())->sizeFromContents(QStyle::CT_ItemViewItem, &opt, QSize(), w);
    const UnitDescription* u = c.infoForUnit(c.unit());
    if (u) s.rwidth() += qRound(RolloverPill::cellSize(c.unitTitle(*u), option.font).width() + 6.0);
    return s;
}

QWidget* UnitTextDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    auto* e = new QLineEdit(parent);
    e->setFrame(false);
    connect(e, &QLineEdit::textEdited, e, [e] { e->setProperty(kEditedProperty, true); });
    return e;
}

void UnitTextDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* e = static_cast<QLineEdit*>(editor);
    e->setText(cellForIndex(index).editingString());
    e->setProperty(kEditedProperty, false);
}

void UnitTextDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    auto* e = static_cast<QLineEdit*>(editor);
    const UnitTextFieldCell c = cellForIndex(index);
    // Unchanged text leaves the value as it was: no rounding drift.
    if (!e->property(kEditedProperty).toBool()) return;
    const auto parsed = c.parse(e->text());
    if (!parsed) {
        QApplication::beep();  // never read as the row's unit: the value stays
        return;
    }
    if (parsed->unit) const_cast<UnitTextDelegate*>(this)->rowUnits_[index.row()] = parsed->unit->tag;
    model->setData(index, QVariant::fromValue<quint64>(parsed->value), Qt::EditRole);
}

bool UnitTextDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
    auto* view = const_cast<QWidget*>(option.widget);
    if (event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonPress) {
        const auto* me = static_cast<QMouseEvent*>(event);
        const QRectF pill = popupFrame(index, option.rect, option.font);
        const bool inPill = !pill.isEmpty() && RolloverPill::hits(me->position(), pill);
        if (inPill != (hovered_ == index) || (!inPill && hovered_.isValid())) {
            hovered_ = inPill ? QPersistentModelIndex(index) : QPersistentModelIndex();
            if (auto* v = qobject_cast<QAbstractItemView*>(view)) v->viewport()->update();
        }
        if (event->type() == QEvent::MouseButtonPress && inPill && me->button() == Qt::LeftButton) {
            showMenu(index, pill, view);
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

void UnitTextDelegate::showMenu(const QModelIndex& index, const QRectF& pill, QWidget* view) {
    delete menu_;
    menu_ = new QMenu(view);
    menu_->setAttribute(Qt::WA_DeleteOnClose, false);
    menu_->setProperty("row", index.row());
    const UnitTextFieldCell c = cellForIndex(index);
    auto* group = new QActionGroup(menu_);
    QAction* current = nullptr;
    if (const auto& info = c.unitInformation()) {
        for (const auto& u : *info) {
            if (!u) {
                menu_->addSeparator();
                continue;
            }
            if (u->inMenu && *u->inMenu == 0) continue;
            QAction* a = menu_->addAction(c.menuTitle(*u));
            a->setData(u->tag);
            a->setCheckable(true);
            a->setChecked(u->tag == c.unit());
            if (a->isChecked()) current = a;
            group->addAction(a);
        }
    }
    const int row = index.row();
    QPointer<QWidget> target = view;
    connect(menu_, &QMenu::triggered, this, [this, row, target](QAction* a) {
        const int tag = a->data().toInt();
        if (tag < 0 || tag == unitForRow(row)) return;
        rowUnits_[row] = tag;
        if (auto* v = qobject_cast<QAbstractItemView*>(target.data())) v->viewport()->update();
        emit unitChanged(row, tag);
    });
    QWidget* surface = view;
    if (auto* v = qobject_cast<QAbstractItemView*>(view)) surface = v->viewport();
    menu_->popup(surface->mapToGlobal(pill.topLeft().toPoint()), current);
    if (current) menu_->setActiveAction(current);
}
