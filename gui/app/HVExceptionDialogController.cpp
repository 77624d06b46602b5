/*
 * Shows the report of one exception in a modal window and offers to save it, mail it or quit.
 * loadReport builds the window on first need and makes the plain and the HTML text from the same
 * exception, product and time; runWithException adds the placing and the modal loop. The buttons
 * work on these stored texts, so a report has to be loaded before save, saveTo or sendEmail is
 * used. A sent report, the Quit button and closing the window all meet in quit(), while a failed
 * save or mail shows an alert and leaves the window open.
 */
#include "gui/app/HVExceptionDialogController.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "base/HVReportFolder.h"
#include "base/HVUncaughtExceptionHandler.h"
#include "base/Localize.h"
#include "gui/app/HVExceptionHandling.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVAppInfo.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// Closing the window or Escape means Quit.
class ReportDialog : public QDialog {
public:
    std::function<void()> onReject;
    // QDialog brings both Escape and the window's close button here. The base reject() is left out
    // on purpose of the flow: the dialog neither hides nor ends its exec() loop by itself, and
    // what happens next is up to the handler.
    void reject() override {
        if (onReject) onReject();
    }
};

}  // namespace

HVExceptionDialogController::HVExceptionDialogController(Environment environment) : env_(std::move(environment)) {
    product_ = hv_exception_product();
}

// The dialog has no parent widget, so it is deleted here. The QPointer is null when no dialog was
// built or it is already gone, and deleting null does nothing.
HVExceptionDialogController::~HVExceptionDialogController() { delete exceptionDialog_.data(); }

void HVExceptionDialogController::buildDialog() {
    auto* dialog = new ReportDialog;
    dialog->onReject = [this] { quit(); };
    exceptionDialog_ = dialog;
    dialog->setObjectName("exceptionDialog");
    dialog->setWindowTitle(L("Unhandled Exception"));
    dialog->setWindowModality(Qt::ApplicationModal);

    auto* icon = new QLabel(dialog);
    icon->setPixmap(dialog->style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    auto* heading = new QLabel(L("Quorvane has met an unhandled exception and cannot continue."), dialog);
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    auto* explanation = new QLabel(
        L("The report below says what went wrong. Please save it or send it to us, so that we can put it right; "
          "then quit."),
        dialog);
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);
    auto* texts = new QVBoxLayout;
    texts->addWidget(heading);
    texts->addWidget(explanation);
    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addLayout(texts, 1);

    detailView_ = new QTextBrowser(dialog);
    detailView_->setObjectName("detailView");
    detailView_->setAccessibleName(L("Exception report"));
    // Without this a click on a link would make the browser load its target in place of the
    // report.
    detailView_->setOpenLinks(false);
    detailView_->setMinimumSize(640, 360);
    QFont small = detailView_->font();
    // A font set in pixels reports a point size of -1 and stays as it is; the bound also keeps the
    // reduced size above 1. A font of 10 points becomes 9.
    if (small.pointSizeF() > 2) small.setPointSizeF(small.pointSizeF() - 1);
    detailView_->document()->setDefaultFont(small);

    statusText_ = new QLabel(dialog);
    statusText_->setObjectName("statusText");
    statusText_->setTextFormat(Qt::PlainText);
    statusText_->setWordWrap(true);
    statusText_->hide();

    saveButton_ = new QPushButton(L("Save\u2026"), dialog);
    sendButton_ = new QPushButton(L("Send\u2026"), dialog);
    quitButton_ = new QPushButton(L("Quit"), dialog);
    // Push buttons in a dialog are auto-default and would take over the Enter key when focused.
    // With this off for Save and Send, Enter means Quit.
    saveButton_->setAutoDefault(false);
    sendButton_->setAutoDefault(false);
    quitButton_->setDefault(true);
    connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
    connect(sendButton_, &QPushButton::clicked, this, [this] { sendEmail(); });
    connect(quitButton_, &QPushButton::clicked, this, [this] { quit(); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(saveButton_);
    buttons->addWidget(sendButton_);
    buttons->addStretch(1);
    buttons->addWidget(quitButton_);

    auto* layout = new QVBoxLayout(dialog);
    layout->addLayout(top);
    layout->addWidget(detailView_, 1);
    layout->addWidget(statusText_);
    layout->addLayout(buttons);
    dialog->resize(900, 620);
}

void HVExceptionDialogController::loadReport(const HVExceptionInfo& exception, time_t when) {
    // The dialog must exist before detailView_ is used below. A later report reuses it and
    // replaces the texts.
    if (!exceptionDialog_) buildDialog();
    text_ = HVExceptionReport::text(product_, exception, when);
    html_ = HVExceptionReport::html(product_, exception, when);
    detailView_->setHtml(QString::fromStdString(html_));
}

void HVExceptionDialogController::runWithException(const HVExceptionInfo& exception) {
    loadReport(exception, time(nullptr));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // Centres on the area that panels and docks leave free: on 1920 by 1040 free pixels, a
        // window of 900 by 620 has its corner near (510, 210).
        QRect frame = exceptionDialog_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        exceptionDialog_->move(frame.topLeft());
    }
    exceptionDialog_->exec();
}

void HVExceptionDialogController::quit() {
    // Running work changes only what the window shows; the exit call below is made in either case.
    if (HVExceptionHandling::workRunning()) {
        statusText_->setText(L("Quorvane is finishing the disk operation in progress, so that no partition is left "
                               "half changed. It quits when the operation is done."));
        statusText_->show();
        for (QPushButton* b : {quitButton_, saveButton_, sendButton_}) b->setEnabled(false);
    }
    // A function given in the environment replaces the normal exit. If it returns, the dialog is
    // still open, since nothing here ends its loop.
    if (env_.quit)
        env_.quit();
    else
        hv_exit_after_exception();
}

void HVExceptionDialogController::save() {
    auto* panel = new QFileDialog(exceptionDialog_, L("Save Report"), QDir::homePath());
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->selectFile(QString());
    // The answer comes later, through the callback, and the panel may be deleted by then; the
    // QPointer turns null in that case, where a plain pointer would dangle.
    QPointer<QFileDialog> p(panel);
    QVSheetHost::shared().beginSheet(exceptionDialog_, panel, [this, p](int code) {
        // A cancelled panel, a deleted one and an empty selection all end without writing.
        if (code != QDialog::Accepted || !p || p->selectedFiles().isEmpty()) return;
        saveTo(p->selectedFiles().first().toStdString());
    });
}

bool HVExceptionDialogController::saveTo(const std::string& path) {
    HVError error;
    // Only the HTML text is written; the plain one serves the mail.
    if (HVReportFolder::write(path, html_, {}, &error)) return true;
    QVSheetHost::shared().beginAlertSheet(exceptionDialog_, L("The report could not be saved."),
                                          QString::fromStdString(error.localizedDescription), QString(), QString(),
                                          QString(), {});
    return false;
}

void HVExceptionDialogController::sendEmail() {
    // The shared pointer is held until the method returns, because send() gets just the raw
    // pointer.
    const std::shared_ptr<HVMailClient> client = env_.mailClient ? env_.mailClient() : HVMailClient::defaultClient();
    const HVMailHeaders headers = HVExceptionReport::mailHeaders(product_, QVAppInfo::mainAppInfo().bugReportRecipient());
    // Success goes on to quit(). On failure the window stays, so that the user can still save the
    // report or copy its text.
    if (HVExceptionReport::send(client.get(), text_, headers)) {
        quit();
        return;
    }
    QVSheetHost::shared().beginAlertSheet(
        exceptionDialog_, L("Unable to create e-mail message."),
        L("There was a problem trying to create a new e-mail message to send.  If this problem persists, please use "
          "copy and paste to put the exception details into a new e-mail message, or use the bug report form on our "
          "website."),
        QString(), QString(), QString(), {});
}
