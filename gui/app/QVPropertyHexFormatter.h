// Flags, checksums, addresses and hexadecimal signatures: a 32-bit value
// shown as "0x%08x". Text after "0x" or "$" is read as hexadecimal, other
// text as decimal; a number past 32 bits is refused ("Bad value"), never cut
// to its low bits.
#pragma once

#include "gui/app/QVPropertyFormatter.h"

class QVPropertyHexFormatter : public QVPropertyFormatter {
    Q_OBJECT
public:
    using QVPropertyFormatter::QVPropertyFormatter;

    // A string value is read first; one that does not read shows as 0.
    QString stringForObjectValue(const Value& value) const override;
    std::optional<Value> getObjectValue(const QString& text, QString* errorDescription = nullptr) const override;
    State partialState(const QString& text, QString* errorDescription = nullptr) const override;

    // The 32-bit number of the text, or nothing.
    static std::optional<uint32_t> parse(const QString& text);
};
