#include "gui/kit/QVMaxLengthFormatter.h"

#include "base/Localize.h"

QString QVMaxLengthFormatter::stringForObjectValue(const QString& value) const {
    if (static_cast<unsigned>(value.size()) <= maxLength_) return value;
    qsizetype cut = maxLength_;
    if (cut > 0 && value[cut - 1].isHighSurrogate()) cut--;
    return value.left(cut);
}

std::optional<QString> QVMaxLengthFormatter::getObjectValue(const QString& text, QString* error) const {
    if (static_cast<unsigned>(text.size()) <= maxLength_) return text;
    if (error) *error = QString::fromStdString(HVLocalized("Too many characters in string"));
    return std::nullopt;
}

QValidator::State QVMaxLengthFormatter::validate(QString& input, int&) const {
    return static_cast<unsigned>(input.size()) <= maxLength_ ? Acceptable : Invalid;
}
