// The updater's life cycle against a loopback HTTPS server: results, the
// failure paths and their preferences, and when automatic checks run.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTcpServer>

#include "update/HVUpdateLog.h"
#include "update/UpdaterFakes.h"

using namespace updater_test;

namespace {

struct QuietLog {
    std::vector<std::string> lines;
    HVUpdateLogSink previous;
    QuietLog() : previous(hv_update_set_log_sink([this](const std::string& l) { lines.push_back(l); })) {}
    ~QuietLog() { hv_update_set_log_sink(previous); }
};

}  // namespace

TEST(HVUpdaterLifeCycle, CreationReadsRegisteredDefaultsAndRefusesAHostlessAddress) {
    Harness h;
    ASSERT_TRUE(h.server.running()) << "python3 and openssl are needed for the loopback server";
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    EXPECT_EQ(h.updater->state(), HVUpdater::Idle);
    EXPECT_TRUE(h.updater->autoUpdatesEnabled());
    EXPECT_TRUE(h.updater->ignoresPreReleaseSoftware());
    EXPECT_EQ(h.updater->autoUpdateInterval(), 604800.0);
    EXPECT_EQ(h.updater->lastUpdateStatus(), HVUpdater::NeverChecked);
    EXPECT_EQ(h.updater->lastUpdateStatusString(), "Never checked for updates.");
    ASSERT_TRUE(h.updater->currentVersion());
    EXPECT_EQ(h.updater->currentVersion()->description(), "1.0 (1)");
    // No check before the first reachability notice.
    EXPECT_TRUE(h.delegate.calls.empty());
    // Settings are stored at once under their keys.
    h.updater->setAutoUpdateInterval(3600);
    h.updater->setIgnoresPreReleaseSoftware(false);
    QSettings again(QString::fromStdString(h.dir.file("settings.ini")), QSettings::IniFormat);
    EXPECT_EQ(again.value("HVUpdate:autoUpdateInterval").toDouble(), 3600.0);
    EXPECT_EQ(again.value("HVUpdate:ignoresPreRelease").toBool(), false);

    QuietLog quiet;
    EXPECT_FALSE(h.make("https:///feed"));
    EXPECT_FALSE(h.make("not a url"));
}

// One user-started check per row: what the server answers, the status the
// updater records and the alert the user sees.
TEST(HVUpdaterLifeCycle, ChecksRecordTheirResultAndTellTheUser) {
    struct Case {
        const char* name;
        int httpStatus;
        std::string body;  // "" : the feed offering `offered`
        const char* offered;
        bool critical;
        int state;  // where the check settles
        int status;
        const char* statusText;
        const char* alert;
    };
    const Case cases[] = {
        {"newer", 200, "", "2.0", false, HVUpdater::FetchingInfo, 3, "Found a new version: 2.0.",
         "A new version of Probe is available"},
        {"critical", 200, "", "2.0", true, HVUpdater::FetchingInfo, 4, "Critical update available: 2.0.",
         "Critical update available"},
        {"same", 200, "", "1.0 (1)", false, HVUpdater::Idle, 5, "Up to date.", "There are no updates available."},
        {"older", 200, "", "0.9", false, HVUpdater::Idle, 5, "Up to date.", "There are no updates available."},
        {"not xml", 200, "this is not a feed", "", false, HVUpdater::Idle, 1, "Update check failed.",
         "Malformed response from update service"},
        {"404 page", 404, "<html><body>gone</body></html>", "", false, HVUpdater::Idle, 1, "Update check failed.",
         "Malformed response from update service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_TRUE(h.server.running());
        if (c.body.empty())
            h.server.route("/feed", {200, {}, {}, feed(kProbeBundle, c.offered, h.server.url("/a.tar.gz"), "", c.critical)});
        else
            h.server.route("/feed", {c.httpStatus, {}, {}, c.body});
        // The update alert stays up while the user looks at it.
        h.ui->answers["A new version of Probe is available"] = FakeUI::kStaysUp;
        h.ui->answers["Critical update available"] = FakeUI::kStaysUp;
        ASSERT_TRUE(h.make(h.server.url("/feed")));
        h.updater->checkForUpdates();
        ASSERT_TRUE(h.waitForAlert(c.alert)) << ::testing::PrintToString(h.ui->titles());
        EXPECT_EQ(h.updater->state(), c.state);
        EXPECT_EQ(h.updater->lastUpdateStatus(), c.status);
        EXPECT_EQ(h.updater->lastUpdateStatusString(), c.statusText);
        EXPECT_EQ(h.updater->lastUpdateDate(), h.now);
        EXPECT_EQ(h.delegate.calls, (std::vector<std::string>{"will", "did"}));
        EXPECT_EQ(h.ui->alerts.size(), 1u);
        EXPECT_EQ(h.ui->alerts[0].place, HVUpdaterUI::AlertPlace::Modal);
        QSettings stored(QString::fromStdString(h.dir.file("settings.ini")), QSettings::IniFormat);
        EXPECT_EQ(stored.value("HVUpdate:lastUpdateStatus").toInt(), c.status);
        if (c.status == 1) {
            EXPECT_FALSE(stored.contains("HVUpdate:lastUpdateVersion"));
            EXPECT_FALSE(h.updater->lastUpdateVersion());
        } else {
            // The version found is kept, also when it is the running one.
            EXPECT_EQ(stored.value("HVUpdate:lastUpdateVersion").toString().toStdString(),
                      HVVersion::versionFromString(c.offered)->description());
        }
    }
}

TEST(HVUpdaterLifeCycle, UpdateAlertTextsAndAnswers) {
    Harness h;
    ASSERT_TRUE(h.server.running());
    // Any signature text makes an offer that can be downloaded (and checked then).
    h.server.route("/feed", {200, {}, {}, feed(kProbeBundle, "2.0", h.server.url("/a.tar.gz"), "AAAA")});
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    // "Cancel" returns to idle.
    ASSERT_TRUE(h.checkByUser(HVUpdater::Idle));
    ASSERT_EQ(h.ui->alerts.size(), 1u);
    const HVUpdaterAlert& a = h.ui->alerts[0].alert;
    EXPECT_EQ(a.message, "Probe 2.0 is now available; you have 1.0 (1). Would you like to upgrade now?");
    EXPECT_EQ(a.defaultButton, "Upgrade Now");
    EXPECT_EQ(a.alternateButton, "Cancel");
    EXPECT_EQ(a.otherButton, "What's New?");
    // "What's New?" shows the notes; closing them returns to idle.
    h.ui->answers[a.title] = HVUpdaterUI::kOther;
    ASSERT_TRUE(h.checkByUser(HVUpdater::ShowingWhatsNew));
    EXPECT_TRUE(h.ui->whatsNewVisible);
    h.updater->checkForUpdates();  // only brings the notes forward
    EXPECT_EQ(h.updater->state(), HVUpdater::ShowingWhatsNew);
    h.updater->whatsNewWindowClosed();
    EXPECT_EQ(h.updater->state(), HVUpdater::Idle);

    // An offer without a signature cannot install: the alert says so and
    // offers no download, and its notes have no way to start one.
    for (bool critical : {false, true}) {
        SCOPED_TRACE(critical ? "critical" : "plain");
        h.server.route("/feed", {200, {}, {}, feed(kProbeBundle, "2.0", h.server.url("/a.tar.gz"), "", critical)});
        h.ui->alerts.clear();
        h.ui->answers.clear();
        ASSERT_TRUE(h.checkByUser(HVUpdater::Idle));
        ASSERT_EQ(h.ui->alerts.size(), 1u);
        const HVUpdaterAlert& u = h.ui->alerts[0].alert;
        EXPECT_EQ(u.title, critical ? "Critical update available" : "A new version of Probe is available");
        EXPECT_NE(u.message.find("This update is not signed, so it cannot be installed from here; please get it "
                                 "from the developer's website."),
                  std::string::npos)
            << u.message;
        EXPECT_EQ(u.message.find("Would you like to upgrade now?"), std::string::npos) << u.message;
        EXPECT_EQ(u.defaultButton, "OK");
        EXPECT_EQ(u.alternateButton, "");
        EXPECT_EQ(u.otherButton, "What's New?");
        h.ui->answers[u.title] = HVUpdaterUI::kOther;
        ASSERT_TRUE(h.checkByUser(HVUpdater::ShowingWhatsNew));
        EXPECT_FALSE(h.ui->whatsNewUpgradeEnabled);
        h.updater->upgrade();
        EXPECT_EQ(h.updater->state(), HVUpdater::ShowingWhatsNew);
        h.updater->whatsNewWindowClosed();
    }
    for (const auto& path : h.server.requests()) EXPECT_EQ(path, "/feed") << "no archive is ever fetched";
}

// A server that trickles its answer keeps the transfer alive byte by byte;
// the whole transfer has a deadline, after which the check ends as failed,
// the delegate is told and the updater is idle again (the alert only when
// the user asked), ready for the next check.
TEST(HVUpdaterLifeCycle, ATricklingServerEndsTheCheckAtItsDeadline) {
    QuietLog quiet;
    for (bool byUser : {false, true}) {
        SCOPED_TRACE(byUser ? "started by the user" : "automatic");
        Harness h;
        ASSERT_TRUE(h.server.running());
        std::string body = feed(kProbeBundle, "1.0 (1)", h.server.url("/a.tar.gz"), "");
        // Two bytes a second: minutes for the whole feed, never idle for long.
        h.server.route("/feed", {200, {}, {}, body, 0.5});
        h.environment.feedDeadlineMs = 3000;
        ASSERT_TRUE(h.make(h.server.url("/feed")));
        if (byUser)
            h.updater->checkForUpdates();
        else
            h.reachability->notify(kHVReachable);
        ASSERT_EQ(h.updater->state(), HVUpdater::FetchingInfo);
        ASSERT_TRUE(spinUntil([&] { return h.delegate.count("did") == 1; }, 30000)) << "the check never ended";
        EXPECT_EQ(h.updater->state(), HVUpdater::Idle);
        EXPECT_EQ(h.updater->lastUpdateStatus(), HVUpdater::CheckFailed);
        if (byUser) {
            ASSERT_EQ(h.ui->titles(), std::vector<std::string>{"Connection failure"});
            EXPECT_NE(h.ui->alerts[0].alert.message.find("did not answer in time"), std::string::npos)
                << h.ui->alerts[0].alert.message;
        } else {
            EXPECT_TRUE(h.ui->alerts.empty());
        }
        // The next check runs.
        h.server.route("/feed", {200, {}, {}, body});
        h.ui->alerts.clear();
        ASSERT_TRUE(h.checkByUser(HVUpdater::Idle));
        ASSERT_TRUE(h.waitForAlert("There are no updates available."));
        EXPECT_EQ(h.delegate.count("did"), 2);
    }
}

// Redirects over https are followed up to the limit, also in chains and with
// relative targets; a redirect to another scheme, too long a chain and a hop
// that leads nowhere end in "Connection failure", never in a reading of the
// hop's own answer.
TEST(HVUpdaterLifeCycle, FeedRedirects) {
    QuietLog quiet;
    Harness h;
    ASSERT_TRUE(h.server.running());
    using Headers = std::vector<std::pair<std::string, std::string>>;
    auto hop = [&](const std::string& from, const std::string& to) {
        h.server.route(from, {302, Headers{{"Location", to}}, {}, "moved"});
    };
    h.server.route("/feed", {200, {}, {}, feed(kProbeBundle, "1.0 (1)", h.server.url("/a.tar.gz"), "")});
    hop("/one", h.server.url("/feed"));
    hop("/three", h.server.url("/three-b"));
    hop("/three-b", "/three-c");
    hop("/three-c", h.server.url("/feed"));
    for (int i = 0; i < 11; ++i) hop("/long" + std::to_string(i), "/long" + std::to_string(i + 1));
    hop("/long11", "/feed");
    hop("/to-file", "file:///etc/passwd");
    hop("/to-nowhere", "https://127.0.0.1:1/feed");
    const std::pair<const char*, const char*> cases[] = {
        {"/one", "There are no updates available."},
        {"/three", "There are no updates available."},
        {"/long0", "Connection failure"},
        {"/to-file", "Connection failure"},
        {"/to-nowhere", "Connection failure"},
    };
    for (auto [path, alert] : cases) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(h.make(h.server.url(path)));
        h.ui->alerts.clear();
        h.updater->checkForUpdates();
        ASSERT_TRUE(spinUntil([&] { return !h.ui->alerts.empty(); })) << "no answer";
        EXPECT_EQ(h.ui->titles(), std::vector<std::string>{alert});
        EXPECT_EQ(h.updater->state(), HVUpdater::Idle);
    }
}

TEST(HVUpdaterLifeCycle, FailuresEndAsFailedAndClearTheLastVersion) {
    QuietLog quiet;
    Harness h;
    ASSERT_TRUE(h.server.running());
    // A good check first, so that the failure has a version to clear.
    h.server.route("/feed", {200, {}, {}, feed(kProbeBundle, "1.0 (1)", h.server.url("/a.tar.gz"), "")});
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    ASSERT_TRUE(h.checkByUser(HVUpdater::Idle));
    ASSERT_TRUE(h.updater->lastUpdateVersion());

    struct Case {
        const char* name;
        std::string url;
        const char* alert;
    };
    const Case cases[] = {
        {"http feed", "http://127.0.0.1:1/feed", "Unable to communicate with update service"},
        {"nobody listens", "https://127.0.0.1:1/feed", "Connection failure"},
        {"redirect to http", h.server.url("/to-http"), "Connection failure"},
    };
    h.server.route("/to-http", {302, {{"Location", "http://127.0.0.1:1/feed"}}, {}, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.ui->alerts.clear();
        ASSERT_TRUE(h.updater->setUpdateURL(c.url));
        h.reachability->current = kHVReachable;
        h.updater->checkForUpdates();
        ASSERT_TRUE(h.waitForAlert(c.alert)) << ::testing::PrintToString(h.ui->titles());
        EXPECT_EQ(h.updater->state(), HVUpdater::Idle);
        EXPECT_EQ(h.updater->lastUpdateStatus(), HVUpdater::CheckFailed);
        EXPECT_FALSE(h.updater->lastUpdateVersion());
    }
    EXPECT_NE(h.ui->alerts[0].alert.message.find("\"" ), std::string::npos);
    // The redirect's target was never asked for: nothing listens there, and
    // the server saw only its own paths.
    for (const auto& path : h.server.requests()) EXPECT_TRUE(path == "/feed" || path == "/to-http") << path;

    // The next start reads no last version.
    h.make(h.server.url("/feed"));
    EXPECT_FALSE(h.updater->lastUpdateVersion());
    EXPECT_EQ(h.updater->lastUpdateStatus(), HVUpdater::CheckFailed);

    // An automatic check fails silently.
    h.server.route("/feed", {200, {}, {}, "not a feed"});
    h.ui->alerts.clear();
    h.delegate.calls.clear();
    h.now = h.now.addDays(30);
    h.reachability->notify(kHVReachable);
    ASSERT_TRUE(spinUntil([&] { return h.delegate.count("did") == 1; }));
    EXPECT_TRUE(h.ui->alerts.empty());
    EXPECT_EQ(h.updater->lastUpdateStatus(), HVUpdater::CheckFailed);
}

// Whether a reachability notice starts an automatic check.
TEST(HVUpdaterScheduling, AutomaticChecksRunOnlyWhenDue) {
    struct Case {
        const char* name;
        bool enabled;
        int lastCheckDaysAgo;  // -1: never
        uint32_t flags;
        std::optional<bool> delegateAnswer;
        bool checks;
    };
    const Case cases[] = {
        {"never checked", true, -1, kHVReachable, std::nullopt, true},
        {"six days ago", true, 6, kHVReachable, std::nullopt, false},
        {"seven days ago", true, 7, kHVReachable, std::nullopt, true},
        {"switched off", false, -1, kHVReachable, std::nullopt, false},
        {"unreachable", true, -1, 0, std::nullopt, false},
        {"needs a connection", true, -1, kHVReachable | kHVConnectionRequired, std::nullopt, false},
        {"connects automatically", true, -1, kHVReachable | kHVConnectionAutomatic, std::nullopt, false},
        {"needs intervention", true, -1, kHVReachable | kHVInterventionRequired, std::nullopt, false},
        {"delegate refuses", true, -1, kHVReachable, false, false},
        {"delegate agrees", true, -1, kHVReachable, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_TRUE(h.server.running());
        h.server.route("/feed", {200, {}, {}, feed(kProbeBundle, "1.0 (1)", h.server.url("/a.tar.gz"), "")});
        h.settings->setValue("HVUpdate:autoUpdatesEnabled", c.enabled);
        if (c.lastCheckDaysAgo >= 0)
            h.settings->setValue("HVUpdate:lastUpdateDate",
                                 h.now.addDays(-c.lastCheckDaysAgo).toString(Qt::ISODateWithMs));
        h.delegate.shouldCheck = c.delegateAnswer;
        ASSERT_TRUE(h.make(h.server.url("/feed")));
        h.reachability->notify(c.flags);
        if (c.checks) {
            ASSERT_TRUE(spinUntil([&] { return h.delegate.count("did") == 1; }));
            EXPECT_EQ(h.updater->lastUpdateStatus(), HVUpdater::UpToDate);
            EXPECT_TRUE(h.ui->alerts.empty());  // nobody asked
        } else {
            spinUntil([] { return false; }, 100);
            EXPECT_EQ(h.delegate.count("will"), 0);
            EXPECT_TRUE(h.server.requests().empty());
        }
    }
}

TEST(HVUpdaterScheduling, NoticesSettingsAndTheClockDriveTheCheck) {
    Harness h;
    ASSERT_TRUE(h.server.running());
    h.server.route("/feed", {200, {}, {}, feed(kProbeBundle, "1.0 (1)", h.server.url("/a.tar.gz"), "")});
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    h.reachability->notify(kHVReachable);
    ASSERT_TRUE(spinUntil([&] { return h.delegate.count("did") == 1; }));

    // Still reachable, a week later: a notice that changes nothing starts nothing.
    h.now = h.now.addDays(8);
    h.reachability->notify(kHVReachable);
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(h.delegate.count("will"), 1);
    // A settings write runs the test again, and the week has passed.
    h.updater->setAutoUpdatesEnabled(true);
    ASSERT_TRUE(spinUntil([&] { return h.delegate.count("did") == 2; }));
    // Losing and regaining the network after only a day starts nothing.
    h.now = h.now.addDays(1);
    h.reachability->notify(0);
    h.reachability->notify(kHVReachable);
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(h.delegate.count("will"), 2);
    // A shorter interval makes it due.
    h.updater->setAutoUpdateInterval(3600);
    ASSERT_TRUE(spinUntil([&] { return h.delegate.count("did") == 3; }));
    EXPECT_EQ(h.server.requests().size(), 3u);
}

// Without a direct route to the host: an automatic check gives up without a
// word; a user's check asks first.
TEST(HVUpdaterScheduling, ConnectionRequiredAndUnreachableHosts) {
    Harness h;
    ASSERT_TRUE(h.server.running());
    h.server.route("/feed", {200, {}, {}, feed(kProbeBundle, "1.0 (1)", h.server.url("/a.tar.gz"), "")});
    ASSERT_TRUE(h.make(h.server.url("/feed")));

    h.reachability->current = kHVReachable | kHVConnectionRequired;
    h.updater->checkNow();  // as an automatic check would
    EXPECT_EQ(h.delegate.calls, (std::vector<std::string>{"will", "did"}));
    EXPECT_TRUE(h.ui->alerts.empty());

    // The user declines the connection.
    h.delegate.calls.clear();
    h.updater->checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return h.delegate.count("did") == 1; }));
    ASSERT_EQ(h.ui->titles(), std::vector<std::string>{"Start Internet connection?"});
    EXPECT_EQ(h.ui->alerts[0].alert.message, "In order to check for updates, Probe needs to connect to the Internet.");
    EXPECT_EQ(h.ui->alerts[0].alert.alternateButton, "No, don't connect now");
    EXPECT_EQ(h.reachability->connectionsStarted, 0);

    // The user accepts: the connection starts, and once connected the feed is fetched.
    h.ui->answers["Start Internet connection?"] = HVUpdaterUI::kDefault;
    h.updater->checkForUpdates();
    ASSERT_TRUE(h.waitForState(HVUpdater::StartingConnection));
    EXPECT_EQ(h.ui->status, "Connecting to Internet\u2026");
    EXPECT_TRUE(h.ui->panelVisible);
    h.reachability->current = kHVReachable;
    h.reachability->status(HVReachability::ConnectionStatus::Connected);
    ASSERT_TRUE(h.waitForAlert("There are no updates available."));
    EXPECT_EQ(h.updater->lastUpdateStatus(), HVUpdater::UpToDate);

    // A connection that drops gives the failure alert and a failed check.
    h.reachability->current = kHVReachable | kHVConnectionRequired;
    h.updater->checkForUpdates();
    ASSERT_TRUE(h.waitForState(HVUpdater::StartingConnection));
    h.reachability->status(HVReachability::ConnectionStatus::Disconnected);
    ASSERT_TRUE(h.waitForAlert("Unable to start Internet connection"));
    EXPECT_EQ(h.updater->state(), HVUpdater::Idle);
    EXPECT_EQ(h.updater->lastUpdateStatus(), HVUpdater::CheckFailed);
    EXPECT_GE(h.reachability->connectionsReleased, 1);

    // Not reachable at all.
    h.ui->alerts.clear();
    h.delegate.calls.clear();
    h.reachability->current = 0;
    h.updater->checkForUpdates();
    ASSERT_TRUE(h.waitForAlert("Unable to contact update service"));
    ASSERT_TRUE(spinUntil([&] { return h.delegate.count("did") == 1; }));
    EXPECT_EQ(h.delegate.calls.front(), "will");
}

TEST(HVUpdaterLifeCycle, StatusTexts) {
    Harness h;
    ASSERT_TRUE(h.server.running());
    const std::pair<int, const char*> cases[] = {
        {0, "Never checked for updates."}, {1, "Update check failed."}, {2, "No update information available."},
        {3, "Found a new version: 2.1b3."}, {4, "Critical update available: 2.1b3."}, {5, "Up to date."},
        {17, "Unrecognised status 17."},
    };
    for (auto [status, text] : cases) {
        h.settings->setValue("HVUpdate:lastUpdateStatus", status);
        h.settings->setValue("HVUpdate:lastUpdateVersion", "2.1b3");
        ASSERT_TRUE(h.make(h.server.url("/feed")));
        EXPECT_EQ(h.updater->lastUpdateStatusString(), text);
    }
}

// Switching automatic checks off ends a running automatic check as failed;
// a check the user started goes on. The server here accepts and never answers.
TEST(HVUpdaterScheduling, SwitchingOffEndsARunningAutomaticCheck) {
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    std::string url = "https://127.0.0.1:" + std::to_string(silent.serverPort()) + "/feed";
    for (bool byUser : {false, true}) {
        SCOPED_TRACE(byUser ? "started by the user" : "automatic");
        Harness h;
        ASSERT_TRUE(h.make(url));
        if (byUser)
            h.updater->checkForUpdates();
        else
            h.reachability->notify(kHVReachable);
        ASSERT_EQ(h.updater->state(), HVUpdater::FetchingInfo);
        h.updater->setAutoUpdatesEnabled(false);
        EXPECT_EQ(h.updater->state(), byUser ? HVUpdater::FetchingInfo : HVUpdater::Idle);
        EXPECT_EQ(h.updater->lastUpdateStatus(), byUser ? HVUpdater::NeverChecked : HVUpdater::CheckFailed);
        EXPECT_EQ(h.delegate.count("did"), byUser ? 0 : 1);
    }
}
