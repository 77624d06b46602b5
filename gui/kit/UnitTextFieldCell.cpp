#include "gui/kit/UnitTextFieldCell.h"

#include "base/QVSizeFormatter.h"
#include "gui/kit/AttributedText.h"

namespace {

struct Separators {
    QString thousands, decimal;
};

Separators separators() {
    const QVNumberSeparators s = QVSizeFormatter::separators();
    Separators out{QString::fromStdString(s.thousands), QString::fromStdString(s.decimal)};
    if (out.thousands == out.decimal) out.thousands.clear();  // the decimal separator wins
    return out;
}

quint64 saturate(unsigned __int128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<quint64>(v); }

}  // namespace

void UnitTextFieldCell::setUnitInformation(UnitInformationRef info) {
    info_ = std::move(info);
    if (info_ && !info_->isEmpty() && info_->first()) unit_ = info_->first()->tag;
}

bool UnitTextFieldCell::setObjectValue(quint64 v) {
    if (value_ == v) return false;
    value_ = v;
    return true;
}

quint64 UnitTextFieldCell::displayValue() const {
    const quint64 v = value_.value_or(0);
    if (!divides_) return v;
    return saturate(static_cast<unsigned __int128>(v) * roundingMultiple_);
}

const UnitDescription* UnitTextFieldCell::infoForUnit(int tag) const {
    if (!info_) return nullptr;
    for (const auto& u : *info_)
        if (u && u->tag == tag) return &*u;
    return nullptr;
}

quint64 UnitTextFieldCell::scaleFactorForUnit(int tag) const {
    const UnitDescription* u = infoForUnit(tag);
    return u && u->scaleFactor ? u->scaleFactor : 1;
}

const UnitDescription* UnitTextFieldCell::unitForName(const QString& name) const {
    if (!info_) return nullptr;
    for (const auto& u : *info_) {
        if (!u) continue;
        if (u->name.compare(name, Qt::CaseInsensitive) == 0 ||
            (u->plural && u->plural->compare(name, Qt::CaseInsensitive) == 0) ||
            (u->singular && u->singular->compare(name, Qt::CaseInsensitive) == 0))
            return &*u;
    }
    return nullptr;
}

QString UnitTextFieldCell::nameForUnit(int tag) const {
    const UnitDescription* u = infoForUnit(tag);
    if (!u) return {};
    if (value_) {
        const bool one = displayValue() == u->scaleFactor;
        if (one && u->singular) return *u->singular;
        if (!one && u->plural) return *u->plural;
    }
    return u->name;
}

QString UnitTextFieldCell::formattedValue(bool thousands) const {
    const quint64 scale = scaleFactorForUnit(unit_);
    const unsigned places = scale > roundingMultiple_ ? decimalPlaces_ : 0;
    return QString::fromStdString(QVSizeFormatter::formatValue(displayValue(), scale, places, thousands));
}

QString UnitTextFieldCell::valueWithUnit() const {
    return QStringLiteral("%1 %2").arg(formattedValue(true), nameForUnit(unit_));
}

QString UnitTextFieldCell::editingString() const {
    return QStringLiteral("%1 %2").arg(formattedValue(false), nameForUnit(unit_));
}

QString UnitTextFieldCell::unitTitle(const UnitDescription& u) const {
    const bool one = displayValue() == u.scaleFactor;
    if (one && u.singular) return *u.singular;
    if (!one && u.plural) return *u.plural;
    return u.name;
}

QString UnitTextFieldCell::menuTitle(const UnitDescription& u) const {
    QString title = unitTitle(u);
    // Menu items take plain text: a trailing index ("KB10") is written with
    // subscript digits so that it still reads small.
    const int start = AttributedText::trailingDigitRunStart(title);
    if (start >= 0)
        for (qsizetype i = start; i < title.size(); i++) title[i] = QChar(0x2080 + (title[i].unicode() - u'0'));
    return title;
}

bool UnitTextFieldCell::plainNamesAreDecimal() const {
    quint64 power = 1;
    for (const char* name : {"KB", "MB", "GB", "TB"}) {
        power *= 1000;
        if (const UnitDescription* u = unitForName(QLatin1String(name))) return u->scaleFactor == power;
    }
    return QVSizeFormatter::gSizesUseIECUnits.load();
}

QString UnitTextFieldCell::refusalText() { return QString::fromStdString(QVSizeFormatter::unrecognisedText()); }

std::optional<UnitTextFieldCell::Parsed> UnitTextFieldCell::parse(const QString& s) const {
    const std::string text = s.toStdString();
    const QVNumberScanner::Number n = QVNumberScanner(QVSizeFormatter::separators(), true).scan(text);
    const QString rest = QString::fromStdString(QVNumberScanner::trimmedRest(text, n.end));
    const UnitDescription* unit = nullptr;
    quint64 scale = 1;
    if (rest.isEmpty()) {
        unit = infoForUnit(unit_);
        scale = scaleFactorForUnit(unit_);
    } else if ((unit = unitForName(rest))) {
        scale = unit->scaleFactor ? unit->scaleFactor : 1;
    } else {
        const auto code = QVSizeFormatter::unitForWord(rest.toStdString(), plainNamesAreDecimal());
        // Blocks have no size of their own here: only a name of the list reads them.
        if (!code || *code == 0) return std::nullopt;
        scale = QVSizeFormatter().scaleFactorForUnit(*code);
        if (info_)
            for (const auto& u : *info_)
                if (u && u->scaleFactor == scale) {
                    unit = &*u;
                    break;
                }
        if (!unit) unit = infoForUnit(unit_);  // the value is exact in bytes all the same
    }
    quint64 value = n.overflow ? UINT64_MAX : saturate(n.scaled(scale));

    const quint64 m = roundingMultiple_;
    if (m > 1) {
        const unsigned __int128 multiples = (static_cast<unsigned __int128>(value) + m - 1) / m;
        if (divides_) value = saturate(multiples);
        else value = multiples * m > UINT64_MAX ? UINT64_MAX / m * m : static_cast<quint64>(multiples * m);
    }
    return Parsed{value, unit};
}

std::pair<int, int> UnitTextFieldCell::editingSelection(int start, int length) const {
    const Separators sep = separators();
    if (sep.thousands.isEmpty()) return {start, length};
    const QString digits = QString::number(displayValue() / scaleFactorForUnit(unit_));
    const int n = static_cast<int>(digits.size());
    const int sepLength = static_cast<int>(sep.thousands.size());
    int before = 0, inside = 0;
    int at = 0;  // position in the display text
    for (int i = 0; i < n; i++) {
        at++;
        const int left = n - 1 - i;  // digits still to come
        if (left > 0 && left % 3 == 0) {
            for (int k = 0; k < sepLength; k++, at++) {
                if (at < start) before++;
                else if (at < start + length) inside++;
            }
        }
    }
    return {start - before, length - inside};
}

QRectF UnitTextFieldCell::popupFrame(const QRectF& F, qreal tw, const QSizeF& popup, bool show) {
    if (!show) return {};
    qreal x = tw < 2.0 ? 2.0 : tw + 6.0;
    if (x > F.width() - popup.width()) x = F.width() - popup.width() - 2.0;
    if (x < 0) return {};
    return QRectF(F.x() + x, F.y() + (F.height() - popup.height()) * 0.5, popup.width(), popup.height());
}
