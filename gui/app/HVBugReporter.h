// The bug-report panel and its controller. The user picks a report type and
// writes a short and a full description; Send or Save gathers the
// diagnostics the type asks for on a thread of its own (each status step is
// shown on the main thread), compresses them, builds the report document and
// hands it to the mail client or saves it as a report folder. The panel
// refuses to close while a report is under way; a report that could not be
// sent or saved is said so in an alert, and the panel keeps its texts.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/HVBugReport.h"
#include "base/HVMailClient.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

class HVBugReporter : public QObject {
    Q_OBJECT
public:
    struct Environment {
        HVProductInfo product;
        HVBugReport::Sources sources;
        // "Name <address>" of the vendor's bug-report mailbox.
        std::string recipient;
        // The mail client (default: HVMailClient::defaultClient()).
        std::function<std::shared_ptr<HVMailClient>()> mailClient;
    };

    explicit HVBugReporter(Environment environment);
    ~HVBugReporter() override;

    // The panel, built on first use.
    QWidget* bugReportPanel();
    bool hasPanel() const { return panel_ != nullptr; }

    // The values the panel's controls show and set.
    QString shortDescription() const { return shortDescription_; }
    void setShortDescription(const QString& text);
    QString fullDescription() const { return fullDescription_; }
    void setFullDescription(const QString& text);
    int reportType() const { return reportType_; }
    void setReportType(int type);
    QString currentStatus() const { return currentStatus_; }
    bool busy() const { return busy_; }

    // The panel's actions.
    void send();
    void save();
    // The save panel's continuation: saves the report to `path`.
    void saveTo(const std::string& path);
    bool windowShouldClose() const { return !busy_; }

    // The report last gathered (valid while not busy).
    const HVBugReport& report() const { return report_; }

signals:
    void currentStatusChanged(const QString& status);
    void busyChanged(bool busy);
    // The report was handed to the mail client or saved (the panel is hidden).
    void reportDone();

private:
    void buildPanel();
    void setCurrentStatus(const QString& status);
    void setBusy(bool busy);
    void start(std::optional<std::string> saveName);
    void doSend();
    void doneSend();
    void saveFailed(const std::string& reason);

    Environment env_;
    HVBugReport report_;
    QString shortDescription_, fullDescription_, currentStatus_;
    int reportType_ = HVBugReport::FeatureRequest;
    bool busy_ = false;
    std::thread reportThread_;

    QPointer<QWidget> panel_;
    QComboBox* reportTypeMenu_ = nullptr;
    QLineEdit* shortField_ = nullptr;
    QPlainTextEdit* fullField_ = nullptr;
    QProgressBar* progressIndicator_ = nullptr;
    QLabel* statusField_ = nullptr;
    QPushButton* sendButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
};
