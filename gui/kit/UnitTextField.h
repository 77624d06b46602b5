// An editable field for an unsigned 64-bit quantity (a size in bytes or
// blocks) shown in a chosen unit, with the unit's name in the text and a unit
// pop-up pill drawn right after the text. Typing "1.5 GB" and Return stores
// the quantity and makes GB current; picking a unit from the pill changes
// only how the same quantity is shown.
//
// While the field is not focused it shows the display form (thousands
// separators, pill visible); focusing it switches to the editing form (no
// separators, no pill). A click on the pill opens the unit menu without
// focusing the field; Alt+Down or F4 opens it from the keyboard.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>

#include "gui/kit/RolloverPill.h"
#include "gui/kit/UnitTextFieldCell.h"

class QAction;

class UnitTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit UnitTextField(QWidget* parent = nullptr);
    ~UnitTextField() override;

    int unit() const { return cell_.unit(); }
    void setUnit(int tag);
    UnitInformationRef unitInformation() const { return cell_.unitInformation(); }
    void setUnitInformation(UnitInformationRef info);
    // A menu of the client's (its actions carry their unit tags as data);
    // nullptr goes back to the menu built from the unit information.
    void setUnitMenu(QMenu* menu);
    QMenu* unitMenu() const;
    unsigned decimalPlaces() const { return cell_.decimalPlaces(); }
    void setDecimalPlaces(unsigned p);
    quint64 roundingMultiple() const { return cell_.roundingMultiple(); }
    void setRoundingMultiple(quint64 m);
    bool dividesByRoundingMultiple() const { return cell_.dividesByRoundingMultiple(); }
    void setDividesByRoundingMultiple(bool d);

    // The stored number (see UnitTextFieldCell); empty until set.
    std::optional<quint64> value() const { return cell_.objectValue(); }
    void setValue(quint64 v);
    QString valueWithUnit() const { return cell_.valueWithUnit(); }
    // Reads the text as typed so far and makes its unit current, without
    // storing it; nothing while the text cannot be read.
    std::optional<quint64> currentValue();
    bool isEditing() const { return editing_; }
    const UnitTextFieldCell& cell() const { return cell_; }

    // Where the pill is, in the field's coordinates; empty while hidden.
    QRectF popupFrame() const;
    QString popupTitle() const;
    bool isPopupHovered() const { return hovered_; }
    bool isMenuOpen() const;
    void showUnitMenu();

    // The label that names the field for accessibility; it becomes the
    // label's buddy, so its mnemonic focuses the field.
    void setAccessibilityTitleLabel(QLabel* label);
    QLabel* accessibilityTitleLabel() const { return titleLabel_; }

    QSize sizeHint() const override;

signals:
    // After the user picked another unit.
    void unitChanged(UnitTextField* field);
    // After an edit ended with changed text (Return, or focus leaving).
    void valueCommitted(quint64 value);
    // After an edit ended with text that does not read as a size (the field
    // beeps; the stored value stays): Return keeps the text for mending,
    // focus leaving shows the stored value again.
    void valueRefused(const QString& error);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    QRectF cellFrame() const;
    void rebuildUnitMenu();
    void selectUnitItem();
    void unitPicked(QAction* action);
    void showDisplayForm();
    void beginEditing();
    void endEditing();
    // Parses the text, makes its unit current and stores a changed value;
    // false when the text is refused.
    bool commitText();
    void setHovered(bool h);
    void postValueChange();

    UnitTextFieldCell cell_;
    QMenu* ownMenu_;
    QPointer<QMenu> customMenu_;
    QPointer<QLabel> titleLabel_;
    bool editing_ = false;
    bool changedText_ = false;
    bool hovered_ = false;
};
