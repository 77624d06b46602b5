// What the inspector's property formatters share: a value shown as text,
// text read back as a value (with the refusal's message), and the verdict on
// text while it is typed. As a validator on a line edit it keeps text that
// can never become a value from being typed; text that can still become one
// (an empty field, a bare prefix) is accepted while typing but not stored.
#pragma once

#include <QString>
#include <QValidator>

#include <optional>

#include "base/Value.h"

class QVPropertyFormatter : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;

    virtual QString stringForObjectValue(const Value& value) const = 0;
    // The form shown while the value is edited; the display form unless a
    // formatter says otherwise.
    virtual QString editingStringForObjectValue(const Value& value) const { return stringForObjectValue(value); }
    // The value the text stands for; nothing, with the refusal's message
    // when asked for, when it stands for none.
    virtual std::optional<Value> getObjectValue(const QString& text, QString* errorDescription = nullptr) const = 0;
    // Acceptable: a value; Intermediate: none yet, but typing may make one;
    // Invalid: refused, with the message.
    virtual State partialState(const QString& text, QString* errorDescription = nullptr) const = 0;
    bool isPartialStringValid(const QString& text, QString* errorDescription = nullptr) const {
        return partialState(text, errorDescription) != Invalid;
    }

    State validate(QString& input, int&) const override { return partialState(input); }
};
