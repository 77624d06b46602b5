// The update framework's controller: remembers its settings and the last
// check in the preference store, decides when an automatic check is due,
// fetches and reads the feed, asks the user, downloads, verifies and
// expands the archive, installs it and relaunches the application.
//
// Themes: HVUpdater.cpp (life cycle, settings, checks), HVUpdater+Download.cpp
// (download, verification, expansion), HVUpdater+Install.cpp (installation,
// relaunch, self-update at start).
//
// Only an archive whose signature verifies under the public key shipped with
// the program ("HVUpdatePublicKey.pem" among the bundle's resources) is
// expanded and installed; feed, archive and release-notes addresses must be
// https, and no redirect leads to another scheme.
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Value.h"
#include "update/HVReachability.h"
#include "update/HVUpdateBundle.h"
#include "update/HVUpdateDownloadName.h"
#include "update/HVUpdateRate.h"
#include "update/HVUpdateSignature.h"
#include "update/HVUpdaterUI.h"
#include "update/HVVersion.h"

class QNetworkAccessManager;
class QNetworkReply;
class QProcess;
class QSettings;
class QWidget;
class HVUpdater;

// Preference keys.
extern const char* const kIgnoresPreReleaseSoftware;  // "HVUpdate:ignoresPreRelease"
extern const char* const kLastUpdateStatus;           // "HVUpdate:lastUpdateStatus"
extern const char* const kAutoUpdateInterval;         // "HVUpdate:autoUpdateInterval"
extern const char* const kAutoUpdatesEnabled;         // "HVUpdate:autoUpdatesEnabled"
extern const char* const kLastUpdateDate;             // "HVUpdate:lastUpdateDate"
extern const char* const kLastUpdateVersion;          // "HVUpdate:lastUpdateVersion"

// Optional delegate operations; the base answers "not implemented".
class HVUpdaterDelegate {
public:
    virtual ~HVUpdaterDelegate() = default;
    // Asked before an automatic check; false skips it.
    virtual std::optional<bool> updaterShouldCheckForUpdates(HVUpdater&) { return std::nullopt; }
    virtual void updaterWillCheckForUpdates(HVUpdater&) {}
    virtual void updaterDidCheckForUpdates(HVUpdater&) {}
    // The window that carries alerts while the updating panel is hidden;
    // none gives a modal alert.
    virtual QWidget* updaterWindowForAlert(HVUpdater&) { return nullptr; }
};

// What the updater uses of its surroundings; each has a default.
struct HVUpdaterEnvironment {
    HVReachabilityFactory reachability;          // QNetworkInformation
    std::function<QDateTime()> now;              // the current time
    std::function<double()> seconds;             // a monotonic clock for the rate display
    std::shared_ptr<HVUpdaterUI> ui;             // Qt Widgets, made when first needed
    std::function<bool()> terminate;             // asks the application to end; true when it is ending
    QList<QSslCertificate> additionalCACertificates;  // trusted beside the system's (tests' own servers)
    std::optional<std::string> publicKeyPEM;     // the bundle's "HVUpdatePublicKey.pem"
    // Where the private download folders are made; "" for the cache folder
    // ($XDG_CACHE_HOME/HVUpdate, else ~/.cache/HVUpdate).
    std::string temporaryRoot;
    // The longest a whole feed transfer and a whole archive transfer may take.
    int feedDeadlineMs = 120000;
    int downloadDeadlineMs = 2 * 3600 * 1000;
    // Whether the user may replace the installed copy (hv_update_is_writable).
    std::function<bool(const std::string& installedPath)> isWritable;
    // Runs the privileged install helper with these arguments and the file
    // `standardInput` (the signed archive) as its standard input; answers
    // its exit status through `done`. Default: pkexec on the installed helper.
    std::function<void(const std::vector<std::string>& arguments, const std::string& standardInput,
                       std::function<void(int status)> done)>
        privilegedInstall;
};

class HVUpdater : public QObject {
    Q_OBJECT
public:
    enum State {
        Idle = 1,
        StartingConnection = 2,
        FetchingInfo = 3,
        ShowingWhatsNew = 4,
        Downloading = 5,
        Expanding = 6,
        ReadyToInstall = 7,
        Installing = 8,
        Relaunching = 9,
    };
    enum Status { NeverChecked = 0, CheckFailed = 1, NoInformation = 2, FoundNew = 3, FoundCritical = 4, UpToDate = 5 };

    // The updater for a bundle (none: the running program's), a preference
    // store (none: the standard one; not owned) and a feed address (none:
    // the bundle's "MacPAD.url" resource). None when no reachability can be
    // had for the feed's host.
    static std::unique_ptr<HVUpdater> create(std::optional<HVUpdateBundle> bundle, QSettings* defaults,
                                             std::optional<std::string> updateURL,
                                             HVUpdaterEnvironment environment = {});
    ~HVUpdater() override;

    // First thing at every start: when started with "-updateTo <path>", puts
    // this copy in place of the one at <path>, starts it and exits;
    // otherwise returns at once.
    static void checkForSelfUpdate(int argc, char** argv);

    int state() const { return state_; }
    HVUpdaterDelegate* delegate() const { return delegate_; }
    void setDelegate(HVUpdaterDelegate* delegate) { delegate_ = delegate; }
    const std::string& updateURL() const { return updateURL_; }
    // False when no reachability can be had for the new address's host.
    bool setUpdateURL(const std::string& url);
    const HVUpdateBundle& bundle() const { return bundle_; }
    std::string bundleDisplayName() const { return bundle_.displayName(); }
    const std::optional<HVVersion>& currentVersion() const { return currentVersion_; }
    const std::optional<HVVersion>& latestVersion() const { return latestVersion_; }
    const ValueDict& latestVersionInfo() const { return latestVersionInfo_; }

    const QDateTime& lastUpdateDate() const { return lastUpdateDate_; }
    int lastUpdateStatus() const { return lastUpdateStatus_; }
    std::string lastUpdateStatusString() const;
    const std::optional<HVVersion>& lastUpdateVersion() const { return lastUpdateVersion_; }

    double autoUpdateInterval() const { return autoUpdateInterval_; }
    void setAutoUpdateInterval(double seconds);
    bool autoUpdatesEnabled() const { return autoUpdatesEnabled_; }
    void setAutoUpdatesEnabled(bool enabled);
    bool ignoresPreReleaseSoftware() const { return ignoresPreRelease_; }
    void setIgnoresPreReleaseSoftware(bool ignores);

    void runAutoUpdateCheck();
    void checkNow();

    // Actions.
    void checkForUpdates();
    void upgrade();
    void cancelUpgrade();
    void installAndRestart();
    void restart();

    // The controls' and the application's events.
    bool updatingPanelShouldClose();  // refuses while installing or relaunching
    void whatsNewWindowClosed();
    void appWillTerminate();

    // What the download left: the private folder and the verdict on the archive.
    const std::string& downloadPath() const { return downloadPath_; }
    HVUpdateVerdict verdict() const { return verdict_; }
    // The rate display's tick (a timer calls it every half second).
    void updateRate();

signals:
    // The last date, status, status text and version changed together.
    void lastUpdateChanged();
    // The updater went to another state (Idle, FetchingInfo, ...).
    void stateChanged(int state);

private:
    HVUpdater(HVUpdateBundle bundle, QSettings* defaults, HVUpdaterEnvironment environment);

    HVUpdaterUI& ui();
    void setDefault(const char* key, const QVariant& value);  // invalid value removes
    void readDefaults();
    QDateTime now() const;
    void setState(int state) {
        if (state_ == state) return;
        state_ = state;
        emit stateChanged(state);
    }
    bool reachableFlags(uint32_t flags) const;
    void reachabilityChanged(uint32_t flags);
    void startConnection();
    void connectionStatusChanged(HVReachability::ConnectionStatus status);
    void connectionFailed();
    void releaseConnection();
    void fetchInfo();
    // Starts a GET of an https address with a deadline for the whole transfer.
    QNetworkReply* startTransfer(const std::string& url, int deadlineMs);
    void transferDeadlinePassed();
    // Why a finished transfer failed; none when the last hop answered.
    std::optional<std::string> transferError(QNetworkReply* reply) const;
    void cancelTransfer();
    void transferFailed(const std::string& description);
    void gotUpdateInfo(const std::vector<uint8_t>& body);
    void askUserWhatToDo();
    void userChoseWhatToDo(int code);
    void displayWhatsNew();
    void resetWhenFailed();
    void failWithAlert(const std::string& title, const std::string& message);
    void alert(const std::string& title, const std::string& message, const std::string& defaultButton = {},
               const std::string& alternateButton = {}, const std::string& otherButton = {},
               std::function<void(int)> done = {});
    void recordResult();

    // Download, verification and expansion.
    void beginUpdate();
    void downloadResponse(QNetworkReply* reply);
    void downloadData(QNetworkReply* reply);
    void downloadFinished(QNetworkReply* reply);
    void authenticationRequired(QNetworkReply* reply, class QAuthenticator* authenticator);
    void downloadComplete();
    // True when the expansion of `folder` is still wanted; else removes it.
    bool expansionReported(const std::string& folder);
    void decompressComplete(const std::string& folder);
    void decompressFailed(const std::string& folder, const std::string& why);
    // Closes and removes the current download and its private folder.
    void discardDownload();
    // Removes private download folders left from earlier runs.
    void sweepOldDownloads();
    static constexpr int kStaleDownloadSeconds = 24 * 3600;
    void startRateUpdates(int64_t totalSize);
    void stopRateTimer();
    void addDone(uint64_t bytes);
    void resetControls();
public:
    void readyToInstall();

private:
    // Installation.
    void handOver();
    static bool replaceInstalledCopy(const std::string& newCopy, const std::string& installed,
                                     const std::string& identifier);
    // Tells the user about a previous version kept beside the new one.
    void showKeptCopyNotice();

    HVUpdateBundle bundle_;
    QSettings* defaults_ = nullptr;
    std::unique_ptr<QSettings> ownDefaults_;
    HVUpdaterEnvironment env_;
    std::string updateURL_;
    std::string installToPath_, installFromPath_;
    bool selfUpdate_ = false;
    bool installedByHelper_ = false;
    std::optional<HVVersion> currentVersion_, latestVersion_;
    ValueDict latestVersionInfo_;
    HVUpdateSignature signature_;
    QDateTime lastUpdateDate_;
    int lastUpdateStatus_ = NeverChecked;
    std::optional<HVVersion> lastUpdateVersion_;
    double autoUpdateInterval_ = 604800;
    bool autoUpdatesEnabled_ = true, ignoresPreRelease_ = true;
    std::unique_ptr<HVReachability> reachability_;
    bool connectionActive_ = false;
    uint32_t currentReachabilityFlags_ = 0;
    int state_ = Idle;
    QNetworkAccessManager* network_ = nullptr;
    QPointer<QNetworkReply> reply_;
    QTimer deadline_;  // the running transfer's deadline
    bool downloadReply_ = false;
    bool responseSeen_ = false;
    std::string refusedRedirect_;
    std::vector<uint8_t> receivedData_;
    bool initiatedByUser_ = false;
    HVUpdaterDelegate* delegate_ = nullptr;

    std::string downloadPath_, downloadFilename_;
    HVUpdateArchiveKind archiveKind_ = HVUpdateArchiveKind::None;
    int downloadFd_ = -1;
    std::unique_ptr<HVUpdateArchiveVerifier> verifier_;
    HVUpdateVerdict verdict_ = HVUpdateVerdict::Invalid;
    int authenticationAttempts_ = 0;

    std::mutex rateLock_;
    uint64_t doneSinceLastTick_ = 0;  // under rateLock_
    QTimer rateTimer_;
    HVUpdateRateEstimator rate_;
    QElapsedTimer monotonic_;
    std::thread expansion_;
    bool expanding_ = false;  // an expansion thread works in downloadPath_
    QProcess* helper_ = nullptr;
};
