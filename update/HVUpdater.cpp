#include "update/HVUpdater.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSslConfiguration>
#include <QThread>
#include <QUrl>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "base/Format.h"
#include "base/Localize.h"
#include "update/HVUpdateFeed.h"
#include "update/HVUpdateInstallSteps.h"
#include "update/HVUpdateLog.h"
#include "update/HVUpdaterWidgetsUI.h"
#include "update/HVXMLParser.h"

const char* const kIgnoresPreReleaseSoftware = "HVUpdate:ignoresPreRelease";
const char* const kLastUpdateStatus = "HVUpdate:lastUpdateStatus";
const char* const kAutoUpdateInterval = "HVUpdate:autoUpdateInterval";
const char* const kAutoUpdatesEnabled = "HVUpdate:autoUpdatesEnabled";
const char* const kLastUpdateDate = "HVUpdate:lastUpdateDate";
const char* const kLastUpdateVersion = "HVUpdate:lastUpdateVersion";

namespace {

// The idle timeout of every transfer; each also has a deadline for the
// whole of it (HVUpdaterEnvironment).
constexpr int kTransferTimeoutMs = 60000;
// No reader accepts a larger feed.
constexpr size_t kMaxFeedBytes = HVXMLParser::kMaximumDocumentSize;
constexpr int kMaxRedirects = 10;

std::string L(const char* english) { return HVLocalized(english); }

// The feed address from the bundle's "MacPAD.url": its last line, with the
// bundle identifier and ".plist" added when it ends in "/" or "=".
std::optional<std::string> macPADURL(const HVUpdateBundle& bundle) {
    std::ifstream in(bundle.resourcePath("MacPAD.url"), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 4096) return std::nullopt;
    size_t newline = text.rfind('\n');
    std::string last = newline == std::string::npos ? text : text.substr(newline + 1);
    if (!last.empty() && (last.back() == '/' || last.back() == '=')) last += bundle.identifier() + ".plist";
    return last;
}

}  // namespace

std::unique_ptr<HVUpdater> HVUpdater::create(std::optional<HVUpdateBundle> bundle, QSettings* defaults,
                                             std::optional<std::string> updateURL, HVUpdaterEnvironment environment) {
    if (!bundle) bundle = HVUpdateBundle::mainBundle();
    if (!bundle) {
        HVUpdateLog("HVUpdater: the program's bundle cannot be read");
        return nullptr;
    }
    std::unique_ptr<HVUpdater> updater(new HVUpdater(std::move(*bundle), defaults, std::move(environment)));
    if (!updateURL) updateURL = macPADURL(updater->bundle_);
    if (updateURL && !updater->setUpdateURL(*updateURL)) return nullptr;
    updater->sweepOldDownloads();
    updater->showKeptCopyNotice();
    updater->runAutoUpdateCheck();
    return updater;
}

HVUpdater::HVUpdater(HVUpdateBundle bundle, QSettings* defaults, HVUpdaterEnvironment environment)
    : bundle_(std::move(bundle)), defaults_(defaults), env_(std::move(environment)) {
    monotonic_.start();
    if (env_.ui) env_.ui->attach(this);
    if (!env_.reachability) env_.reachability = hv_default_reachability_factory();
    if (!defaults_) {
        ownDefaults_ = std::make_unique<QSettings>();
        defaults_ = ownDefaults_.get();
    }
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &HVUpdater::appWillTerminate);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, &HVUpdater::transferDeadlinePassed);
    rateTimer_.setInterval(static_cast<int>(HVUpdateRateEstimator::kTickSeconds * 1000));
    connect(&rateTimer_, &QTimer::timeout, this, &HVUpdater::updateRate);
    network_ = new QNetworkAccessManager(this);
    currentVersion_ = HVVersion::versionFromString(
        hv::format("%@ (%@)", bundle_.string("CFBundleShortVersionString"), bundle_.string("CFBundleVersion")));
    readDefaults();
}

HVUpdater::~HVUpdater() {
    if (expansion_.joinable()) expansion_.join();
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
    }
    if (downloadFd_ >= 0) ::close(downloadFd_);
    releaseConnection();
}

HVUpdaterUI& HVUpdater::ui() {
    if (!env_.ui) {
        env_.ui = std::make_shared<HVUpdaterWidgetsUI>();
        env_.ui->attach(this);
    }
    return *env_.ui;
}

QDateTime HVUpdater::now() const { return env_.now ? env_.now() : QDateTime::currentDateTimeUtc(); }

void HVUpdater::readDefaults() {
    ignoresPreRelease_ = defaults_->value(kIgnoresPreReleaseSoftware, true).toBool();
    autoUpdatesEnabled_ = defaults_->value(kAutoUpdatesEnabled, true).toBool();
    bool ok = false;
    double interval = defaults_->value(kAutoUpdateInterval, 604800.0).toDouble(&ok);
    autoUpdateInterval_ = ok ? interval : 604800.0;
    QString date = defaults_->value(kLastUpdateDate).toString();
    lastUpdateDate_ = date.isEmpty() ? QDateTime() : QDateTime::fromString(date, Qt::ISODateWithMs);
    lastUpdateStatus_ = defaults_->value(kLastUpdateStatus, 0).toInt();
    QString version = defaults_->value(kLastUpdateVersion).toString();
    lastUpdateVersion_ = version.isEmpty() ? std::nullopt : HVVersion::versionFromString(version.toStdString());
}

void HVUpdater::setDefault(const char* key, const QVariant& value) {
    auto write = [this, key, value] {
        if (!value.isValid())
            defaults_->remove(key);
        else
            defaults_->setValue(key, value);
        defaults_->sync();
    };
    if (QThread::currentThread() == thread())
        write();
    else
        QMetaObject::invokeMethod(this, write, Qt::BlockingQueuedConnection);
}

void HVUpdater::setAutoUpdateInterval(double seconds) {
    autoUpdateInterval_ = seconds;
    setDefault(kAutoUpdateInterval, seconds);
    runAutoUpdateCheck();
}

void HVUpdater::setAutoUpdatesEnabled(bool enabled) {
    autoUpdatesEnabled_ = enabled;
    setDefault(kAutoUpdatesEnabled, enabled);
    if (!enabled && state_ != Idle && !initiatedByUser_) resetWhenFailed();
    runAutoUpdateCheck();
}

void HVUpdater::setIgnoresPreReleaseSoftware(bool ignores) {
    ignoresPreRelease_ = ignores;
    setDefault(kIgnoresPreReleaseSoftware, ignores);
    runAutoUpdateCheck();
}

std::string HVUpdater::lastUpdateStatusString() const {
    std::string version = lastUpdateVersion_ ? lastUpdateVersion_->description() : std::string();
    switch (lastUpdateStatus_) {
    case NeverChecked: return L("Never checked for updates.");
    case CheckFailed: return L("Update check failed.");
    case NoInformation: return L("No update information available.");
    case FoundNew: return hv::format(L("Found a new version: %@."), version);
    case FoundCritical: return hv::format(L("Critical update available: %@."), version);
    case UpToDate: return L("Up to date.");
    default: return hv::format(L("Unrecognised status %u."), static_cast<unsigned>(lastUpdateStatus_));
    }
}

bool HVUpdater::setUpdateURL(const std::string& url) {
    if (url == updateURL_ && reachability_) return true;
    QUrl parsed(QString::fromStdString(url));
    std::string host = parsed.host().toStdString();
    auto reachability = env_.reachability(host);
    if (!reachability) {
        HVUpdateLog(hv::format("Unable to obtain the reachability of host %@.", host));
        return false;
    }
    if (reachability_) releaseConnection();
    reachability_ = std::move(reachability);
    reachability_->setCallback([this](uint32_t flags) { reachabilityChanged(flags); });
    updateURL_ = url;
    return true;
}

bool HVUpdater::reachableFlags(uint32_t flags) const {
    return (flags & kHVReachable) && !(flags & (kHVConnectionRequired | kHVInterventionRequired));
}

void HVUpdater::runAutoUpdateCheck() {
    uint32_t f = currentReachabilityFlags_;
    if (!(f & kHVReachable) || (f & (kHVConnectionRequired | kHVConnectionAutomatic | kHVInterventionRequired)))
        return;
    if (!autoUpdatesEnabled_) return;
    if (lastUpdateDate_.isValid() &&
        static_cast<double>(lastUpdateDate_.msecsTo(now())) / 1000.0 < autoUpdateInterval_)
        return;
    if (delegate_) {
        auto answer = delegate_->updaterShouldCheckForUpdates(*this);
        if (answer && !*answer) return;
    }
    initiatedByUser_ = false;
    checkNow();
}

void HVUpdater::reachabilityChanged(uint32_t flags) {
    bool wasReachable = reachableFlags(currentReachabilityFlags_);
    currentReachabilityFlags_ = flags;
    bool reachable = reachableFlags(flags);
    if (reachable && state_ == StartingConnection)
        fetchInfo();
    else if (reachable && !wasReachable)
        runAutoUpdateCheck();
}

void HVUpdater::checkNow() {
    if (state_ != Idle || !reachability_) return;
    currentReachabilityFlags_ = reachability_->flags();
    if (delegate_) delegate_->updaterWillCheckForUpdates(*this);
    uint32_t f = currentReachabilityFlags_;
    if ((f & kHVReachable) && !(f & kHVConnectionRequired)) {
        fetchInfo();
        return;
    }
    auto didCheck = [this](int) {
        if (delegate_) delegate_->updaterDidCheckForUpdates(*this);
    };
    if (f & kHVReachable) {
        if (!initiatedByUser_) {
            didCheck(0);
            return;
        }
        alert(L("Start Internet connection?"),
              hv::format(L("In order to check for updates, %@ needs to connect to the Internet."), bundleDisplayName()),
              L("OK"), L("No, don't connect now"), {}, [this, didCheck](int code) {
                  if (code == HVUpdaterUI::kDefault)
                      startConnection();
                  else
                      didCheck(code);
              });
        return;
    }
    if (!initiatedByUser_) {
        didCheck(0);
        return;
    }
    bool canOpen = reachability_->canOpenConnectionSettings();
    alert(L("Unable to contact update service"),
          hv::format(L("%@ cannot contact the update service because it is not reachable via any network currently "
                       "connected to this computer. Please set-up an Internet connection in order to use this "
                       "feature."),
                     bundleDisplayName()),
          canOpen ? L("Open Internet Connect") : L("Cancel"), canOpen ? L("Cancel") : std::string(), {},
          [this, didCheck, canOpen](int code) {
              if (canOpen && code == HVUpdaterUI::kDefault) reachability_->openConnectionSettings();
              didCheck(code);
          });
}

void HVUpdater::startConnection() {
    ui().setPanelTitle(hv::format(L("Updating %@"), bundle_.name()));
    ui().setStatus(L("Connecting to Internet\u2026"));
    ui().setProgressText(L("Connecting\u2026"));
    ui().setProgressIndeterminate();
    ui().showPanel();
    setState(StartingConnection);
    connectionActive_ = true;
    if (!reachability_->startConnection([this](HVReachability::ConnectionStatus s) { connectionStatusChanged(s); }))
        connectionFailed();
}

void HVUpdater::connectionFailed() {
    releaseConnection();
    resetWhenFailed();
    alert(L("Unable to start Internet connection"),
          hv::format(L("%@ was not able to establish a connection to the Internet. This may be due to a "
                       "configuration error in the Internet preference pane."),
                     bundleDisplayName()));
}

void HVUpdater::connectionStatusChanged(HVReachability::ConnectionStatus status) {
    if (state_ != StartingConnection) return;
    using S = HVReachability::ConnectionStatus;
    switch (status) {
    case S::Connecting: ui().setProgressText(L("Connecting\u2026")); break;
    case S::Disconnecting: ui().setProgressText(L("Disconnecting\u2026")); break;
    case S::Connected:
        ui().setProgressText(L("Connected"));
        reachabilityChanged(reachability_->flags());
        break;
    case S::Disconnected:
        ui().setProgressText(L("Disconnected"));
        connectionFailed();
        break;
    case S::Invalid:
        ui().setProgressText(L("Invalid connection"));
        connectionFailed();
        break;
    }
}

void HVUpdater::releaseConnection() {
    if (connectionActive_ && reachability_) reachability_->releaseConnection();
    connectionActive_ = false;
}

QNetworkReply* HVUpdater::startTransfer(const std::string& url, int deadlineMs) {
    QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid() || address.scheme() != "https" || address.host().isEmpty()) return nullptr;
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Qt follows https redirects to https only; a redirect to any other
    // scheme ends the transfer with InsecureRedirectError.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setTransferTimeout(kTransferTimeoutMs);
    if (!env_.additionalCACertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(env_.additionalCACertificates);
        request.setSslConfiguration(tls);
    }
    cancelTransfer();
    QNetworkReply* reply = network_->get(request);
    reply_ = reply;
    responseSeen_ = false;
    refusedRedirect_.clear();
    receivedData_.clear();
    connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl& to) {
        if (reply != reply_ || (to.scheme() == "https" && !to.host().isEmpty())) return;
        refusedRedirect_ = to.toString().toStdString();
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    deadline_.start(deadlineMs);
    return reply;
}

void HVUpdater::transferDeadlinePassed() {
    if (!reply_) return;
    cancelTransfer();
    transferFailed(L("The update service did not answer in time."));
}

std::optional<std::string> HVUpdater::transferError(QNetworkReply* reply) const {
    if (!refusedRedirect_.empty()) return hv::format(L("A redirect to %@ was refused."), refusedRedirect_);
    QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::InsecureRedirectError && reply->hasRawHeader("Location")) {
        QUrl to = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
        return hv::format(L("A redirect to %@ was refused."), to.toString().toStdString());
    }
    // Only the last hop's own answer with an HTTP error status counts as an
    // answer; any other failure (also after a redirect) is the transfer's.
    bool httpAnswer = (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
                      (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
    if (error != QNetworkReply::NoError && !httpAnswer) return reply->errorString().toStdString();
    if (reply->url().scheme() != "https")
        return hv::format(L("A redirect to %@ was refused."), reply->url().toString().toStdString());
    return std::nullopt;
}

void HVUpdater::cancelTransfer() {
    deadline_.stop();
    if (!reply_) return;
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

void HVUpdater::fetchInfo() {
    setState(FetchingInfo);
    if (env_.ui) {
        ui().setStatus(L("Looking for updates\u2026"));
        ui().setProgressText(L("Contacting server\u2026"));
    }
    downloadReply_ = false;
    QNetworkReply* reply = startTransfer(updateURL_, env_.feedDeadlineMs);
    if (!reply) {
        releaseConnection();
        resetWhenFailed();
        alert(L("Unable to communicate with update service"),
              hv::format(L("%@ cannot communicate with the update service; the update URL may be invalid."),
                         bundleDisplayName()));
        return;
    }
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (reply != reply_) return;
        QByteArray piece = reply->readAll();
        if (receivedData_.size() + static_cast<size_t>(piece.size()) > kMaxFeedBytes) {
            cancelTransfer();
            transferFailed(L("The answer of the update service is too large."));
            return;
        }
        receivedData_.insert(receivedData_.end(), piece.begin(), piece.end());
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply != reply_) return;
        deadline_.stop();
        reply_ = nullptr;
        reply->deleteLater();
        if (reply->isOpen()) {
            QByteArray rest = reply->readAll();
            if (receivedData_.size() + static_cast<size_t>(rest.size()) > kMaxFeedBytes) {
                transferFailed(L("The answer of the update service is too large."));
                return;
            }
            receivedData_.insert(receivedData_.end(), rest.begin(), rest.end());
        }
        if (auto failure = transferError(reply))
            transferFailed(*failure);
        else
            gotUpdateInfo(receivedData_);
    });
}

void HVUpdater::transferFailed(const std::string& description) {
    bool tell = initiatedByUser_ || state_ == Downloading;
    resetWhenFailed();
    if (tell)
        alert(L("Connection failure"),
              L("There was a problem communicating with the update service. The error description was ") + "\"" +
                  description + "\".");
}

void HVUpdater::gotUpdateInfo(const std::vector<uint8_t>& body) {
    signature_ = HVUpdateSignature();
    HVUpdateFeed feed(bundle_.identifier(), currentVersion_);
    feed.setIgnoresPreReleaseSoftware(ignoresPreRelease_);
    if (!feed.processData(body)) {
        bool tell = initiatedByUser_;
        resetWhenFailed();
        if (tell)
            alert(L("Malformed response from update service"),
                  L("The response returned by the update service was not understood. Please try again later."));
        return;
    }
    latestVersion_ = feed.latestVersion();
    latestVersionInfo_ = feed.latestVersionInfo();
    signature_ = feed.latestSignature();
    bool newer = latestVersion_ && (!currentVersion_ || currentVersion_->compare(*latestVersion_) < 0);
    lastUpdateDate_ = now();
    if (newer) {
        auto critical = latestVersionInfo_.find(kHVUpdaterCriticalUpdate);
        lastUpdateStatus_ =
            critical != latestVersionInfo_.end() && critical->second.boolValue() ? FoundCritical : FoundNew;
        lastUpdateVersion_ = latestVersion_;
        setDefault(kLastUpdateDate, lastUpdateDate_.toString(Qt::ISODateWithMs));
        setDefault(kLastUpdateStatus, lastUpdateStatus_);
        setDefault(kLastUpdateVersion, QString::fromStdString(lastUpdateVersion_->description()));
        emit lastUpdateChanged();
        askUserWhatToDo();
    } else {
        lastUpdateStatus_ = UpToDate;
        lastUpdateVersion_ = latestVersion_;
        if (latestVersion_) setDefault(kLastUpdateVersion, QString::fromStdString(latestVersion_->description()));
        setDefault(kLastUpdateDate, lastUpdateDate_.toString(Qt::ISODateWithMs));
        setDefault(kLastUpdateStatus, lastUpdateStatus_);
        emit lastUpdateChanged();
        setState(Idle);
        if (initiatedByUser_)
            alert(L("There are no updates available."),
                  hv::format(L("There are no updates currently available for %@. Please try again later, or enable "
                               "automatic checking (if not already enabled)."),
                             bundleDisplayName()));
    }
    if (delegate_) delegate_->updaterDidCheckForUpdates(*this);
}

void HVUpdater::askUserWhatToDo() {
    std::string offered = latestVersion_ ? latestVersion_->description() : std::string();
    std::string running = currentVersion_ ? currentVersion_->description() : std::string();
    bool critical = lastUpdateStatus_ == FoundCritical;
    // Only a signed offer can ever install, so only a signed one is downloaded.
    bool signedOffer = signature_.isPresent();
    std::string question = signedOffer ? L("Would you like to upgrade now?")
                                       : L("This update is not signed, so it cannot be installed from here; please "
                                           "get it from the developer's website.");
    std::string title, message;
    if (critical) {
        title = L("Critical update available");
        message = L("A critical update is available for this program. It is strongly recommended that you install "
                    "this update before making further use of the product. Please review the ") +
                  "\"" + L("What's New?") + "\"" + L(" information for further details.") + "\n\n" +
                  hv::format(L("The new version is %@ %@; you currently have %@."), bundleDisplayName(), offered,
                             running) +
                  " " + question;
    } else {
        title = hv::format(L("A new version of %@ is available"), bundle_.name());
        message = hv::format(L("%@ %@ is now available; you have %@."), bundleDisplayName(), offered, running) + " " +
                  question;
    }
    if (signedOffer)
        alert(title, message, L("Upgrade Now"), L("Cancel"), L("What's New?"),
              [this](int code) { userChoseWhatToDo(code); });
    else
        alert(title, message, L("OK"), {}, L("What's New?"),
              [this](int code) { userChoseWhatToDo(code == HVUpdaterUI::kOther ? code : HVUpdaterUI::kAlternate); });
}

void HVUpdater::userChoseWhatToDo(int code) {
    ui();
    if (code == HVUpdaterUI::kDefault)
        beginUpdate();
    else if (code == HVUpdaterUI::kOther)
        displayWhatsNew();
    else
        setState(Idle);
}

void HVUpdater::displayWhatsNew() {
    setState(ShowingWhatsNew);
    auto text = [this](const char* key) {
        auto it = latestVersionInfo_.find(key);
        return it != latestVersionInfo_.end() && it->second.isString() ? it->second.string() : std::string();
    };
    std::string title = text(kHVUpdaterReleaseNotesTitle);
    if (title.empty())
        title = hv::format(L("Release notes for %@ %@"), bundleDisplayName(),
                           latestVersion_ ? latestVersion_->description() : std::string());
    ui().showWhatsNew(title, text(kHVUpdaterReleaseNotes), text(kHVUpdaterReleaseNotesBaseURL),
                      text(kHVUpdaterReleaseNotesURL));
    ui().setWhatsNewUpgradeEnabled(signature_.isPresent());
}

void HVUpdater::upgrade() {
    if (state_ != ShowingWhatsNew) return;
    if (!signature_.isPresent()) {
        HVUpdateLog("HVUpdater: the update carries no signature and is not downloaded");
        return;
    }
    ui().hideWhatsNew();
    beginUpdate();
}

void HVUpdater::whatsNewWindowClosed() {
    if (state_ != ShowingWhatsNew) return;
    releaseConnection();
    setState(Idle);
}

void HVUpdater::checkForUpdates() {
    if (state_ == Idle) {
        initiatedByUser_ = true;
        checkNow();
        return;
    }
    if (env_.ui && ui().isWhatsNewVisible())
        ui().bringWhatsNewForward();
    else if (env_.ui && (ui().isPanelVisible() || state_ > Expanding))
        ui().showPanel();
}

void HVUpdater::resetWhenFailed() {
    lastUpdateVersion_.reset();
    lastUpdateDate_ = now();
    lastUpdateStatus_ = CheckFailed;
    setDefault(kLastUpdateDate, lastUpdateDate_.toString(Qt::ISODateWithMs));
    setDefault(kLastUpdateStatus, lastUpdateStatus_);
    setDefault(kLastUpdateVersion, QVariant());
    emit lastUpdateChanged();
    bool checking = state_ <= FetchingInfo;
    cancelTransfer();
    discardDownload();
    setState(Idle);
    stopRateTimer();
    releaseConnection();
    if (env_.ui) {
        ui().stopProgressAnimation();
        ui().hidePanel();
    }
    if (checking && delegate_) delegate_->updaterDidCheckForUpdates(*this);
}

void HVUpdater::failWithAlert(const std::string& title, const std::string& message) {
    resetWhenFailed();
    alert(title, message);
}

void HVUpdater::alert(const std::string& title, const std::string& message, const std::string& defaultButton,
                      const std::string& alternateButton, const std::string& otherButton,
                      std::function<void(int)> done) {
    HVUpdaterAlert a{title, message, defaultButton.empty() ? L("OK") : defaultButton, alternateButton, otherButton};
    QWidget* window = nullptr;
    HVUpdaterUI::AlertPlace place = HVUpdaterUI::AlertPlace::Modal;
    if (env_.ui && ui().isPanelVisible()) {
        place = HVUpdaterUI::AlertPlace::OnPanel;
    } else if (delegate_ && (window = delegate_->updaterWindowForAlert(*this))) {
        place = HVUpdaterUI::AlertPlace::OnWindow;
    }
    ui().showAlert(a, place, window, done ? std::move(done) : [](int) {});
}

bool HVUpdater::updatingPanelShouldClose() {
    if (state_ == Installing || state_ == Relaunching) return false;
    cancelUpgrade();
    return true;
}
