#include "update/HVUpdaterWidgetsUI.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "base/Localize.h"
#include "update/HVUpdateLog.h"
#include "update/HVUpdater.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

bool hv_update_may_open_link(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "https" || scheme == "mailto");
}

namespace {

// Closing asks the updater first (it refuses while installing).
class UpdatingPanel : public QDialog {
public:
    std::function<bool()> shouldClose;

protected:
    void closeEvent(QCloseEvent* e) override {
        if (shouldClose && !shouldClose())
            e->ignore();
        else
            e->accept();
    }
    void reject() override {
        if (!shouldClose || shouldClose()) QDialog::reject();
    }
};

// Release notes are text from the feed, which nobody signs: they load no
// picture, style sheet or page, local or remote. A picture is answered with
// an empty one, since the document reads the named file itself when the
// answer is no picture.
class ReleaseNotesView : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int type, const QUrl&) override {
        if (type == QTextDocument::ImageResource) {
            QImage nothing(1, 1, QImage::Format_ARGB32);
            nothing.fill(Qt::transparent);
            return nothing;
        }
        return QVariant(QByteArray());
    }
};

class WhatsNewWindow : public QDialog {
public:
    std::function<void()> closed;

protected:
    void closeEvent(QCloseEvent* e) override {
        e->accept();
        if (closed) closed();
    }
    void reject() override {
        QDialog::reject();
        if (closed) closed();
    }
};

}  // namespace

HVUpdaterWidgetsUI::HVUpdaterWidgetsUI() = default;

HVUpdaterWidgetsUI::~HVUpdaterWidgetsUI() {
    delete panel_.data();
    delete whatsNew_.data();
}

void HVUpdaterWidgetsUI::build() {
    if (panel_) return;
    auto* panel = new UpdatingPanel;
    panel->shouldClose = [this] { return !updater_ || updater_->updatingPanelShouldClose(); };
    panel_ = panel;
    status_ = new QLabel(panel);
    QFont bold = status_->font();
    bold.setBold(true);
    status_->setFont(bold);
    progressText_ = new QLabel(panel);
    bar_ = new QProgressBar(panel);
    bar_->setTextVisible(false);
    cancel_ = new QPushButton(Q(HVLocalized("Cancel")), panel);
    install_ = new QPushButton(Q(HVLocalized("Install and Relaunch")), panel);
    install_->hide();
    QObject::connect(cancel_, &QPushButton::clicked, panel, [this] {
        if (updater_) updater_->cancelUpgrade();
        if (panel_) panel_->hide();
    });
    QObject::connect(install_, &QPushButton::clicked, panel, [this] {
        if (updater_) updater_->installAndRestart();
    });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel_);
    buttons->addWidget(install_);
    auto* layout = new QVBoxLayout(panel);
    layout->addWidget(status_);
    layout->addWidget(progressText_);
    layout->addWidget(bar_);
    layout->addLayout(buttons);
    panel->setMinimumWidth(420);
}

void HVUpdaterWidgetsUI::showAlert(const HVUpdaterAlert& alert, AlertPlace place, QWidget* window,
                                   std::function<void(int)> done) {
    QWidget* parent = place == AlertPlace::OnPanel ? static_cast<QWidget*>(panel_.data())
                      : place == AlertPlace::OnWindow ? window
                                                      : nullptr;
    auto* box = new QMessageBox(parent);
    box->setText(Q(alert.title));
    box->setInformativeText(Q(alert.message));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* def = box->addButton(Q(alert.defaultButton), QMessageBox::AcceptRole);
    QPushButton* alt = alert.alternateButton.empty() ? nullptr
                                                     : box->addButton(Q(alert.alternateButton), QMessageBox::RejectRole);
    QPushButton* other = alert.otherButton.empty() ? nullptr
                                                   : box->addButton(Q(alert.otherButton), QMessageBox::ActionRole);
    box->setDefaultButton(def);
    auto finish = [box, def, alt, other, done] {
        QAbstractButton* clicked = box->clickedButton();
        int code = clicked == def ? HVUpdaterUI::kDefault
                   : (alt && clicked == alt) ? HVUpdaterUI::kAlternate
                   : (other && clicked == other) ? HVUpdaterUI::kOther
                                                 : HVUpdaterUI::kAlternate;
        if (done) done(code);
    };
    if (parent) {
        box->setWindowModality(Qt::WindowModal);
        QObject::connect(box, &QMessageBox::finished, box, finish);
        box->open();
    } else {
        box->setAttribute(Qt::WA_DeleteOnClose, false);
        box->exec();
        finish();
        delete box;
    }
}

void HVUpdaterWidgetsUI::setPanelTitle(const std::string& title) {
    build();
    panel_->setWindowTitle(Q(title));
}

void HVUpdaterWidgetsUI::showPanel() {
    build();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void HVUpdaterWidgetsUI::hidePanel() {
    if (panel_) panel_->hide();
}

bool HVUpdaterWidgetsUI::isPanelVisible() const { return panel_ && panel_->isVisible(); }

void HVUpdaterWidgetsUI::setStatus(const std::string& text) {
    build();
    status_->setText(Q(text));
}

void HVUpdaterWidgetsUI::setProgressText(const std::string& text) {
    build();
    progressText_->setText(Q(text));
}

void HVUpdaterWidgetsUI::setProgressIndeterminate() {
    build();
    bar_->setRange(0, 0);
}

void HVUpdaterWidgetsUI::setProgress(double percent) {
    build();
    bar_->setRange(0, 1000);
    bar_->setValue(static_cast<int>(percent * 10));
}

void HVUpdaterWidgetsUI::stopProgressAnimation() {
    if (!panel_) return;
    if (bar_->maximum() == 0) bar_->setRange(0, 1000);
}

void HVUpdaterWidgetsUI::setInstallShown(bool shown) {
    build();
    install_->setVisible(shown);
}

void HVUpdaterWidgetsUI::setButtonsEnabled(bool enabled) {
    build();
    cancel_->setEnabled(enabled);
    install_->setEnabled(enabled);
}

void HVUpdaterWidgetsUI::showWhatsNew(const std::string& title, const std::string& html, const std::string& baseURL,
                                      const std::string& pageURL) {
    if (!whatsNew_) {
        auto* window = new WhatsNewWindow;
        window->closed = [this] {
            if (updater_) updater_->whatsNewWindowClosed();
        };
        whatsNew_ = window;
        whatsNewTitle_ = new QLabel(window);
        notes_ = new ReleaseNotesView(window);
        notes_->setObjectName("whatsNewWebView");
        notes_->setOpenLinks(false);
        notes_->setOpenExternalLinks(false);
        QObject::connect(notes_, &QTextBrowser::anchorClicked, window, [](const QUrl& url) {
            if (hv_update_may_open_link(url))
                QDesktopServices::openUrl(url);
            else
                HVUpdateLog("HVUpdater: a release-notes link was not opened: " + url.toString().toStdString());
        });
        upgradeButton_ = new QPushButton(Q(HVLocalized("Upgrade Now")), window);
        QObject::connect(upgradeButton_, &QPushButton::clicked, window, [this] {
            if (updater_) updater_->upgrade();
        });
        auto* layout = new QVBoxLayout(window);
        layout->addWidget(whatsNewTitle_);
        layout->addWidget(notes_);
        layout->addWidget(upgradeButton_, 0, Qt::AlignRight);
        window->resize(560, 420);
    }
    whatsNewTitle_->setText(Q(title));
    if (!html.empty()) {
        // Nothing is fetched: relative references only resolve against the base.
        notes_->document()->setBaseUrl(QUrl(Q(baseURL)));
        notes_->setHtml(Q(html));
    } else if (!pageURL.empty()) {
        notes_->setHtml(QStringLiteral("<p><a href=\"%1\">%1</a></p>").arg(Q(pageURL).toHtmlEscaped()));
    }
    whatsNew_->show();
    whatsNew_->raise();
}

void HVUpdaterWidgetsUI::setWhatsNewUpgradeEnabled(bool enabled) {
    if (upgradeButton_) upgradeButton_->setEnabled(enabled);
}

void HVUpdaterWidgetsUI::hideWhatsNew() {
    if (whatsNew_) whatsNew_->hide();
}

bool HVUpdaterWidgetsUI::isWhatsNewVisible() const { return whatsNew_ && whatsNew_->isVisible(); }

void HVUpdaterWidgetsUI::bringWhatsNewForward() {
    if (whatsNew_) whatsNew_->raise();
}

void HVUpdaterWidgetsUI::askCredentials(const std::string& user, const std::string& password, bool keep,
                                        std::function<void(int, std::string, std::string, bool)> done) {
    QDialog dialog(panel_);
    auto* userField = new QLineEdit(Q(user), &dialog);
    auto* passwordField = new QLineEdit(Q(password), &dialog);
    passwordField->setEchoMode(QLineEdit::Password);
    auto* keepBox = new QCheckBox(Q(HVLocalized("Remember this password for this session")), &dialog);
    keepBox->setChecked(keep);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* form = new QFormLayout(&dialog);
    form->addRow(Q(HVLocalized("Name:")), userField);
    form->addRow(Q(HVLocalized("Password:")), passwordField);
    form->addRow(keepBox);
    form->addRow(buttons);
    dialog.setWindowModality(Qt::WindowModal);
    int code = dialog.exec() == QDialog::Accepted ? 1 : 0;
    done(code, userField->text().toStdString(), passwordField->text().toStdString(), keepBox->isChecked());
}

void HVUpdaterWidgetsUI::requestAttention() {
    if (panel_) QApplication::alert(panel_, 0);
}
