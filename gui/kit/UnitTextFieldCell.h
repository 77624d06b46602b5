// What the unit field and its table cells share: the quantity, the current
// unit, and the rules that format the quantity in that unit and read typed
// text back. No widget here: the field (UnitTextField) and the table cell
// (UnitTextDelegate) each hold one of these.
#pragma once

#include <QRectF>
#include <QString>
#include <optional>

#include "gui/kit/UnitInformation.h"

class UnitTextFieldCell {
public:
    UnitTextFieldCell() = default;

    // Makes the first unit of the list current.
    void setUnitInformation(UnitInformationRef info);
    const UnitInformationRef& unitInformation() const { return info_; }
    int unit() const { return unit_; }
    void setUnit(int tag) { unit_ = tag; }
    unsigned decimalPlaces() const { return decimalPlaces_; }
    void setDecimalPlaces(unsigned p) { decimalPlaces_ = p; }
    quint64 roundingMultiple() const { return roundingMultiple_; }
    void setRoundingMultiple(quint64 m) { roundingMultiple_ = m ? m : 1; }
    bool dividesByRoundingMultiple() const { return divides_; }
    void setDividesByRoundingMultiple(bool d) { divides_ = d; }

    // The stored number (multiples of the rounding multiple when dividing,
    // else base units); empty until a value is set.
    const std::optional<quint64>& objectValue() const { return value_; }
    // Answers whether the value changed.
    bool setObjectValue(quint64 v);
    // The quantity shown: the stored number times the multiple when dividing.
    quint64 displayValue() const;

    const UnitDescription* infoForUnit(int tag) const;
    // A tag without an entry shows in base units with no name.
    quint64 scaleFactorForUnit(int tag) const;
    const UnitDescription* unitForName(const QString& name) const;
    QString nameForUnit(int tag) const;

    QString formattedValue(bool thousandsSeparator) const;
    // "value unit" with separators: the display form, and what accessibility reports.
    QString valueWithUnit() const;
    // "value unit" without separators.
    QString editingString() const;
    // The title of a unit for the current value: singular at exactly one
    // unit, plural otherwise, else the name.
    QString unitTitle(const UnitDescription& u) const;
    // The same as a menu item's plain text.
    QString menuTitle(const UnitDescription& u) const;

    struct Parsed {
        quint64 value;                 // stored form: multiples when dividing
        const UnitDescription* unit;   // the unit read, or the current one
    };
    // Reads typed text: a number (the locale's separators, as the size
    // formatter reads them), then nothing (the current unit), a name of the
    // list, or a unit word the size formatter reads ("GiB", "G",
    // "kilobytes": its factor, and the list's unit of that factor becomes
    // current), then blanks. Anything else is refused: nothing. No digits
    // read as 0; a number past 64 bits saturates; fraction digits past 18
    // are dropped.
    std::optional<Parsed> parse(const QString& text) const;
    // What a refused text is told with.
    static QString refusalText();
    // Whether the bare unit words ("g", "gigabytes") and the plain names
    // the list lacks mean powers of 1000: as the list's own "MB" does, else
    // as the size formatter's IEC preference says.
    bool plainNamesAreDecimal() const;

    // A selection in the display form, as a selection in the editing form.
    std::pair<int, int> editingSelection(int start, int length) const;

    // Where the pop-up sits for a cell frame F, the text width tw and the
    // pop-up size; empty when `show` is off.
    static QRectF popupFrame(const QRectF& F, qreal textWidth, const QSizeF& popupSize, bool show);

private:
    UnitInformationRef info_;
    int unit_ = 0;
    unsigned decimalPlaces_ = 2;
    quint64 roundingMultiple_ = 1;
    bool divides_ = false;
    std::optional<quint64> value_;
};
