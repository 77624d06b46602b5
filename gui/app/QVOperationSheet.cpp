/*
 * Runs the life of an operation sheet, from building its dialog to reporting its result. A
 * subclass fills the frame from makeSheet() and hands the dialog to begin(), which stores the
 * state, watches for the disk leaving and shows the sheet. finish() and cancel() only close the
 * dialog; the cleanup happens in ended(), called back by the sheet host. The dialog pointer
 * doubles as the open flag, so it is cleared before the end handler runs.
 */
#include "gui/app/QVOperationSheet.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "base/Localize.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskArbitration.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

}  // namespace

QVOperationSheet::QVOperationSheet(QVMainController& main) : QObject(&main), main_(main) {}

QVOperationSheet::~QVOperationSheet() {
    // Dropped first, so that no disappearance notice reaches an object that is being destroyed.
    observer_.reset();
    if (sheet_) {
        // Going away with the window: nothing more is done for the sheet.
        onEnd_ = nullptr;
        // The handler is cleared before this call because closing the dialog can lead back into
        // ended().
        sheet_->reject();
    }
}

// Two separate objects match when their BSD names are equal, say both "disk2s1"; a null on either
// side never matches.
bool QVOperationSheet::sameDisk(const HVDisk* a, const HVDisk* b) {
    return a && b && (a == b || a->mediaBSDName() == b->mediaBSDName());
}

std::string QVOperationSheet::bsdNameOf(const HVDisk& disk) { return disk.mediaBSDName(); }

// Everything ended() relies on is stored before the dialog is shown. The dialog must already hold
// its rows, as their labels are measured here.
void QVOperationSheet::begin(QDialog* dialog, std::shared_ptr<HVDisk> disk, std::function<void(int)> onEnd,
                             bool forbidDiskChanges) {
    sheet_ = dialog;
    disk_ = std::move(disk);
    onEnd_ = std::move(onEnd);
    forbade_ = forbidDiskChanges;
    if (forbade_) main_.setDiskChangeAllowed(false);
    // The rows' labels share one column, as wide as the widest.
    const QList<QLabel*> labels = dialog->findChildren<QLabel*>("rowLabel");
    // kLabelWidth is the floor: hints of 80 and 90 give 96 for both, hints of 80 and 120 give 120.
    int width = kLabelWidth;
    for (QLabel* l : labels) width = std::max(width, l->sizeHint().width());
    for (QLabel* l : labels) l->setFixedWidth(width);
    // Both callbacks below may be called after this object is gone, so they hold a guarded pointer
    // instead of a bare one.
    QPointer<QVOperationSheet> self(this);
    observer_ = HVObserverRegistration(
        HVNotificationCenter::defaultCenter(),
        HVNotificationCenter::defaultCenter().addObserver(HVDiskDisappeared, nullptr, [self](const HVNotification& n) {
            if (!self || !self->sheet_) return;
            std::string name;
            if (n.object) name = static_cast<const HVDisk*>(n.object)->mediaBSDName();
            // The notice may come without a disk object or with an unnamed one; the name in its
            // user info is then used.
            if (name.empty() && n.userInfo.isDict())
                if (const Value* v = n.userInfo.get("DAMediaBSDName"); v && v->isString()) name = v->string();
            self->diskDisappeared(name);
        }));
    QVSheetHost::shared().beginSheet(main_.mainWindow(), dialog, [self](int code) {
        if (self) self->ended(code);
    });
}

void QVOperationSheet::finish(int returnCode) {
    // done() makes the dialog report the code; without a sheet the call does nothing.
    if (sheet_) sheet_->done(returnCode);
}

void QVOperationSheet::cancel() { finish(0); }

void QVOperationSheet::askAboutEmptyName(QWidget* field, const QString& title, const QString& text,
                                         std::function<void()> accept) {
    QPointer<QVOperationSheet> self(this);
    QPointer<QWidget> focus(field);
    QVSheetHost::shared().beginAlertSheet(sheet_, title, text, L("Enter a name"), L("Really use an empty name"), {},
                                          [self, focus, accept](int code) {
                                              // The sheet may have closed while the question was
                                              // up, for instance because its disk left; the answer
                                              // is then dropped.
                                              if (!self || !self->isOpen()) return;
                                              // Any code other than the default button's counts as
                                              // accepting the empty name.
                                              if (code == QVSheetHost::kDefaultReturn) {
                                                  if (focus) focus->setFocus();
                                                  return;
                                              }
                                              accept();
                                          });
}

void QVOperationSheet::askAboutEmptyVolumeName(QWidget* field) {
    askAboutEmptyName(field, L("Empty volume name"),
                      L("We recommend that you enter a non-empty name in the volume name field as otherwise you may "
                        "find the results confusing.\n\nAlso, some operating systems may have difficulty accessing a "
                        "volume with an empty name."),
                      [this] { finish(1); });
}

void QVOperationSheet::diskDisappeared(const std::string& bsdName) {
    // A notice without a name matches no disk, so it leaves the sheet open.
    if (disk_ && !bsdName.empty() && bsdName == disk_->mediaBSDName()) cancel();
}

// The order matters because the end handler may call begin() again. The dialog pointer, the forbid
// flag and the stored handler are all cleared first, so that the state of a newly begun sheet is
// not wiped afterwards.
void QVOperationSheet::ended(int returnCode) {
    observer_.reset();
    sheet_ = nullptr;
    if (forbade_) main_.setDiskChangeAllowed(true);
    forbade_ = false;
    // Moved to a local, since a handler that calls begin() assigns onEnd_ while it is still
    // running itself.
    std::function<void(int)> onEnd = std::move(onEnd_);
    onEnd_ = nullptr;
    // Only Accepted counts as OK; every other code, 2 for example, is reported as 0.
    const int code = returnCode == QDialog::Accepted ? 1 : 0;
    // The disk is still held at this point, so the handler can use disk().
    if (onEnd) onEnd(code);
    // (unless the end handler began the sheet again)
    if (!sheet_) disk_.reset();
    emit sheetEnded(code);
}

// Only builds the dialog; the caller still has to pass it to begin(). The OK button does not close
// the sheet by itself, so `ok` can check the input first and must call finish() when it is
// content.
QVOperationSheet::Frame QVOperationSheet::makeSheet(const char* objectName, const QString& windowTitle,
                                                    const QString& heading, const QString& text,
                                                    const QString& okTitle, std::function<void()> ok) {
    Frame f;
    f.dialog = new QDialog(main_.mainWindow());
    f.dialog->setObjectName(objectName);
    f.dialog->setWindowTitle(windowTitle);
    auto* column = new QVBoxLayout(f.dialog);
    // The dialog follows the size its content asks for, and the user cannot resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);
    auto* title = new QLabel(heading, f.dialog);
    // Plain text shows a name containing markup characters as it is written.
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    if (!text.isEmpty()) {
        auto* message = new QLabel(text, f.dialog);
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        message->setMinimumWidth(340);
        message->setMaximumWidth(420);
        column->addWidget(message);
    }
    f.body = new QVBoxLayout;
    // Adding the body to the dialog's layout now lets addPopUp() find the dialog through
    // parentWidget().
    column->addLayout(f.body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    f.cancelButton = new QPushButton(QString::fromStdString(HVLocalized("Cancel")), f.dialog);
    f.cancelButton->setObjectName("cancelButton");
    // In a dialog, a focused auto-default button takes over the Return key; this keeps Cancel from
    // doing so.
    f.cancelButton->setAutoDefault(false);
    f.okButton = new QPushButton(okTitle, f.dialog);
    f.okButton->setObjectName("okButton");
    f.okButton->setDefault(true);
    buttons->addWidget(f.cancelButton);
    buttons->addWidget(f.okButton);
    column->addSpacing(6);
    column->addLayout(buttons);
    connect(f.cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
    connect(f.okButton, &QPushButton::clicked, this, [ok = std::move(ok)] {
        if (ok) ok();
    });
    return f;
}

QComboBox* QVOperationSheet::addPopUp(QVBoxLayout* body, const QString& label, const char* objectName) {
    auto* row = new QHBoxLayout;
    QWidget* parent = body->parentWidget();
    auto* popup = new QComboBox(parent);
    popup->setObjectName(objectName);
    row->addWidget(rowLabel(label, popup, parent));
    row->addWidget(popup, 1);
    body->addLayout(row);
    return popup;
}

QLabel* QVOperationSheet::rowLabel(const QString& text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // begin() finds the labels by this name to even out their widths, so a label named otherwise
    // would stay out of the column.
    label->setObjectName("rowLabel");
    label->setFixedWidth(std::max(kLabelWidth, label->sizeHint().width()));
    label->setBuddy(buddy);
    return label;
}
