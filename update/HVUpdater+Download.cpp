// Download, verification and expansion of an offered update.
#include <QAuthenticator>
#include <QDateTime>
#include <QNetworkReply>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Format.h"
#include "base/Localize.h"
#include "update/HVUpdateExpander.h"
#include "update/HVUpdateFeed.h"
#include "update/HVUpdateInstallSteps.h"
#include "update/HVUpdateLog.h"
#include "update/HVUpdater.h"

namespace {

constexpr uint64_t kMaxDownloadBytes = uint64_t(4) << 30;

std::string L(const char* english) { return HVLocalized(english); }

// The folder of the private download folders: the chosen one, else the
// cache folder on disk (made when missing), else $TMPDIR, else /tmp.
std::string downloadRoot(const std::string& chosen) {
    if (!chosen.empty()) return chosen;
    std::string cache = hv_update_cache_folder();
    if (!cache.empty() && hv_update_make_private_folders(cache)) return cache;
    const char* value = std::getenv("TMPDIR");
    struct stat st {};
    if (value && value[0] == '/' && ::stat(value, &st) == 0 && S_ISDIR(st.st_mode)) return value;
    return "/tmp";
}

// The server's own words for an HTTP status.
std::string statusText(int status) {
    switch (status) {
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 402: return "payment required";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 406: return "no acceptable resources";
    case 407: return "proxy authentication required";
    case 408: return "request timed out";
    case 409: return "conflict";
    case 410: return "no longer exists";
    case 411: return "length required";
    case 412: return "precondition failed";
    case 413: return "request too large";
    case 414: return "requested URL too long";
    case 415: return "unsupported media type";
    case 500: return "internal server error";
    case 501: return "unimplemented";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    case 504: return "gateway timed out";
    case 505: return "unsupported version";
    default: break;
    }
    if (status >= 100 && status < 200) return "informational";
    if (status >= 200 && status < 300) return "success";
    if (status >= 300 && status < 400) return "redirected";
    if (status >= 400 && status < 500) return "client error";
    return "server error";
}

std::string readKey(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 65536 ? std::string() : text;
}

}  // namespace

void HVUpdater::sweepOldDownloads() {
    std::string root = env_.temporaryRoot.empty() ? hv_update_cache_folder() : env_.temporaryRoot;
    if (!root.empty()) hv_update_sweep_downloads(root, kStaleDownloadSeconds);
}

void HVUpdater::discardDownload() {
    if (downloadFd_ >= 0) {
        ::close(downloadFd_);
        downloadFd_ = -1;
    }
    // An expansion still writing there removes its folder when it reports.
    if (!downloadPath_.empty() && !expanding_) hv_update_remove_tree(downloadPath_);
    downloadPath_.clear();
    downloadFilename_.clear();
}

void HVUpdater::beginUpdate() {
    if (!signature_.isPresent()) {
        HVUpdateLog("HVUpdater: the update carries no signature and is not downloaded");
        setState(Idle);
        return;
    }
    bool known = false;
    if (hv_update_on_read_only_volume(bundle_.path(), &known) && known) {
        failWithAlert(L("Unable to update"),
                      hv::format(L("%@ cannot update because it is being run from a read-only location. Try again "
                                   "whilst running from a writable location; e.g. a volume on your hard drive."),
                                 bundleDisplayName()));
        return;
    }
    std::string url;
    if (auto it = latestVersionInfo_.find(kHVUpdaterDownloadURL); it != latestVersionInfo_.end() && it->second.isString())
        url = it->second.string();

    std::string pattern = downloadRoot(env_.temporaryRoot) + "/HVUpdater-" +
                          QDateTime::currentDateTime().toString("yyyyMMddHHmmss").toStdString() + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        releaseConnection();
        failWithAlert(L("Unable to create temporary folder"),
                      hv::format(L("%@ cannot create a temporary folder into which to download the update files. "
                                   "Repairing filesystem permissions may fix this problem, or alternatively you can "
                                   "download the update manually from the developer's website."),
                                 bundleDisplayName()));
        return;
    }
    downloadPath_ = std::string(name.data()) + "/";
    downloadFilename_.clear();
    archiveKind_ = HVUpdateArchiveKind::None;
    verdict_ = HVUpdateVerdict::Invalid;
    authenticationAttempts_ = 0;

    ui().setPanelTitle(hv::format(L("Updating %@"), bundle_.name()));
    ui().setStatus(L("Downloading update\u2026"));
    ui().setProgressText(L("Connecting\u2026"));
    ui().setProgressIndeterminate();
    resetControls();
    if (!ui().isPanelVisible()) ui().showPanel();
    setState(Downloading);
    verifier_ = std::make_unique<HVUpdateArchiveVerifier>();

    downloadReply_ = true;
    QNetworkReply* reply = startTransfer(url, env_.downloadDeadlineMs);
    if (!reply) {
        releaseConnection();
        failWithAlert(L("Unable to download update"),
                      hv::format(L("%@ cannot download the update; the update URL may be invalid."),
                                 bundleDisplayName()));
        return;
    }
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { downloadResponse(reply); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { downloadData(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { downloadFinished(reply); });
    connect(network_, &QNetworkAccessManager::authenticationRequired, reply,
            [this, reply](QNetworkReply* r, QAuthenticator* a) {
                if (r == reply) authenticationRequired(r, a);
            });
}

void HVUpdater::downloadResponse(QNetworkReply* reply) {
    if (reply != reply_ || responseSeen_ || state_ != Downloading) return;
    QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!code.isValid()) return;
    int status = code.toInt();
    if (status >= 300 && status < 400 && reply->hasRawHeader("Location")) return;  // a redirect being followed
    responseSeen_ = true;
    receivedData_.clear();
    QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    int64_t totalSize = length.isValid() ? length.toLongLong() : -1;
    if (status < 200 || status >= 300) {
        failWithAlert(L("Unable to download update"),
                      hv::format(L("The server returned error %d - "), status) + "\"" + statusText(status) + "\"" +
                          L(" in response to your request to download the update."));
        return;
    }
    std::string disposition = reply->rawHeader("Content-Disposition").toStdString();
    auto suggested = hv_update_suggested_name(disposition, reply->url().path().toStdString());
    archiveKind_ = suggested ? hv_update_archive_kind(*suggested) : HVUpdateArchiveKind::None;
    if (archiveKind_ == HVUpdateArchiveKind::None) {
        failWithAlert(L("Unrecognized update file type"),
                      hv::format(L("%@ did not recognize the type of the update. Please report this problem to the "
                                   "developer; in the meantime, you can download the update from the developer's "
                                   "website."),
                                 bundleDisplayName()));
        return;
    }
    if (totalSize > static_cast<int64_t>(kMaxDownloadBytes)) {
        transferFailed(L("The update is too large."));
        return;
    }
    downloadFilename_ = downloadPath_ + "update" + hv_update_archive_suffix(archiveKind_);
    downloadFd_ = ::open(downloadFilename_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (downloadFd_ < 0) {
        failWithAlert(L("Unable to create temporary file"),
                      hv::format(L("%@ was unable to create a temporary file to hold the downloaded data. Repairing "
                                   "the permissions on your startup disk may help, or alternatively you can download "
                                   "the update from the developer's website."),
                                 bundleDisplayName()));
        return;
    }
    ui().setStatus(L("Downloading update\u2026"));
    ui().setProgressText(hv::format(L("%@ of %@"), hv_update_format_bytes(0), hv_update_format_bytes(totalSize)));
    ui().setProgress(0);
    startRateUpdates(totalSize);
}

void HVUpdater::downloadData(QNetworkReply* reply) {
    if (reply != reply_ || state_ != Downloading) return;
    if (!responseSeen_) downloadResponse(reply);
    if (reply != reply_ || downloadFd_ < 0) return;
    QByteArray piece = reply->readAll();
    if (piece.isEmpty()) return;
    if (static_cast<uint64_t>(rate_.doneToDate()) + doneSinceLastTick_ + piece.size() > kMaxDownloadBytes) {
        transferFailed(L("The update is too large."));
        return;
    }
    const char* p = piece.constData();
    size_t left = static_cast<size_t>(piece.size());
    while (left > 0) {
        ssize_t n = ::write(downloadFd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            transferFailed(std::string("cannot write the download: ") + std::strerror(errno));
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    verifier_->update(piece.constData(), static_cast<size_t>(piece.size()));
    addDone(static_cast<uint64_t>(piece.size()));
}

void HVUpdater::downloadFinished(QNetworkReply* reply) {
    if (reply != reply_) return;
    if (auto failure = transferError(reply)) {
        transferFailed(*failure);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        transferFailed(reply->errorString().toStdString());
        return;
    }
    downloadData(reply);
    if (reply != reply_) return;
    if (!responseSeen_ || downloadFd_ < 0) {
        transferFailed(L("The server sent no update."));
        return;
    }
    deadline_.stop();
    reply_ = nullptr;
    reply->deleteLater();
    releaseConnection();
    stopRateTimer();
    bool closed = ::close(downloadFd_) == 0;
    downloadFd_ = -1;
    if (!closed) {
        transferFailed(L("The download could not be saved."));
        return;
    }
    downloadComplete();
}

void HVUpdater::authenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator) {
    if (reply != reply_ || state_ != Downloading) return;
    if (++authenticationAttempts_ > 5) {
        cancelTransfer();
        ui().showAlert({L("Unrecognized credentials"),
                        L("The user name and password you were trying to use were not recognized by the update "
                          "server. Please contact the developer for assistance."),
                        L("OK"), {}, {}},
                       HVUpdaterUI::AlertPlace::OnPanel, nullptr, [this](int) { cancelUpgrade(); });
        return;
    }
    // Qt asks synchronously: the panel's answer is awaited in a local loop
    // by the widgets; a fake answers at once.
    bool answered = false, accepted = false;
    std::string user = authenticator->user().toStdString(), password = authenticator->password().toStdString();
    ui().askCredentials(user, password, false, [&](int code, std::string u, std::string p, bool) {
        answered = true;
        accepted = code == 1;
        user = std::move(u);
        password = std::move(p);
    });
    if (answered && accepted) {
        authenticator->setUser(QString::fromStdString(user));
        authenticator->setPassword(QString::fromStdString(password));
    }
}

void HVUpdater::downloadComplete() {
    std::string key = env_.publicKeyPEM ? *env_.publicKeyPEM : readKey(bundle_.resourcePath("HVUpdatePublicKey.pem"));
    verdict_ = verifier_ ? verifier_->finish(signature_, key) : HVUpdateVerdict::Invalid;
    verifier_.reset();
    if (!hv_update_may_install(verdict_)) {
        if (verdict_ == HVUpdateVerdict::Unsigned) HVUpdateLog("HVUpdater: the update carries no signature");
        failWithAlert(L("Invalid Signature"),
                      L("The update did not have the correct signature. This may mean that the download was "
                        "corrupted. Please retry the update, and if it fails again, notify the developer."));
        return;
    }
    ui().setStatus(L("Expanding update\u2026"));
    setState(Expanding);
    struct stat st {};
    int64_t size = ::stat(downloadFilename_.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    ui().setProgressText(hv::format(L("%@ of %@"), hv_update_format_bytes(0), hv_update_format_bytes(size)));
    ui().setProgress(0);
    startRateUpdates(size);
    if (expansion_.joinable()) expansion_.join();
    std::string archive = downloadFilename_, folder = downloadPath_;
    HVUpdateArchiveKind kind = archiveKind_;
    // The install helper checks the archive's signature again itself, so it
    // stays when only the helper can replace the installed copy.
    bool keepArchive = !(env_.isWritable ? env_.isWritable(bundle_.path()) : hv_update_is_writable(bundle_.path()));
    expanding_ = true;
    expansion_ = std::thread([this, archive, folder, kind, keepArchive] {
        std::string why;
        std::string into = folder.substr(0, folder.size() - 1);
        bool ok = HVUpdateExpander::expand(
            archive, kind, into, [this](uint64_t n) { addDone(n); }, &why);
        if (!ok || !keepArchive) ::unlink(archive.c_str());
        QMetaObject::invokeMethod(
            this, [this, ok, why, folder] { ok ? decompressComplete(folder) : decompressFailed(folder, why); },
            Qt::QueuedConnection);
    });
}

bool HVUpdater::expansionReported(const std::string& folder) {
    if (expansion_.joinable()) expansion_.join();
    expanding_ = false;
    if (state_ == Expanding && folder == downloadPath_) return true;
    // Cancelled or failed meanwhile: the folder goes now that nothing writes there.
    hv_update_remove_tree(folder);
    return false;
}

void HVUpdater::decompressComplete(const std::string& folder) {
    if (!expansionReported(folder)) return;
    ui().requestAttention();
    readyToInstall();
}

void HVUpdater::decompressFailed(const std::string& folder, const std::string& why) {
    if (!expansionReported(folder)) return;
    HVUpdateLog("HVUpdater: expansion failed: " + why);
    stopRateTimer();
    ui().setProgress(100);
    ui().stopProgressAnimation();
    failWithAlert(L("A problem was detected during decompression."),
                  L("The update did not decompress properly; this may mean that the download was corrupted. Please "
                    "retry the update, and if it fails again, notify the developer."));
}

void HVUpdater::readyToInstall() {
    stopRateTimer();
    ui().setProgress(100);
    ui().stopProgressAnimation();
    ui().showPanel();
    ui().setStatus(L("Ready to install"));
    ui().setProgressText(L("Click") + " \"" + L("Install and Relaunch") + "\"" +
                         L(" to install the update and relaunch."));
    ui().setInstallShown(true);
    ui().setButtonsEnabled(true);
    setState(ReadyToInstall);
}

void HVUpdater::resetControls() {
    ui().setInstallShown(false);
    ui().setButtonsEnabled(true);
}

void HVUpdater::cancelUpgrade() {
    cancelTransfer();
    discardDownload();
    receivedData_.clear();
    stopRateTimer();
    resetControls();
    releaseConnection();
    setState(Idle);
}

void HVUpdater::addDone(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(rateLock_);
    doneSinceLastTick_ += bytes;
}

static double monotonicSeconds(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e9; }

void HVUpdater::startRateUpdates(int64_t totalSize) {
    {
        std::lock_guard<std::mutex> lock(rateLock_);
        doneSinceLastTick_ = 0;
    }
    rate_.start(totalSize, env_.seconds ? env_.seconds() : monotonicSeconds(monotonic_));
    rateTimer_.start();
}

void HVUpdater::stopRateTimer() { rateTimer_.stop(); }

void HVUpdater::updateRate() {
    uint64_t n;
    {
        std::lock_guard<std::mutex> lock(rateLock_);
        n = doneSinceLastTick_;
        doneSinceLastTick_ = 0;
    }
    auto tick = rate_.tick(n, env_.seconds ? env_.seconds() : monotonicSeconds(monotonic_));
    if (!tick.shown || !env_.ui) return;
    ui().setProgress(tick.percent);
    if (!tick.progress.empty()) ui().setProgressText(tick.progress);
}
