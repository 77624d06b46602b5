// The updater's windows on Qt Widgets: the updating panel, alerts as
// window-modal message boxes (sheets) or modal ones, the What's New window
// (a QTextBrowser that runs no script and loads no resource, local or
// remote; only https and mailto links go to the desktop's opener) and the
// credentials panel.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QUrl>

#include "update/HVUpdaterUI.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTextBrowser;

// Whether a link clicked in the release notes may be opened: https and mailto only.
bool hv_update_may_open_link(const QUrl& url);

class HVUpdaterWidgetsUI : public HVUpdaterUI {
public:
    HVUpdaterWidgetsUI();
    ~HVUpdaterWidgetsUI() override;

    void attach(HVUpdater* updater) override { updater_ = updater; }
    void showAlert(const HVUpdaterAlert& alert, AlertPlace place, QWidget* window,
                   std::function<void(int code)> done) override;
    void setPanelTitle(const std::string& title) override;
    void showPanel() override;
    void hidePanel() override;
    bool isPanelVisible() const override;
    void setStatus(const std::string& text) override;
    void setProgressText(const std::string& text) override;
    void setProgressIndeterminate() override;
    void setProgress(double percent) override;
    void stopProgressAnimation() override;
    void setInstallShown(bool shown) override;
    void setButtonsEnabled(bool enabled) override;
    void showWhatsNew(const std::string& title, const std::string& html, const std::string& baseURL,
                      const std::string& pageURL) override;
    void setWhatsNewUpgradeEnabled(bool enabled) override;
    void hideWhatsNew() override;
    bool isWhatsNewVisible() const override;
    void bringWhatsNewForward() override;
    void askCredentials(const std::string& user, const std::string& password, bool keep,
                        std::function<void(int, std::string, std::string, bool)> done) override;
    void requestAttention() override;

    QDialog* panel() const { return panel_; }
    QDialog* whatsNewWindow() const { return whatsNew_; }

private:
    void build();

    HVUpdater* updater_ = nullptr;
    QPointer<QDialog> panel_;
    QLabel* status_ = nullptr;
    QLabel* progressText_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* install_ = nullptr;
    QPointer<QDialog> whatsNew_;
    QLabel* whatsNewTitle_ = nullptr;
    QTextBrowser* notes_ = nullptr;
    QPushButton* upgradeButton_ = nullptr;
};
