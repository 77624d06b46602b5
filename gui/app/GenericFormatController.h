// The format sheet of FAT, NTFS and Windows data partitions: a volume name
// held to the filesystem's rules (length, upper case), and for a Windows
// data partition the choice of NTFS or FAT. The name offered follows the
// filesystem chosen: the partition's own name cut and cased to its rules
// until the user types, then the user's text.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QValidator>

#include <optional>

#include "base/Value.h"
#include "gui/app/QVOperationSheet.h"
#include "shared/model/PartitionObj.h"

class PartitionSupportClass;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// Which name the sheet offers as the filesystem changes: 0 the partition's
// own name, untouched; 1 a name the sheet replaced after a change; 2 a name
// the user edited.
struct GenericNameState {
    QString originalName;
    int nameState = 0;

    // The text to show once the filesystem becomes one with these rules.
    // `current` is the field's text, `userTyped` whether the user typed in it
    // since it was last set.
    QString textForType(const QString& current, bool userTyped, unsigned maximumNameLength, bool upperCaseOnly);
};

class GenericFormatController;

// What the name field accepts while typed: an empty text; no leading blank;
// upper case only where the filesystem wants it (typed letters are raised).
class GenericVolumeNameFormatter : public QValidator {
    Q_OBJECT
public:
    explicit GenericVolumeNameFormatter(GenericFormatController* controller, QObject* parent = nullptr)
        : QValidator(parent), controller_(controller) {}
    State validate(QString& input, int& pos) const override;

private:
    GenericFormatController* controller_;
};

class GenericFormatController : public QVOperationSheet {
    Q_OBJECT
public:
    enum Type { NTFS = 0, FAT = 1 };
    static const PartitionSupportClass* supportClassFromTag(int tag);
    static int tagFromSupportClass(const PartitionSupportClass* supportClass);

    explicit GenericFormatController(QVMainController& main);

    // With a class the filesystem is that one; without one (a Windows data
    // partition) the user chooses, starting from what the partition holds.
    void runUIForPartition(const PartitionObjRef& partition, const PartitionSupportClass* supportClass);
    void OK();
    void setType(int type);
    int type() const { return type_; }
    unsigned maximumNameLength() const;
    bool nameIsUppercaseOnly() const;
    // Shows the warning and disables the format button when too long.
    void checkNameLength(const QString& name);
    ValueDict parameters() const;
    const GenericNameState& nameState() const { return state_; }

    const PartitionObjRef& partition() const { return partition_; }
    QWidget* typeView() const { return typeView_; }
    QComboBox* typePopup() const { return typePopup_; }
    QLineEdit* volumeNameField() const { return name_; }
    QLabel* tooLongWarning() const { return tooLong_; }
    QPushButton* formatButton() const { return formatButton_; }

protected:
    void diskDisappeared(const std::string& bsdName) override;

private:
    void build(const QString& heading);

    PartitionObjRef partition_;
    GenericNameState state_;
    int type_ = -1;
    QPointer<QDialog> dialog_;
    QWidget* typeView_ = nullptr;
    QComboBox* typePopup_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* tooLong_ = nullptr;
    QPushButton* formatButton_ = nullptr;
};
