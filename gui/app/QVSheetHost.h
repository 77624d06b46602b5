// Sheets: window-modal dialogs attached to a window, shown with open() and
// never exec(). A window holds one sheet at a time: a sheet begun while
// another is up waits until that one ends. The end handler receives the
// return code; for alerts the default button answers 1, the alternate 0 and
// the other -1.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <map>

class QDialog;
class QMessageBox;
class QWidget;

class QVSheetHost : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultReturn = 1;
    static constexpr int kAlternateReturn = 0;
    static constexpr int kOtherReturn = -1;

    using EndHandler = std::function<void(int returnCode)>;

    static QVSheetHost& shared();

    // Shows the dialog as the window's sheet, or queues it behind the one
    // that is up. The host owns the dialog and deletes it after onEnd ran.
    void beginSheet(QWidget* window, QDialog* sheet, EndHandler onEnd);

    // An alert sheet: the title as its message, the text as its
    // information, plain text both; empty button titles give no button
    // (no default title: "OK").
    QMessageBox* beginAlertSheet(QWidget* window, const QString& title, const QString& text,
                                 const QString& defaultButton, const QString& alternateButton,
                                 const QString& otherButton, EndHandler onEnd);

    bool hasSheet(const QWidget* window) const;
    // The sheet shown on the window, or null.
    QDialog* attachedSheet(const QWidget* window) const;
    size_t queuedSheets(const QWidget* window) const;

signals:
    void sheetBegan(QWidget* window);
    void sheetEnded(QWidget* window);

private:
    struct Pending {
        QPointer<QDialog> sheet;
        EndHandler onEnd;
    };
    struct Slot {
        QPointer<QWidget> window;
        QPointer<QDialog> current;
        std::deque<Pending> waiting;
    };
    void show(QWidget* window, QDialog* sheet, EndHandler onEnd);
    void ended(QWidget* window, QDialog* sheet, EndHandler onEnd, int code);

    std::map<const QWidget*, Slot> slots_;
};
