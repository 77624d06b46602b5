/*
 * Turns unsigned 64-bit block numbers into grouped text and typed text back into numbers. Both the
 * final conversion and the check made while typing go through read(), so they agree on which
 * characters and sizes are refused. They differ on text without digits, which is unfinished while
 * typing but converts to 0.
 */
#include "gui/app/QVBlockNumberFormatter.h"

#include "base/Localize.h"
#include "base/QVSizeFormatter.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

}  // namespace

QVBlockNumberFormatter::QVBlockNumberFormatter(QObject* parent) : QVPropertyFormatter(parent) {}

QVBlockNumberFormatter::QVBlockNumberFormatter(QString thousandsSeparator, QObject* parent)
    : QVPropertyFormatter(parent), separator_(std::move(thousandsSeparator)) {}

// Without a fixed separator the size formatter is asked on each call, so nothing is cached here.
QString QVBlockNumberFormatter::thousandsSeparator() const {
    return separator_ ? *separator_ : QString::fromStdString(QVSizeFormatter::separators().thousands);
}

QString QVBlockNumberFormatter::formatValue(uint64_t value, bool withSeparator) const {
    const QString digits = QString::number(value);
    if (!withSeparator || value == 0) return digits;
    const QString sep = thousandsSeparator();
    QString out;
    // The length of the incomplete first group. "1234567" has lead 1, so separators go in before
    // positions 1 and 4: 1,234,567. "123456" has lead 0, and the test for i > 0 keeps a separator
    // from coming first.
    const qsizetype lead = digits.size() % 3;
    for (qsizetype i = 0; i < digits.size(); i++) {
        if (i > 0 && (i - lead) % 3 == 0) out += sep;
        out += digits[i];
    }
    return out;
}

// A value that is not a number is shown as 0.
QString QVBlockNumberFormatter::stringForObjectValue(const Value& value) const {
    return formatValue(value.isNumber() ? value.uint64Value() : 0, true);
}

QString QVBlockNumberFormatter::editingStringForObjectValue(const Value& value) const {
    return formatValue(value.isNumber() ? value.uint64Value() : 0, false);
}

QVBlockNumberFormatter::Read QVBlockNumberFormatter::read(const QString& text, uint64_t* value) const {
    const QString t = text.trimmed();
    const QString sep = thousandsSeparator();
    uint64_t v = 0;
    bool digits = false;
    for (qsizetype i = 0; i < t.size();) {
        // Separators are skipped wherever they stand, so "1,2,34" reads as 1234. An empty
        // separator would match at every position without advancing, and the loop would never end.
        if (!sep.isEmpty() && QStringView(t).mid(i).startsWith(sep)) {
            i += sep.size();
            continue;
        }
        const char16_t c = t[i].unicode();
        // Only the ASCII digits pass; digits of other scripts count as non-digits.
        if (c < u'0' || c > u'9') return Read::NonDigit;
        const uint64_t d = c - u'0';
        // Tested before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161 a final 5 still fits, giving UINT64_MAX, while a final 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return Read::TooLarge;
        v = v * 10 + d;
        digits = true;
        i++;
    }
    *value = v;
    // "0" is a value, while blanks or separators alone are Empty; v is 0 in both cases, so the
    // flag tells them apart.
    return digits ? Read::Value : Read::Empty;
}

std::optional<Value> QVBlockNumberFormatter::getObjectValue(const QString& text, QString* error) const {
    uint64_t v = 0;
    switch (read(text, &v)) {
    case Read::Value:
    case Read::Empty: return Value(static_cast<unsigned long long>(v));
    case Read::NonDigit:
        if (error) *error = L("Non-digit character in string.");
        return std::nullopt;
    case Read::TooLarge:
        if (error) *error = L("Number too large.");
        return std::nullopt;
    }
    return std::nullopt;
}

QValidator::State QVBlockNumberFormatter::partialState(const QString& text, QString* error) const {
    uint64_t v = 0;
    switch (read(text, &v)) {
    case Read::Value: return Acceptable;
    // Intermediate lets the user clear the field and go on typing.
    case Read::Empty: return Intermediate;
    case Read::NonDigit:
        if (error) *error = L("Non-digit character in string.");
        return Invalid;
    case Read::TooLarge:
        if (error) *error = L("Number too large.");
        return Invalid;
    }
    return Invalid;
}
