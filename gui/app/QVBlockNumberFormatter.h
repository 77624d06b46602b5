// Block numbers (the inspector's start block): an unsigned 64-bit value shown
// with the user's thousands separator and edited without it. Reading skips
// blanks at either end and every separator; any other character that is not
// a digit, or a number past 64 bits, is refused.
#pragma once

#include "gui/app/QVPropertyFormatter.h"

class QVBlockNumberFormatter : public QVPropertyFormatter {
    Q_OBJECT
public:
    // The separator the size formatter's provider gives (the locale's).
    explicit QVBlockNumberFormatter(QObject* parent = nullptr);
    // A fixed separator.
    QVBlockNumberFormatter(QString thousandsSeparator, QObject* parent);

    QString stringForObjectValue(const Value& value) const override;
    QString editingStringForObjectValue(const Value& value) const override;
    std::optional<Value> getObjectValue(const QString& text, QString* errorDescription = nullptr) const override;
    State partialState(const QString& text, QString* errorDescription = nullptr) const override;

    QString formatValue(uint64_t value, bool thousandsSeparator) const;
    QString thousandsSeparator() const;

private:
    enum class Read { Value, Empty, NonDigit, TooLarge };
    Read read(const QString& text, uint64_t* value) const;

    std::optional<QString> separator_;
};
