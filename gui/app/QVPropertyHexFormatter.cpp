/*
 * Turns 32-bit values into fixed-width hexadecimal text and typed text back into values. Parsing
 * and the verdict on text being typed share the same two steps, splitting off the prefix and then
 * reading the digits, so what passes while typing and what can be stored agree. Failures travel as
 * negative codes, which cannot clash with a value because values stop at 32 bits.
 */
#include "gui/app/QVPropertyHexFormatter.h"

#include "base/Localize.h"

namespace {

QString badValue() { return QString::fromStdString(HVLocalized("Bad value")); }

// The digits after the prefix, and whether they are hexadecimal.
std::pair<QStringView, bool> digitsOf(const QString& text) {
    // Case matters here: "0X1F" keeps its prefix, is read as decimal and fails at the X.
    if (text.startsWith(QLatin1String("0x"))) return {QStringView(text).mid(2), true};
    if (text.startsWith(QLatin1Char('$'))) return {QStringView(text).mid(1), true};
    return {QStringView(text), false};
}

int digitValue(QChar c, bool hex) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (!hex) return -1;
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

// The value of the digits, or -1 for a character outside the set, -2 past
// 32 bits; -3 for no digits.
int64_t readDigits(QStringView digits, bool hex) {
    if (digits.isEmpty()) return -3;
    uint64_t v = 0;
    for (QChar c : digits) {
        const int d = digitValue(c, hex);
        if (d < 0) return -1;
        v = v * (hex ? 16 : 10) + uint64_t(d);
        // Tested after each digit, so v is at most 0xFFFFFFFF before the next step and v * 16 + 15
        // stays well inside 64 bits however long the text is. 4294967295 passes, 4294967296 gives
        // -2.
        if (v > 0xFFFFFFFFull) return -2;
    }
    return int64_t(v);
}

}  // namespace

std::optional<uint32_t> QVPropertyHexFormatter::parse(const QString& text) {
    const auto [digits, hex] = digitsOf(text);
    const int64_t v = readDigits(digits, hex);
    if (v < 0) return std::nullopt;
    return uint32_t(v);
}

QString QVPropertyHexFormatter::stringForObjectValue(const Value& value) const {
    uint32_t v = 0;
    if (value.isString()) v = parse(QString::fromStdString(value.string())).value_or(0);
    else if (value.isNumber()) v = uint32_t(value.uint64Value());
    return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0'));
}

std::optional<Value> QVPropertyHexFormatter::getObjectValue(const QString& text, QString* error) const {
    if (auto v = parse(text)) return Value(*v);
    if (error) *error = badValue();
    return std::nullopt;
}

QValidator::State QVPropertyHexFormatter::partialState(const QString& text, QString* error) const {
    const auto [digits, hex] = digitsOf(text);
    switch (readDigits(digits, hex)) {
    case -3: return Intermediate;  // nothing typed yet, or only the prefix
    case -2:
    case -1:
        if (error) *error = badValue();
        return Invalid;
    default: return Acceptable;
    }
}
