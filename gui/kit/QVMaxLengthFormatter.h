// Refuses text longer than a maximum length, counted in UTF-16 units as the
// volume-name limits count characters. As a validator on a line edit it
// stops typing past the maximum; shown values are cut to it without
// splitting a surrogate pair.
#pragma once

#include <QValidator>
#include <optional>

class QVMaxLengthFormatter : public QValidator {
    Q_OBJECT
public:
    explicit QVMaxLengthFormatter(unsigned maxLength = 255, QObject* parent = nullptr)
        : QValidator(parent), maxLength_(maxLength) {}

    unsigned maxLength() const { return maxLength_; }
    void setMaxLength(unsigned m) { maxLength_ = m; }

    QString stringForObjectValue(const QString& value) const;
    // The text itself when short enough; otherwise nothing, with the error
    // text "Too many characters in string" when asked for.
    std::optional<QString> getObjectValue(const QString& text, QString* errorDescription = nullptr) const;

    State validate(QString& input, int& pos) const override;

private:
    unsigned maxLength_;
};
