// What the updater shows: alerts, the updating panel (status line,
// progress line, progress bar, Cancel and Install buttons), the What's New
// window and the credentials panel. HVUpdaterWidgetsUI draws them with Qt
// Widgets; tests give the updater a fake that records and answers.
#pragma once

#include <functional>
#include <string>

class QWidget;
class HVUpdater;

struct HVUpdaterAlert {
    std::string title, message;
    std::string defaultButton, alternateButton, otherButton;  // "" for none
};

class HVUpdaterUI {
public:
    // Return codes of alert buttons.
    enum { kDefault = 1, kAlternate = 0, kOther = -1 };
    // Where an alert appears.
    enum class AlertPlace { OnPanel, OnWindow, Modal };

    virtual ~HVUpdaterUI() = default;

    // The updater whose actions the controls call (cancelUpgrade,
    // installAndRestart, upgrade, panel and window closing).
    virtual void attach(HVUpdater* updater) = 0;

    // Shows an alert; `done` receives the button's return code later (or at
    // once for a modal one). `window` is used with OnWindow.
    virtual void showAlert(const HVUpdaterAlert& alert, AlertPlace place, QWidget* window,
                           std::function<void(int code)> done) = 0;

    // The updating panel.
    virtual void setPanelTitle(const std::string& title) = 0;
    virtual void showPanel() = 0;  // centred, brought forward
    virtual void hidePanel() = 0;
    virtual bool isPanelVisible() const = 0;
    virtual void setStatus(const std::string& text) = 0;
    virtual void setProgressText(const std::string& text) = 0;
    // An indeterminate, animated bar; or a determinate one at `percent`.
    virtual void setProgressIndeterminate() = 0;
    virtual void setProgress(double percent) = 0;
    virtual void stopProgressAnimation() = 0;
    // Cancel and Install: Install shown or hidden (Cancel then moves to
    // meet it or back), both enabled or not.
    virtual void setInstallShown(bool shown) = 0;
    virtual void setButtonsEnabled(bool enabled) = 0;

    // The What's New window: HTML notes with a base address, or the address
    // of a notes page; links open in the user's browser.
    virtual void showWhatsNew(const std::string& title, const std::string& html, const std::string& baseURL,
                              const std::string& pageURL) = 0;
    // Whether the window's "Upgrade Now" button may start the download (not
    // for an offer that carries no signature).
    virtual void setWhatsNewUpgradeEnabled(bool) {}
    virtual void hideWhatsNew() = 0;
    virtual bool isWhatsNewVisible() const = 0;
    virtual void bringWhatsNewForward() = 0;

    // The credentials panel as a sheet on the updating panel: code 1 (OK)
    // with the entered user, password and keep box, or 0 (Cancel).
    virtual void askCredentials(const std::string& user, const std::string& password, bool keep,
                                std::function<void(int code, std::string user, std::string password, bool keep)>
                                    done) = 0;

    // Draws the user's attention to the application.
    virtual void requestAttention() = 0;
};
