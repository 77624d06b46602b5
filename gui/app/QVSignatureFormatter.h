// Signature words: a 32-bit value shown as its four bytes, most significant
// first, as MacRoman characters ("." for a byte that is no printable
// character), and four MacRoman characters read back as that value.
#pragma once

#include <QByteArray>

#include "gui/app/QVPropertyFormatter.h"

class QVSignatureFormatter : public QVPropertyFormatter {
    Q_OBJECT
public:
    using QVPropertyFormatter::QVPropertyFormatter;

    QString stringForObjectValue(const Value& value) const override;
    std::optional<Value> getObjectValue(const QString& text, QString* errorDescription = nullptr) const override;
    State partialState(const QString& text, QString* errorDescription = nullptr) const override;

    // The text's MacRoman bytes, or nothing when a character has no MacRoman form.
    static std::optional<QByteArray> macRomanBytes(const QString& text);
};
