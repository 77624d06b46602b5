// The report window of an unhandled exception: the product, the time, the
// exception's name, reason and user information and its symbolised
// back-trace, with Quit, Save and Send. It runs modally (the one exec() of
// the application) on the main thread; Quit, a sent report and closing the
// window end the process with status 1, once work that must finish (a
// commit) has finished.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "base/HVExceptionReport.h"
#include "base/HVMailClient.h"

class QLabel;
class QPushButton;
class QTextBrowser;

class HVExceptionDialogController : public QObject {
    Q_OBJECT
public:
    struct Environment {
        // Ends the process (default: hv_exit_after_exception, status 1).
        std::function<void()> quit;
        // The mail client (default: HVMailClient::defaultClient()).
        std::function<std::shared_ptr<HVMailClient>()> mailClient;
    };

    explicit HVExceptionDialogController(Environment environment = {});
    ~HVExceptionDialogController() override;

    // Builds the report, shows the window modally and returns when its loop
    // ends.
    void runWithException(const HVExceptionInfo& exception);
    // Builds the window (the first time) and fills it with the report.
    void loadReport(const HVExceptionInfo& exception, time_t when);

    // The report's texts: plain (the mail's body) and HTML (the window, the
    // saved document).
    const std::string& reportText() const { return text_; }
    const std::string& reportHTML() const { return html_; }

    // Actions of the window's buttons.
    void quit();
    void save();
    void sendEmail();
    // Saves the report as a folder at `path`; a failure is shown as an alert
    // on the window, which stays open either way.
    bool saveTo(const std::string& path);

    QDialog* exceptionDialog() const { return exceptionDialog_; }
    QTextBrowser* detailView() const { return detailView_; }
    QLabel* statusText() const { return statusText_; }

private:
    void buildDialog();

    Environment env_;
    HVProductInfo product_;
    std::string text_, html_;
    QPointer<QDialog> exceptionDialog_;
    QTextBrowser* detailView_ = nullptr;
    QLabel* statusText_ = nullptr;
    QPushButton* quitButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* sendButton_ = nullptr;
};
