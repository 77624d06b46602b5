/*
 * Runs the bug report window and takes a report from typed text to an e-mail or a saved file. The
 * typed values are mirrored in members, so they can be set before the panel exists. send() and
 * save() lead to start(), which copies the values into report_ and gathers data on a thread. The
 * thread hands back to the main thread through queued calls, ending in doSend(), doneSend() or
 * saveFailed(). busy_ spans that path and keeps a second run from starting.
 */
#include "gui/app/HVBugReporter.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/HVUncaughtExceptionHandler.h"
#include "base/Localize.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVWindow.h"
#include "gui/kit/EndEditing.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }
QString L(const std::string& english) { return QString::fromStdString(HVLocalized(english)); }

}  // namespace

HVBugReporter::HVBugReporter(Environment environment)
    : env_(std::move(environment)), report_(env_.product, env_.sources) {}

HVBugReporter::~HVBugReporter() {
    // The thread uses this object and report_, so it must end before they are destroyed; this may
    // wait for a gather in progress. Destroying a joinable std::thread would also terminate the
    // program.
    if (reportThread_.joinable()) reportThread_.join();
    delete panel_.data();
}

QWidget* HVBugReporter::bugReportPanel() {
    if (!panel_) buildPanel();
    return panel_;
}

void HVBugReporter::buildPanel() {
    auto* panel = new QVWindow;
    panel->setCloseGuard([this] { return windowShouldClose(); });
    panel_ = panel;
    panel->setObjectName("bugReportPanel");
    panel->setWindowTitle(L("Report a Bug"));

    reportTypeMenu_ = new QComboBox(panel);
    reportTypeMenu_->setObjectName("reportType");
    // The type number is stored as item data, so entries are found by type and not by their
    // position in the menu.
    for (int type = HVBugReport::FeatureRequest; type <= HVBugReport::CrasherBug; type++)
        reportTypeMenu_->addItem(L(HVBugReport::typeName(type)), type);
    shortField_ = new QLineEdit(panel);
    shortField_->setObjectName("shortDescription");
    fullField_ = new QPlainTextEdit(panel);
    fullField_->setObjectName("fullDescription");
    fullField_->setTabChangesFocus(true);
    fullField_->setMinimumSize(520, 280);

    auto* typeLabel = new QLabel(L("Report type:"), panel);
    typeLabel->setBuddy(reportTypeMenu_);
    auto* shortLabel = new QLabel(L("Short description:"), panel);
    shortLabel->setBuddy(shortField_);
    auto* fullLabel = new QLabel(L("Full description:"), panel);
    fullLabel->setBuddy(fullField_);
    // Qt names a widget after its buddy label only on some platforms.
    reportTypeMenu_->setAccessibleName(L("Report type"));
    shortField_->setAccessibleName(L("Short description"));
    fullField_->setAccessibleName(L("Full description"));

    progressIndicator_ = new QProgressBar(panel);
    progressIndicator_->setObjectName("progressIndicator");
    // A range of 0 to 0 makes Qt show a busy bar without a percentage; gather() reports texts, not
    // amounts.
    progressIndicator_->setRange(0, 0);
    progressIndicator_->setTextVisible(false);
    progressIndicator_->setMaximumWidth(120);
    progressIndicator_->hide();
    statusField_ = new QLabel(panel);
    statusField_->setObjectName("currentStatus");
    statusField_->setTextFormat(Qt::PlainText);

    saveButton_ = new QPushButton(L("Save\u2026"), panel);
    saveButton_->setObjectName("saveButton");
    sendButton_ = new QPushButton(L("Send"), panel);
    sendButton_->setObjectName("sendButton");
    sendButton_->setDefault(true);

    auto* form = new QFormLayout;
    form->addRow(typeLabel, reportTypeMenu_);
    form->addRow(shortLabel, shortField_);
    auto* layout = new QVBoxLayout(panel);
    layout->addLayout(form);
    layout->addWidget(fullLabel);
    layout->addWidget(fullField_, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(progressIndicator_);
    bottom->addWidget(statusField_, 1);
    bottom->addWidget(saveButton_);
    bottom->addWidget(sendButton_);
    layout->addLayout(bottom);

    // The fields are filled before the signals are connected, so showing values set earlier does
    // not write them back. A type missing from the menu gives index -1, which clears the
    // selection; the handler below ignores that index and keeps reportType_.
    reportTypeMenu_->setCurrentIndex(reportTypeMenu_->findData(reportType_));
    shortField_->setText(shortDescription_);
    fullField_->setPlainText(fullDescription_);
    connect(reportTypeMenu_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0) reportType_ = reportTypeMenu_->itemData(index).toInt();
    });
    connect(shortField_, &QLineEdit::textChanged, this, [this](const QString& t) { shortDescription_ = t; });
    connect(fullField_, &QPlainTextEdit::textChanged, this, [this] { fullDescription_ = fullField_->toPlainText(); });
    connect(sendButton_, &QPushButton::clicked, this, [this] { send(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
    panel->resize(panel->sizeHint().expandedTo(QSize(600, 460)));
}

void HVBugReporter::setShortDescription(const QString& text) {
    shortDescription_ = text;
    // Skipping equal text leaves the cursor and selection alone. A new text fires textChanged,
    // which stores the same value again and stops there.
    if (shortField_ && shortField_->text() != text) shortField_->setText(text);
}

void HVBugReporter::setFullDescription(const QString& text) {
    fullDescription_ = text;
    if (fullField_ && fullField_->toPlainText() != text) fullField_->setPlainText(text);
}

void HVBugReporter::setReportType(int type) {
    reportType_ = type;
    if (reportTypeMenu_) reportTypeMenu_->setCurrentIndex(reportTypeMenu_->findData(type));
}

void HVBugReporter::setCurrentStatus(const QString& status) {
    if (currentStatus_ == status) return;
    currentStatus_ = status;
    if (statusField_) statusField_->setText(status);
    emit currentStatusChanged(status);
}

void HVBugReporter::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    if (progressIndicator_) progressIndicator_->setVisible(busy);
    if (sendButton_) sendButton_->setEnabled(!busy);
    if (saveButton_) saveButton_->setEnabled(!busy);
    // Going idle clears the last progress text, and that change is announced before busyChanged.
    if (!busy) setCurrentStatus(QString());
    emit busyChanged(busy);
}

void HVBugReporter::send() {
    if (busy_) return;
    start(std::nullopt);
}

void HVBugReporter::save() {
    if (busy_) return;
    QWidget* panel = bugReportPanel();
    auto* chooser = new QFileDialog(panel, L("Save Bug Report"), QDir::homePath());
    chooser->setAcceptMode(QFileDialog::AcceptSave);
    chooser->setFileMode(QFileDialog::AnyFile);
    chooser->selectFile(QString());
    QPointer<QFileDialog> c(chooser);
    QVSheetHost::shared().beginSheet(panel, chooser, [this, c](int code) {
        // The QPointer reads null if the dialog was destroyed before its answer arrived.
        // Cancelling ends here with nothing started.
        if (code != QDialog::Accepted || !c || c->selectedFiles().isEmpty()) return;
        saveTo(c->selectedFiles().first().toStdString());
    });
}

void HVBugReporter::saveTo(const std::string& path) {
    // Checked again because a send may have started between the chooser opening and the user's
    // choice.
    if (busy_) return;
    start(path);
}

void HVBugReporter::start(std::optional<std::string> saveName) {
    // The fields hold what was typed.
    if (panel_) hvkit::forceEndEditing(panel_);
    setBusy(true);
    report_.setReportType(reportType_);
    report_.setShortDescription(shortDescription_.toStdString());
    report_.setFullDescription(fullDescription_.toStdString());
    // The previous run's thread stays joinable after its work is done, and assigning to a joinable
    // std::thread calls std::terminate.
    if (reportThread_.joinable()) reportThread_.join();
    // The thread has the report to itself until it hands back: the main
    // thread touches report_ only while not busy.
    reportThread_ = std::thread(hv_thread_body([this, saveName = std::move(saveName)] {
        report_.gather([this](const std::string& status) {
            // gather() reports from the worker, so the text is posted to the main thread, where
            // widgets may be touched. Calls queued for one object arrive in order, so progress
            // texts come before the result that clears them.
            QMetaObject::invokeMethod(this, [this, status] { setCurrentStatus(L(status)); }, Qt::QueuedConnection);
        });
        // No path means send, and the mail client is then called on the main thread. With a path
        // the file is written here on the worker, and its outcome is posted.
        if (!saveName) {
            QMetaObject::invokeMethod(this, [this] { doSend(); }, Qt::QueuedConnection);
            return;
        }
        HVError error;
        const bool saved = report_.save(*saveName, &error);
        // error is local to the worker, so its text is copied into the queued call.
        QMetaObject::invokeMethod(
            this,
            [this, saved, reason = error.localizedDescription] {
                if (saved)
                    doneSend();
                else
                    saveFailed(reason);
            },
            Qt::QueuedConnection);
    }));
}

void HVBugReporter::doSend() {
    // A client factory in the environment takes precedence over the default client.
    const std::shared_ptr<HVMailClient> client = env_.mailClient ? env_.mailClient() : HVMailClient::defaultClient();
    if (report_.send(client.get(), env_.recipient)) {
        doneSend();
        return;
    }
    // Lifted before the alert so the buttons work again and the user can save the report, as the
    // alert suggests. The panel keeps its text.
    setBusy(false);
    QVSheetHost::shared().beginAlertSheet(
        bugReportPanel(), L("No e-mail client configured"),
        L("%1 cannot send e-mail because there is no configured e-mail client on this machine.  Please save the bug "
          "report and e-mail it later.")
            .arg(QString::fromStdString(env_.product.name)),
        QString(), QString(), QString(), {});
}

// The common end of a successful send and a successful save. The panel is hidden, not deleted, so
// bugReportPanel() can return it again with its text.
void HVBugReporter::doneSend() {
    setBusy(false);
    if (panel_) panel_->hide();
    emit reportDone();
}

// Unlike doneSend() this leaves the panel open and does not emit reportDone, so the user can try
// another place.
void HVBugReporter::saveFailed(const std::string& reason) {
    setBusy(false);
    QVSheetHost::shared().beginAlertSheet(bugReportPanel(), L("The bug report could not be saved."),
                                          QString::fromStdString(reason), QString(), QString(), QString(), {});
}
