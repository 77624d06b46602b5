// The E-mail and Updates panes over the real controller: the mail-program
// pop-up filled from desktop entries in data folders of the test, with the
// default that the real xdg-mime reads from the test's mimeapps.list; and a
// check for updates from the pane against a loopback HTTPS feed, which shows
// the busy indicator and then the offer as a sheet on the preferences window
// (a check from the menu does not put its alerts there).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "AppTestSupport.h"
#include "base/HVDesktopMailClient.h"
#include "update/TestSupport.h"
#include "update/UpdaterFakes.h"

using apptest::AppHarness;
namespace fs = std::filesystem;

namespace {

// Environment variables set for a scope, then restored.
class Environment {
public:
    // Only the first call for a name records the value found in the process, so setting the same
    // variable twice still restores the original. An empty optional removes the variable instead
    // of setting it to an empty string.
    void set(const char* name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* was = std::getenv(name);
            saved_[name] = was ? std::optional<std::string>(was) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Puts back each recorded variable. One that did not exist before is unset again, since a
    // variable with empty text is not the same as a missing one to programs that read it.
    ~Environment() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Name to the value before the first set(); an empty optional records that the variable was
    // not there.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Makes the parent folders first, because an ofstream does not create them. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before the mode
// changes. The executable flag gives the owner read, write and execute.
void write(const std::string& path, const std::string& text, bool executable = false) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all);
}

// The " %u" is appended to exec here, so callers pass the program alone. The types go in as they
// stand, and each caller ends its list with a semicolon.
std::string mailEntry(const std::string& name, const std::string& exec, const std::string& types) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nIcon=mail-client\nExec=" + exec +
           " %u\nMimeType=" + types + "\n";
}

// Returns null when the window is not exposed or when the content view does not take the outlet's
// name within 5 seconds, so callers assert on the result before looking for controls. The wait
// compares object names, which tells the requested pane from the one shown first.
HVPreferencePanel* openPane(QVMainController& c, const QString& pane, const char* outlet) {
    c.orderFrontPreferencePanel();
    HVPreferencePanel* panel = c.preferencePanel();
    if (!panel || !QTest::qWaitForWindowExposed(panel)) return nullptr;
    panel->toolbarItem(pane)->trigger();
    if (!QTest::qWaitFor([&] { return panel->contentView() && panel->contentView()->objectName() == outlet; }, 5000))
        return nullptr;
    return panel;
}

QStringList items(QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); i++) out << box->itemText(i);
    return out;
}

}  // namespace

TEST(MailPane, TheDesktopsMailProgramsFillThePopUpAndTheChoiceIsWhereMailGoes) {
    if (!fs::exists("/usr/bin/xdg-mime")) GTEST_SKIP() << "xdg-mime is missing (package xdg-utils)";
    testkit::TempDir t("qv-mailpane");
    write(t.file("bin/fakemail-a"), "#!/bin/sh\n", true);
    write(t.file("bin/fakemail-b"), "#!/bin/sh\n", true);
    // The four entries differ in one point each: a bare program name to be found through PATH, a
    // full path with mailto second in its type list, a program that does not exist, and a handler
    // for https but not mailto. The first two alone may reach the pop-up.
    write(t.file("data/applications/aa-mail.desktop"), mailEntry("Mail A", "fakemail-a", "x-scheme-handler/mailto;"));
    write(t.file("data/applications/bb-mail.desktop"),
          mailEntry("Mail B", t.file("bin/fakemail-b"), "text/calendar;x-scheme-handler/mailto;"));
    write(t.file("data/applications/cc-gone.desktop"), mailEntry("Gone Mail", "no-such-mailer", "x-scheme-handler/mailto;"));
    write(t.file("data/applications/dd-web.desktop"), mailEntry("Browser", "fakemail-a", "x-scheme-handler/https;"));
    write(t.file("config/mimeapps.list"), "[Default Applications]\nx-scheme-handler/mailto=bb-mail.desktop\n");
    // Declared outside the scopes that hold the harnesses, so both applications are gone before
    // the variables are restored.
    Environment env;
    env.set("XDG_DATA_DIRS", t.file("data"));
    env.set("XDG_DATA_HOME", t.file("home"));
    env.set("XDG_CONFIG_HOME", t.file("config"));
    env.set("XDG_CONFIG_DIRS", t.file("etc"));
    env.set("PATH", t.file("bin") + ":/usr/bin:/bin");
    // xdg-mime looks at these to detect a desktop and may then hand the question to that desktop's
    // own tool. Without them the answer does not depend on the session that runs the test.
    for (const char* desktop : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
        env.set(desktop, std::nullopt);
    ASSERT_EQ(HVDesktopMailClient::defaultClientID(), "bb-mail.desktop") << "xdg-mime reads the test's mimeapps.list";

    {
        AppHarness h;
        QVMainController& c = h.launch();
        HVPreferencePanel* panel = openPane(c, "Email", "mailPrefPaneView");
        ASSERT_TRUE(panel);
        auto* popUp = panel->findChild<QComboBox*>("mailClientPopUp");
        ASSERT_TRUE(popUp);
        // Installed programs only; the desktop's default chosen.
        EXPECT_EQ(items(popUp), (QStringList{"Mail A", "Mail B"}));
        // Mail B is second in the list, so a pop-up left on its first item would fail here.
        EXPECT_EQ(popUp->currentText(), "Mail B");
        EXPECT_FALSE(popUp->itemIcon(0).isNull());
        // The pane says what happens: the mail program opens the message.
        auto* note = panel->findChild<QLabel*>("mailClientNote");
        ASSERT_TRUE(note);
        EXPECT_TRUE(note->text().contains("opens a new message"));
        EXPECT_FALSE(note->text().contains("sent", Qt::CaseInsensitive)) << "no mail is claimed sent";
        apptest::saveShot(panel, "pane-email");

        // Choosing another stores its name, and mail goes to it.
        popUp->setCurrentIndex(0);
        // QComboBox emits activated for a user's choice and not for setCurrentIndex, so the signal
        // is sent by hand to reach the pane's handler.
        emit popUp->activated(0);
        EXPECT_EQ(h.defaults->stringForKey("mailClientAppName"), "Mail A");
        auto client = std::dynamic_pointer_cast<HVDesktopMailClient>(HVMailClient::defaultClient());
        ASSERT_TRUE(client);
        EXPECT_EQ(client->desktopID(), "aa-mail.desktop");
        // The entry names only "fakemail-a"; the full path shows that the program was looked up in
        // the test's PATH.
        EXPECT_EQ(client->entry().program, t.file("bin/fakemail-a"));
        h.settings->sync();
    }
    {
        // The next start shows the choice; a program chosen that is gone
        // gives the desktop's default again.
        AppHarness h;
        // Stored before launch, so the pane has to take its selection from the defaults. Mail B is
        // still the desktop's default in mimeapps.list, which makes the two sources
        // distinguishable.
        h.defaults->setObject("mailClientAppName", "Mail A");
        QVMainController& c = h.launch();
        HVPreferencePanel* panel = openPane(c, "Email", "mailPrefPaneView");
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->findChild<QComboBox*>("mailClientPopUp")->currentText(), "Mail A");
        // This name does have a desktop entry, but its program is missing, so the stored choice
        // cannot be used.
        h.defaults->setObject("mailClientAppName", "Gone Mail");
        auto fallback = HVMailClient::defaultClient();
        EXPECT_FALSE(std::dynamic_pointer_cast<HVDesktopMailClient>(fallback)) << "xdg-email's own choice";
    }
}

namespace {

// The updater the program makes, over the loopback server's feed, the
// server's certificate trusted and the host reachable.
std::function<std::unique_ptr<HVUpdater>(QSettings*, const std::string&)> updaterFor(
    updater_test::Harness& u, std::shared_ptr<HVUpdaterUI> ui = nullptr) {
    // The updater harness is captured by reference and must outlive the application; the tests
    // declare it before AppHarness for that reason. The fake interface is captured as a shared
    // pointer, and the string argument is ignored in favour of the loopback feed's address.
    return [&u, ui](QSettings* settings, const std::string&) {
        HVUpdaterEnvironment env;
        env.reachability = [](const std::string& host) -> std::unique_ptr<HVReachability> {
            if (host.empty()) return nullptr;
            return std::make_unique<updater_test::FakeReachability>();
        };
        env.additionalCACertificates = u.server.certificates();
        // The public half of the key that serveOffer signs with. The two must stay the same pair
        // for the offer's signature to match.
        env.publicKeyPEM = updater_test::shippedKey().publicPEM;
        env.temporaryRoot = u.downloadRoot;
        env.ui = ui;
        return HVUpdater::create(HVUpdateBundle::open(u.bundlePath), settings, u.server.url("/feed"), env);
    };
}

// A signed offer of version 2.0 (its archive is never fetched here).
void serveOffer(updater_test::Harness& u) {
    // The signature covers this file together with the bundle and version 2.0, and the feed
    // repeats the same bundle and version. Change them in both calls.
    const std::string archive = u.dir.file("Probe-2.0.tar.gz");
    update_test::writeFile(archive, std::string("an archive"));
    const std::string signature =
        updater_test::sign(archive, updater_test::kProbeBundle, "2.0", updater_test::shippedKey(), u.dir.path());
    ASSERT_FALSE(signature.empty()) << "openssl signs the offer";
    u.server.route("/feed", {200, {{"Content-Type", "application/rss+xml"}}, {},
                             updater_test::feed(updater_test::kProbeBundle, "2.0", u.server.url("/Probe-2.0.tar.gz"),
                                                signature)});
}

}  // namespace

TEST(UpdatesPane, ACheckFromThePaneShowsTheBusyIndicatorAndThenTheOfferOnThePreferencesWindow) {
    updater_test::Harness u;
    ASSERT_TRUE(u.server.running()) << "python3 and openssl are needed for the loopback server";
    serveOffer(u);
    AppHarness h;
    QVMainController& c = h.launch([&](QVMainControllerOptions& o) { o.makeUpdater = updaterFor(u); });
    ASSERT_TRUE(c.updater());
    EXPECT_TRUE(c.action("checkForUpdates:")->isEnabled());
    HVPreferencePanel* panel = openPane(c, "Updates", "softwareUpdatePrefPane");
    ASSERT_TRUE(panel);
    auto* button = panel->findChild<QPushButton*>("checkForUpdatesButton");
    auto* busy = panel->findChild<QProgressBar*>("checkingProgressBar");
    auto* last = panel->findChild<QLabel*>("lastCheckDate");
    ASSERT_TRUE(button && busy && last);
    EXPECT_EQ(last->text(), "Never checked");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(busy->isVisible());

    // The click starts the check before it returns. The checks that follow run without a turn of
    // the event loop, so the answer from the server cannot yet have ended the busy state.
    button->click();
    // Busy while the feed is fetched.
    EXPECT_TRUE(busy->isVisible());
    EXPECT_EQ(busy->maximum(), 0) << "an indeterminate bar";
    EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(last->isVisible());
    EXPECT_FALSE(c.action("checkForUpdates:")->isEnabled());
    apptest::saveShot(panel, "pane-updates-checking");

    // Then the offer, as a sheet on the preferences window.
    QMessageBox* offer = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Only descendants of the panel are searched, so a box with another parent would let
            // the wait run out. That is how the offer's place is checked.
            for (auto* box : panel->findChildren<QMessageBox*>())
                if (box->isVisible()) offer = box;
            return offer != nullptr;
        },
        30000));
    EXPECT_EQ(offer->text(), "A new version of Probe is available");
    EXPECT_EQ(offer->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(offer->informativeText().contains("Probe 2.0 is now available"));
    EXPECT_FALSE(busy->isVisible());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(last->isVisible());
    EXPECT_TRUE(last->text().contains("Found a new version: 2.0.")) << last->text().toStdString();
    apptest::saveShot(panel, "pane-updates-offer");
    apptest::saveShot(offer, "pane-updates-offer-sheet");
    QStringList titles;
    QAbstractButton* cancel = nullptr;
    for (QAbstractButton* b : offer->buttons()) {
        titles << b->text();
        if (b->text() == "Cancel") cancel = b;
    }
    EXPECT_EQ(titles, (QStringList{"Upgrade Now", "Cancel", "What's New?"}));
    ASSERT_TRUE(cancel);
    // Cancelling ends the offer, and the updater must come back to Idle before the menu action is
    // enabled again.
    cancel->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.updater()->state() == HVUpdater::Idle; }, 5000));
    EXPECT_TRUE(c.action("checkForUpdates:")->isEnabled());
}

TEST(UpdatesPane, OnlyACheckStartedInTheOpenPreferencesPutsItsAlertsThere) {
    updater_test::Harness u;
    ASSERT_TRUE(u.server.running()) << "python3 and openssl are needed for the loopback server";
    serveOffer(u);
    // Kept by the test as well as the updater, so that the recorded alerts and their places can be
    // read after each check.
    auto ui = std::make_shared<updater_test::FakeUI>();
    AppHarness h;
    QVMainController& c = h.launch([&](QVMainControllerOptions& o) { o.makeUpdater = updaterFor(u, ui); });
    HVPreferencePanel* panel = openPane(c, "Updates", "softwareUpdatePrefPane");
    ASSERT_TRUE(panel);
    const struct {
        const char* what;
        std::function<void()> check;
        HVUpdaterUI::AlertPlace place;
    } cases[] = {
        {"the pane's button", [&] { panel->findChild<QPushButton*>("checkForUpdatesButton")->click(); },
         HVUpdaterUI::AlertPlace::OnWindow},
        {"the menu, with the preferences open", [&] { c.action("checkForUpdates:")->trigger(); },
         HVUpdaterUI::AlertPlace::Modal},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Without this the second case would find the first one's alert and pass its wait at once.
        ui->alerts.clear();
        k.check();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->alerts.empty(); }, 30000));
        EXPECT_EQ(ui->alerts[0].alert.title, "A new version of Probe is available");
        EXPECT_EQ(ui->alerts[0].place, k.place);
        // The next case triggers the menu action, which is disabled while a check is under way,
        // and triggering a disabled action does nothing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.updater()->state() == HVUpdater::Idle; }, 5000));
    }
    // Automatic checks and their interval are the updater's settings.
    auto* automatic = panel->findChild<QCheckBox*>("autoUpdatesEnabled");
    auto* interval = panel->findChild<QComboBox*>("autoUpdateInterval");
    ASSERT_TRUE(automatic && interval);
    EXPECT_TRUE(automatic->isChecked());
    EXPECT_EQ(interval->currentData().toDouble(), 604800.0);
    // Entry 0 holds 86400, a seventh of the 604800 selected at the start. The interval is chosen
    // before automatic checks are switched off, since that disables the box.
    interval->setCurrentIndex(0);
    emit interval->activated(0);
    automatic->click();
    EXPECT_FALSE(c.updater()->autoUpdatesEnabled());
    EXPECT_EQ(c.updater()->autoUpdateInterval(), 86400.0);
    EXPECT_FALSE(interval->isEnabled());
    h.settings->sync();
    // A second QSettings reads the harness's file after the sync, so the check covers what was
    // stored under the two keys and not just the updater's getters.
    QSettings file(QString::fromStdString(h.settingsPath), QSettings::IniFormat);
    EXPECT_EQ(file.value(kAutoUpdatesEnabled).toBool(), false);
    EXPECT_EQ(file.value(kAutoUpdateInterval).toDouble(), 86400.0);
}

TEST(GeneralPane, TheSoundCanBeChosenWhileOneIsToBePlayedAndNeverFromAStartUpDisc) {
    for (bool startupDisc : {false, true}) {
        SCOPED_TRACE(startupDisc ? "start-up disc" : "installed");
        AppHarness h;
        QVMainController& c = h.launch([&](QVMainControllerOptions& o) { o.startupDiscMode = startupDisc; });
        HVPreferencePanel* panel = openPane(c, "General", "generalPrefPane");
        ASSERT_TRUE(panel);
        auto* play = panel->findChild<QCheckBox*>("playSoundWhenDone");
        auto* choose = panel->findChild<QPushButton*>("chooseSoundFileButton");
        auto* file = panel->findChild<QLineEdit*>("soundToPlayWhenDone");
        ASSERT_TRUE(play && choose && file);
        EXPECT_TRUE(play->isChecked());
        // On a start-up disc the check box still reads as checked, yet the file controls are
        // disabled: they need both the preference and an installed program.
        EXPECT_EQ(choose->isEnabled(), !startupDisc);
        EXPECT_EQ(file->isEnabled(), !startupDisc);
        EXPECT_EQ(c.soundToPlayWhenDoneEnabled(), !startupDisc);
        // The change is made in the defaults, not by clicking, and the controls must follow at
        // once because no events are processed before the next check.
        h.defaults->setBool("playSoundWhenDone", false);
        EXPECT_FALSE(choose->isEnabled());
        EXPECT_FALSE(file->isEnabled());
        EXPECT_FALSE(c.soundToPlayWhenDoneEnabled());
        h.defaults->setBool("playSoundWhenDone", true);
        // Switching the preference back on must not enable the controls on a start-up disc.
        EXPECT_EQ(choose->isEnabled(), !startupDisc);
        if (!startupDisc) {
            apptest::saveShot(panel, "pane-general");
            panel->toolbarItem("Safety")->trigger();
            ASSERT_TRUE(QTest::qWaitFor([&] { return panel->contentView()->objectName() == "safetyPrefPane"; }, 5000));
            apptest::saveShot(panel, "pane-safety");
        }
    }
}
