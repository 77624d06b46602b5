// What every operation sheet of the main window shares: the sheet is one
// dialog at a time on the main window (through the sheet host), it holds the
// disk it works on while it is up, and it is cancelled when that disk leaves.
// A sheet that forbids disk changes forbids them from opening to its end.
#pragma once

#include <QObject>
#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>

#include "base/HVNotificationCenter.h"

class HVDisk;
class QComboBox;
class QLabel;
class QPushButton;
class QString;
class QVBoxLayout;
class QVMainController;
class QWidget;

class QVOperationSheet : public QObject {
    Q_OBJECT
public:
    ~QVOperationSheet() override;

    // The dialog while the sheet is up, else null.
    QDialog* sheet() const { return sheet_; }
    bool isOpen() const { return sheet_ != nullptr; }
    // The disk the sheet works on (null while closed).
    const std::shared_ptr<HVDisk>& disk() const { return disk_; }
    // Closes the sheet as cancelled (return code 0).
    void cancel();

    // Two disk objects for the same medium.
    static bool sameDisk(const HVDisk* a, const HVDisk* b);

signals:
    // After the sheet closed and its end handler ran.
    void sheetEnded(int returnCode);

protected:
    explicit QVOperationSheet(QVMainController& main);
    QVMainController& main() const { return main_; }

    // Shows the dialog as the main window's sheet for the disk. `onEnd` runs
    // once it closed (1 OK, 0 cancelled), after disk changes are allowed again
    // and the disk is let go.
    void begin(QDialog* dialog, std::shared_ptr<HVDisk> disk, std::function<void(int)> onEnd,
               bool forbidDiskChanges = true);
    // Closes the sheet with the code.
    void finish(int returnCode);
    // A disk left; the default cancels the sheet when it is the sheet's own.
    virtual void diskDisappeared(const std::string& bsdName);
    // Asks on the sheet whether an empty name is meant: "Enter a name" puts
    // the keyboard in `field`, "Really use an empty name" runs `accept`.
    void askAboutEmptyName(QWidget* field, const QString& title, const QString& text, std::function<void()> accept);
    // The same question for a volume name; accepting closes the sheet as OK.
    void askAboutEmptyVolumeName(QWidget* field);
    // The disk's kernel name, as disappearance notices name it.
    static std::string bsdNameOf(const HVDisk& disk);

    // A sheet's frame: a bold heading, an optional text, the body the sheet
    // fills, and Cancel beside the default button (wired to cancel and to
    // `ok`).
    struct Frame {
        QDialog* dialog = nullptr;
        QVBoxLayout* body = nullptr;
        QPushButton* okButton = nullptr;
        QPushButton* cancelButton = nullptr;
    };
    Frame makeSheet(const char* objectName, const QString& windowTitle, const QString& heading, const QString& text,
                    const QString& okTitle, std::function<void()> ok);
    // A pop-up in its own row of the body, named by its label.
    static QComboBox* addPopUp(QVBoxLayout* body, const QString& label, const char* objectName);
    // A row's label, right-aligned in a column of labels, naming its buddy.
    static QLabel* rowLabel(const QString& text, QWidget* buddy, QWidget* parent);
    static constexpr int kLabelWidth = 96;

private:
    void ended(int returnCode);

    QVMainController& main_;
    QPointer<QDialog> sheet_;
    std::shared_ptr<HVDisk> disk_;
    std::function<void(int)> onEnd_;
    bool forbade_ = false;
    HVObserverRegistration observer_;
};
