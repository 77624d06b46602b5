// Fakes and fixtures of the updater tests: a reachability provider, the
// windows, a delegate, an HTTPS server on 127.0.0.1 (python3 http.server
// with a certificate openssl makes for the test), bundles, keys and signed
// archives.
#pragma once

#include <QDateTime>
#include <QSettings>
#include <QSslCertificate>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "update/HVReachability.h"
#include "update/HVUpdater.h"
#include "update/HVUpdaterUI.h"
#include "update/TestSupport.h"

namespace updater_test {

class FakeReachability : public HVReachability {
public:
    uint32_t current = kHVReachable;
    bool connectionStarts = true;
    int connectionsStarted = 0, connectionsReleased = 0;
    StatusCallback status;
    FlagsCallback callback;

    uint32_t flags() override { return current; }
    void setCallback(FlagsCallback c) override { callback = std::move(c); }
    bool startConnection(StatusCallback s) override {
        ++connectionsStarted;
        status = std::move(s);
        return connectionStarts;
    }
    void releaseConnection() override { ++connectionsReleased; }
    // A change notice.
    void notify(uint32_t f) {
        current = f;
        if (callback) callback(f);
    }
};

struct RecordedAlert {
    HVUpdaterAlert alert;
    HVUpdaterUI::AlertPlace place;
};

class FakeUI : public HVUpdaterUI {
public:
    std::vector<RecordedAlert> alerts;
    // The answer to an alert with this title; alerts not named get 0 (the
    // alternate button, "Cancel"), or 1 when they have a single button;
    // kStaysUp leaves the alert unanswered.
    static constexpr int kStaysUp = 99;
    std::map<std::string, int> answers;
    bool panelVisible = false, whatsNewVisible = false, installShown = false, buttonsEnabled = true;
    bool whatsNewUpgradeEnabled = true;
    std::string title, status, progress;
    double percent = -1;
    int attention = 0;
    std::vector<std::string> progressLines;
    HVUpdater* updater = nullptr;

    void attach(HVUpdater* u) override { updater = u; }
    void showAlert(const HVUpdaterAlert& a, AlertPlace place, QWidget*, std::function<void(int)> done) override;
    void setPanelTitle(const std::string& t) override { title = t; }
    void showPanel() override { panelVisible = true; }
    void hidePanel() override { panelVisible = false; }
    bool isPanelVisible() const override { return panelVisible; }
    void setStatus(const std::string& t) override { status = t; }
    void setProgressText(const std::string& t) override {
        progress = t;
        progressLines.push_back(t);
    }
    void setProgressIndeterminate() override { percent = -1; }
    void setProgress(double p) override { percent = p; }
    void stopProgressAnimation() override {}
    void setInstallShown(bool s) override { installShown = s; }
    void setButtonsEnabled(bool e) override { buttonsEnabled = e; }
    void showWhatsNew(const std::string&, const std::string&, const std::string&, const std::string&) override {
        whatsNewVisible = true;
    }
    void setWhatsNewUpgradeEnabled(bool enabled) override { whatsNewUpgradeEnabled = enabled; }
    void hideWhatsNew() override { whatsNewVisible = false; }
    bool isWhatsNewVisible() const override { return whatsNewVisible; }
    void bringWhatsNewForward() override {}
    void askCredentials(const std::string&, const std::string&, bool,
                        std::function<void(int, std::string, std::string, bool)> done) override {
        done(0, {}, {}, false);
    }
    void requestAttention() override { ++attention; }

    std::vector<std::string> titles() const;
};

class RecordingDelegate : public HVUpdaterDelegate {
public:
    std::vector<std::string> calls;
    std::optional<bool> shouldCheck;
    std::optional<bool> updaterShouldCheckForUpdates(HVUpdater&) override {
        calls.push_back("should");
        return shouldCheck;
    }
    void updaterWillCheckForUpdates(HVUpdater&) override { calls.push_back("will"); }
    void updaterDidCheckForUpdates(HVUpdater&) override { calls.push_back("did"); }
    int count(const std::string& call) const;
};

// An HTTPS server on 127.0.0.1 serving routes: a path answers a status,
// headers and a body (a file or text). Routes may change between requests.
class LoopbackServer {
public:
    struct Route {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string file;  // the body's file, or
        std::string body;  // the body's text
        double trickle = 0;  // seconds between the body's bytes (0: all at once)
    };
    explicit LoopbackServer(const std::string& folder);
    ~LoopbackServer();
    bool running() const { return port_ > 0; }
    std::string url(const std::string& path) const;
    void route(const std::string& path, Route r);
    // The paths requested so far, in order.
    std::vector<std::string> requests() const;
    const QList<QSslCertificate>& certificates() const { return certificates_; }

private:
    void writeRoutes();
    std::string folder_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::map<std::string, Route> routes_;
    QList<QSslCertificate> certificates_;
};

// Pumps the event loop until `done` holds or `ms` pass; answers `done()`.
bool spinUntil(const std::function<bool()>& done, int ms = 20000);

// A bundle folder "<folder>/<name>.app" with an Info.plist; `executable`
// (when given) is copied in as its program.
std::string makeBundle(const std::string& folder, const std::string& name, const std::string& identifier,
                       const std::string& version, const std::string& executable = {}, bool canSelfUpdate = true);

// An RSA key pair made by openssl: key.pem and pub.pem under `folder`.
struct KeyPair {
    std::string privateKey, publicKey, publicPEM;
};
KeyPair makeKeyPair(const std::string& folder, const std::string& name);

// The Base64 signature openssl makes for an archive offered as
// bundle/version; "" when openssl fails.
std::string sign(const std::string& archive, const std::string& bundle, const std::string& version,
                 const KeyPair& key, const std::string& scratch);
// openssl's own verdict on the same message.
bool opensslVerifies(const std::string& archive, const std::string& bundle, const std::string& version,
                     const std::string& signatureBase64, const KeyPair& key, const std::string& scratch);

// An RSS feed with one item for `bundle` at `version`.
std::string feed(const std::string& bundle, const std::string& version, const std::string& url,
                 const std::string& signature, bool critical = false);

}  // namespace updater_test

namespace updater_test {

inline const char* const kProbeBundle = "com.halvorn.probe";

// Keys made once per test binary: the shipped key and a stranger's.
const KeyPair& shippedKey();
const KeyPair& otherKey();

// One updater over a fake network view, fake windows and a fake clock,
// with a loopback server, a preference file and a bundle "Probe.app" at 1.0.
class Harness {
public:
    explicit Harness(const std::string& executable = {});
    ~Harness();

    update_test::TempDir dir;
    LoopbackServer server;
    std::unique_ptr<QSettings> settings;
    std::shared_ptr<FakeUI> ui = std::make_shared<FakeUI>();
    RecordingDelegate delegate;
    FakeReachability* reachability = nullptr;  // owned by the updater
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    std::string prefix, bundlePath;
    std::string downloadRoot;  // where downloads go ("" for the updater's own choice)
    HVUpdaterEnvironment environment;  // what make() starts from
    int terminations = 0;
    bool terminateEnds = true;
    std::unique_ptr<HVUpdater> updater;

    // Makes (or remakes) the updater on the same preferences.
    HVUpdater* make(const std::string& feedURL);
    // Serves a feed at /feed offering `version` with an archive at `archivePath`.
    void serveFeed(const std::string& version, const std::string& archivePath, const std::string& signature,
                   bool critical = false);
    // A user-started check, pumped until the updater settles in `state`.
    bool checkByUser(int state, int ms = 20000);
    bool waitForState(int state, int ms = 20000);
    bool waitForAlert(const std::string& title, int ms = 20000);
};

}  // namespace updater_test
