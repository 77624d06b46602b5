/*
 * Draws and edits property values, with the cell and formatter chosen from the property's type by
 * choiceForType. Sizes go to a unit cell for each property, made on first use and kept in cells_
 * so that its unit outlasts a repaint; check boxes are drawn and toggled here; the rest is text,
 * read back through a formatter where the type has one. Text and check box edits leave through the
 * outline model. cells_ is keyed by property address and emptied when the block size or unit
 * information changes, so currentUnits and restoreUnits can carry units across by key.
 */
#include "gui/app/QVPropertyTableColumn.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <cstring>
#include <ctime>

#include "base/QVSizeFormatter.h"
#include "gui/app/QVPropertyOutlineModel.h"
#include "gui/app/QVSizeUnits.h"
#include "gui/kit/KitControlSize.h"

namespace {

// Types are compared by their text, not their address. A null type matches nothing.
bool is(const char* type, const char* name) { return type && name && std::strcmp(type, name) == 0; }

// Dates as the C library's "%c" shows them in the user's locale; ISO 8601
// and Qt's text form are read back.
class DateFormatter : public QVPropertyFormatter {
public:
    using QVPropertyFormatter::QVPropertyFormatter;
    QString stringForObjectValue(const Value& value) const override {
        if (!value.isDate()) return {};
        const double unix = value.date().unix();
        // Converting a double that time_t cannot hold is undefined, so NaN, infinities and huge
        // values are dropped before the cast. The bound of 1e15 seconds is more than 31 million
        // years either side of 1970.
        if (!std::isfinite(unix) || std::fabs(unix) > 1e15) return {};
        const std::time_t t = static_cast<std::time_t>(unix);
        std::tm local{};
        if (!localtime_r(&t, &local)) return {};
        char buf[128];
        // strftime answers 0 when the text does not fit, which gives an empty string here. Its
        // bytes are in the locale's encoding, not necessarily UTF-8.
        const size_t n = std::strftime(buf, sizeof buf, "%c", &local);
        return QString::fromLocal8Bit(buf, qsizetype(n));
    }
    std::optional<Value> getObjectValue(const QString& text, QString* error) const override {
        QDateTime dt = QDateTime::fromString(text.trimmed(), Qt::ISODate);
        if (!dt.isValid()) dt = QDateTime::fromString(text.trimmed(), Qt::TextDate);
        if (dt.isValid()) return Value(ValueDate::fromUnix(double(dt.toSecsSinceEpoch())));
        if (error) *error = QStringLiteral("Invalid date");
        return std::nullopt;
    }
    State partialState(const QString&, QString*) const override { return Intermediate; }
};

// Writes the sign itself, because formatValue is given an unsigned magnitude. Reals are rounded to
// whole numbers first, halves away from zero, so -2.5 becomes a minus sign and the text for 3. A
// value that is no number shows as 0.
QString numberText(const Value& v, const QVBlockNumberFormatter& f) {
    if (v.type() == Value::Type::Real) {
        const double d = std::round(v.doubleValue());
        // An unsigned 64-bit integer ends near 1.845e19; larger reals and those that are not
        // finite cannot be cast, so Qt writes them out instead.
        if (!std::isfinite(d) || std::fabs(d) >= 1.8e19) return QString::number(v.doubleValue());
        return d < 0 ? "-" + f.formatValue(uint64_t(-d), true) : f.formatValue(uint64_t(d), true);
    }
    if (v.type() == Value::Type::Integer && v.int64Value() < 0) {
        // Subtracting in unsigned arithmetic also works for the lowest value, whose magnitude does
        // not fit a signed integer. -5 arrives as 2^64 - 5, and 0 minus that wraps round to 5.
        const uint64_t magnitude = uint64_t(0) - v.uint64Value();
        return "-" + f.formatValue(magnitude, true);
    }
    return f.formatValue(v.isNumber() ? v.uint64Value() : 0, true);
}

}  // namespace

// Painting, editing and event handling all ask here, which keeps them agreed on a property's cell.
// The third field counts only for unit cells and tells block counts from byte counts. A type not
// listed, or a null one, is treated as a number.
QVPropertyTableColumn::Choice QVPropertyTableColumn::choiceForType(const char* t) {
    if (is(t, QVPropertyTypeBoolean)) return {CellKind::CheckBox, FormatterKind::None};
    if (is(t, QVPropertyTypeFlags) || is(t, QVPropertyTypeChecksum) || is(t, QVPropertyTypeAddress) ||
        is(t, QVPropertyTypeSignatureHex))
        return {CellKind::Text, FormatterKind::Hex};
    if (is(t, QVPropertyTypeSizeBlocks)) return {CellKind::Unit, FormatterKind::None, true};
    if (is(t, QVPropertyTypeSizeBytes)) return {CellKind::Unit, FormatterKind::None, false};
    if (is(t, QVPropertyTypeString) || is(t, QVPropertyTypeNil)) return {CellKind::Text, FormatterKind::None};
    if (is(t, QVPropertyTypeSignature)) return {CellKind::Signature, FormatterKind::Signature};
    if (is(t, QVPropertyTypeDate)) return {CellKind::Text, FormatterKind::Date};
    return {CellKind::Text, FormatterKind::Number};
}

QVPropertyTableColumn::QVPropertyTableColumn(QObject* parent)
    : QStyledItemDelegate(parent),
      hexFormatter_(this),
      sigFormatter_(this),
      numberFormatter_(this),
      dateFormatter_(std::make_unique<DateFormatter>(this)) {
    // unitCell_ is the template that new unit cells are copied from; it carries the current block
    // size and unit information.
    unitCell_.setUnit(QVSizeUnits::Blocks);
}

QVPropertyTableColumn::~QVPropertyTableColumn() = default;

const QVPropertyFormatter* QVPropertyTableColumn::formatter(FormatterKind kind) const {
    switch (kind) {
    case FormatterKind::Hex: return &hexFormatter_;
    case FormatterKind::Signature: return &sigFormatter_;
    case FormatterKind::Number: return &numberFormatter_;
    case FormatterKind::Date: return dateFormatter_.get();
    case FormatterKind::None: return nullptr;
    }
    return nullptr;
}

QVPropertyRef QVPropertyTableColumn::propertyOf(const QModelIndex& index) const {
    const auto* model = qobject_cast<const QVPropertyOutlineModel*>(index.model());
    return model ? model->propertyAt(index) : nullptr;
}

// Finds the property's unit cell or makes it. The answer is null when there is no cached cell and
// the type is not a size, so callers check the type first or test the result. The row is used only
// when the cell is made.
QVPropertyUnitCell* QVPropertyTableColumn::unitCellFor(const QVProperty& property, int row) {
    auto it = cells_.find(&property);
    if (it != cells_.end()) return it->second.cell.get();
    const Choice c = choiceForType(property.type());
    if (c.cell != CellKind::Unit) return nullptr;
    auto cell = std::make_unique<QVPropertyUnitCell>(this, row);
    UnitTextFieldCell& s = cell->sourceCell();
    // The copy has to come first, since it replaces the cell's whole state and would undo the
    // settings below. Byte sizes then get a multiple of 1 in place of the template's block size.
    s = unitCell_;
    if (c.blocks) {
        s.setDividesByRoundingMultiple(true);
        s.setUnit(QVSizeUnits::Blocks);
    } else {
        s.setDividesByRoundingMultiple(false);
        s.setRoundingMultiple(1);
        s.setUnit(QVSizeUnits::Bytes);
    }
    connect(cell.get(), &UnitTextDelegate::unitChanged, this, [this] { emit unitChanged(); });
    QVPropertyUnitCell* out = cell.get();
    // The key is kept as text beside the cell, so currentUnits never has to follow the property
    // pointer.
    cells_[&property] = CachedCell{std::move(cell), property.key() ? property.key() : ""};
    return out;
}

QVPropertyUnitCell* QVPropertyTableColumn::unitCellForIndex(const QModelIndex& index) {
    const QVPropertyRef p = propertyOf(index);
    return p ? unitCellFor(*p, index.row()) : nullptr;
}

// Works on a copy of the unit cell, so asking for text neither adds to the cache nor alters a
// cached cell. Without a cached cell it repeats the setup of unitCellFor; the two must stay in
// step, or the text would change once the cell is made.
QString QVPropertyTableColumn::displayText(const QVProperty& p) {
    const Value& v = p.value();
    if (v.isNull()) return {};
    const Choice c = choiceForType(p.type());
    switch (c.cell) {
    case CellKind::CheckBox: return {};
    case CellKind::Unit: {
        auto it = cells_.find(&p);
        UnitTextFieldCell cell = it != cells_.end() ? it->second.cell->sourceCell() : unitCell_;
        if (it != cells_.end()) cell.setUnit(it->second.cell->unit());
        else {
            cell.setDividesByRoundingMultiple(c.blocks);
            if (!c.blocks) cell.setRoundingMultiple(1);
            cell.setUnit(c.blocks ? QVSizeUnits::Blocks : QVSizeUnits::Bytes);
        }
        cell.setObjectValue(v.isNumber() ? v.uint64Value() : 0);
        return cell.valueWithUnit();
    }
    case CellKind::Text:
    case CellKind::Signature: break;
    }
    // Numbers take this way for display so that negative and real values get their sign and
    // rounding; the editor uses the formatter's own editing string.
    if (c.formatter == FormatterKind::Number) return numberText(v, numberFormatter_);
    if (const QVPropertyFormatter* f = formatter(c.formatter)) return f->stringForObjectValue(v);
    if (v.isString()) return QString::fromStdString(v.string());
    return QString::fromStdString(v.description());
}

// Lists only properties whose cell has been made, and skips those without a key, as nothing could
// match them later. Call it before flushCellCache, which drops the units with the cells.
std::map<std::string, int> QVPropertyTableColumn::currentUnits() const {
    std::map<std::string, int> out;
    for (const auto& [property, cached] : cells_)
        if (!cached.key.empty()) out[cached.key] = cached.cell->unit();
    return out;
}

void QVPropertyTableColumn::restoreUnits(const QVPropertyOutlineModel& model, const std::map<std::string, int>& units) {
    for (const QModelIndex& i : model.allIndexes()) {
        const QVPropertyRef p = model.propertyAt(i);
        if (!p || !p->key()) continue;
        auto u = units.find(p->key());
        if (u == units.end()) continue;
        // Makes the cell ahead of painting where a unit is known. A property that is not a size
        // has no cell and is passed over.
        if (QVPropertyUnitCell* cell = unitCellFor(*p, i.row())) cell->setUnit(u->second);
    }
}

// Pointers obtained from unitCellFor end here. Replacing the properties calls for this too,
// because a new property at an old address would otherwise inherit the old one's cell and unit.
void QVPropertyTableColumn::flushCellCache() { cells_.clear(); }

void QVPropertyTableColumn::setUnitInformation(UnitInformationRef info) {
    // Read before the change and set again after it, so the template keeps its unit whatever the
    // new information does to it.
    const int unit = unitCell_.unit();
    unitCell_.setUnitInformation(std::move(info));
    unitCell_.setUnit(unit);
    flushCellCache();
}

void QVPropertyTableColumn::setBlockSize(uint64_t blockSize) {
    unitCell_.setRoundingMultiple(blockSize);
    // Existing cells hold their own copies of the old block size, so they are dropped and made
    // anew when next needed.
    flushCellCache();
}

void QVPropertyTableColumn::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    const QVPropertyRef p = propertyOf(index);
    if (!p) return;
    const Choice c = choiceForType(p->type());
    QFont f = hvkit::fontForControlSize(hvkit::ControlSize::Small);
    if (c.cell == CellKind::Signature) {
        QFont fixed(QStringLiteral("Courier"));
        fixed.setStyleHint(QFont::TypeWriter);
        fixed.setPointSizeF(f.pointSizeF());
        f = fixed;
    }
    // Font and metrics are set together, because text is measured with the metrics; changing the
    // font alone would size and elide it by the old one.
    option->font = f;
    option->fontMetrics = QFontMetrics(f);
    if (c.cell == CellKind::CheckBox) {
        // The base class adds an indicator when the model offers a check state. It is taken out
        // here because paint draws a centred box, and both together would show two.
        option->features &= ~QStyleOptionViewItem::HasCheckIndicator;
        option->text.clear();
    } else {
        option->text = const_cast<QVPropertyTableColumn*>(this)->displayText(*p);
    }
}

// Painting and hit testing share this rectangle, so the area that reacts is the one drawn. A 14
// pixel indicator in a 100 by 20 cell at the origin starts at x 43, y 3.
QRect QVPropertyTableColumn::checkBoxRect(const QStyleOptionViewItem& option) const {
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    const int side = style->pixelMetric(QStyle::PM_IndicatorWidth, &option, w);
    QRect r(0, 0, side, side);
    r.moveCenter(option.rect.center());
    return r;
}

void QVPropertyTableColumn::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QVPropertyRef prop = propertyOf(index);
    if (!prop) {
        QStyledItemDelegate::paint(p, option, index);
        return;
    }
    const Choice c = choiceForType(prop->type());
    // A size without a value skips the unit cell and is drawn below as an empty item.
    if (c.cell == CellKind::Unit && !prop->value().isNull()) {
        auto* self = const_cast<QVPropertyTableColumn*>(this);
        QStyleOptionViewItem opt = option;
        opt.font = hvkit::fontForControlSize(hvkit::ControlSize::Small);
        self->unitCellFor(*prop, index.row())->paint(p, opt, index);
        return;
    }
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    // Draws the background and selection along with the text; for a boolean the text is empty and
    // the box goes on top.
    style->drawControl(QStyle::CE_ItemViewItem, &opt, p, w);
    if (c.cell == CellKind::CheckBox && !prop->value().isNull()) {
        QStyleOptionButton box;
        box.rect = checkBoxRect(option);
        box.state = option.state & ~QStyle::State_HasFocus;
        box.state |= prop->value().boolValue() ? QStyle::State_On : QStyle::State_Off;
        // A box that cannot be toggled is drawn disabled, following the same flag that editorEvent
        // tests.
        if (!(index.flags() & Qt::ItemIsUserCheckable)) box.state &= ~QStyle::State_Enabled;
        style->drawControl(QStyle::CE_CheckBox, &box, p, w);
    }
}

QSize QVPropertyTableColumn::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QVPropertyRef prop = propertyOf(index);
    if (prop && choiceForType(prop->type()).cell == CellKind::Unit) {
        QStyleOptionViewItem opt = option;
        opt.font = hvkit::fontForControlSize(hvkit::ControlSize::Small);
        return const_cast<QVPropertyTableColumn*>(this)->unitCellFor(*prop, index.row())->sizeHint(opt, index);
    }
    return QStyledItemDelegate::sizeHint(option, index);
}

QWidget* QVPropertyTableColumn::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                             const QModelIndex& index) const {
    const QVPropertyRef prop = propertyOf(index);
    if (!prop) return nullptr;
    const Choice c = choiceForType(prop->type());
    // Booleans never open an editor; editorEvent toggles them in place.
    if (c.cell == CellKind::CheckBox) return nullptr;
    if (c.cell == CellKind::Unit)
        return const_cast<QVPropertyTableColumn*>(this)->unitCellFor(*prop, index.row())->createEditor(parent, option,
                                                                                                      index);
    auto* e = new QLineEdit(parent);
    e->setFrame(false);
    QStyleOptionViewItem opt = option;
    // Run only to get the font, so that the text keeps its look when the editor opens.
    initStyleOption(&opt, index);
    e->setFont(opt.font);
    if (const QVPropertyFormatter* f = formatter(c.formatter)) {
        // The line edit does not take ownership; the formatter belongs to the column and serves
        // one editor after another.
        e->setValidator(f);
        // A refused key beeps; text that stands for no value yet keeps the
        // field editing.
        connect(e, &QLineEdit::inputRejected, e, [] { QApplication::beep(); });
    }
    return e;
}

void QVPropertyTableColumn::setEditorData(QWidget* editor, const QModelIndex& index) const {
    const QVPropertyRef prop = propertyOf(index);
    if (!prop) return;
    const Choice c = choiceForType(prop->type());
    if (c.cell == CellKind::Unit) {
        const_cast<QVPropertyTableColumn*>(this)->unitCellFor(*prop, index.row())->setEditorData(editor, index);
        return;
    }
    auto* e = qobject_cast<QLineEdit*>(editor);
    if (!e) return;
    const Value& v = prop->value();
    // Without a formatter only a string is offered for editing; another kind of value starts as an
    // empty field.
    if (const QVPropertyFormatter* f = formatter(c.formatter)) e->setText(f->editingStringForObjectValue(v));
    else e->setText(v.isString() ? QString::fromStdString(v.string()) : QString());
}

void QVPropertyTableColumn::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    const QVPropertyRef prop = propertyOf(index);
    auto* outline = qobject_cast<QVPropertyOutlineModel*>(model);
    if (!prop || !outline) return;
    const Choice c = choiceForType(prop->type());
    if (c.cell == CellKind::Unit) {
        const_cast<QVPropertyTableColumn*>(this)->unitCellFor(*prop, index.row())->setModelData(editor, model, index);
        return;
    }
    auto* e = qobject_cast<QLineEdit*>(editor);
    if (!e) return;
    if (const QVPropertyFormatter* f = formatter(c.formatter)) {
        QString error;
        const auto v = f->getObjectValue(e->text(), &error);
        // Text that stands for no value leaves the property as it was.
        if (!v) {
            QApplication::beep();
            return;
        }
        // Goes to setPropertyValue and not setData, whose variant types include no date and which
        // would refuse one.
        outline->setPropertyValue(index, *v);
        return;
    }
    outline->setPropertyValue(index, Value(e->text().toStdString()));
}

void QVPropertyTableColumn::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                 const QModelIndex&) const {
    editor->setGeometry(option.rect);
}

bool QVPropertyTableColumn::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) {
    const QVPropertyRef prop = propertyOf(index);
    if (!prop) return QStyledItemDelegate::editorEvent(event, model, option, index);
    const Choice c = choiceForType(prop->type());
    if (c.cell == CellKind::Unit) return unitCellFor(*prop, index.row())->editorEvent(event, model, option, index);
    if (c.cell != CellKind::CheckBox) return QStyledItemDelegate::editorEvent(event, model, option, index);
    if (!(index.flags() & Qt::ItemIsUserCheckable) || prop->value().isNull()) return false;
    // The box toggles on release, or on a key press, and the release must still be inside it, so
    // dragging off cancels the click.
    const bool toggle = [&] {
        if (event->type() == QEvent::MouseButtonRelease) {
            const auto* me = static_cast<QMouseEvent*>(event);
            return me->button() == Qt::LeftButton && checkBoxRect(option).contains(me->position().toPoint());
        }
        if (event->type() == QEvent::KeyPress) {
            const int k = static_cast<QKeyEvent*>(event)->key();
            return k == Qt::Key_Space || k == Qt::Key_Select;
        }
        return false;
    }();
    // Presses inside the box are reported as handled, though nothing changes until the release. A
    // double click brings two releases and so toggles twice.
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        const auto* me = static_cast<QMouseEvent*>(event);
        return checkBoxRect(option).contains(me->position().toPoint());
    }
    if (!toggle) return false;
    // The new state is the opposite of the property's value, not of what was last drawn. setData
    // turns it into a bool for the setValue hook.
    return model->setData(index, prop->value().boolValue() ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}
