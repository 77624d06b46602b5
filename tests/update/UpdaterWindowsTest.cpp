// The updater's Qt Widgets windows on the offscreen platform: alerts as
// sheets on the updating panel answer with the button's return code, the
// panel refuses to close while the updater says so, and the release notes
// (unsigned text from the feed) load nothing and open only safe links.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <sys/stat.h>

#include "update/HVUpdaterWidgetsUI.h"
#include "update/UpdaterFakes.h"

namespace {

// Stands in for the desktop's opener of the schemes it is registered for.
class LinkRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

}  // namespace

TEST(HVUpdaterWidgetsUI, SheetsOnThePanelAnswerWithTheButtonsCode) {
    HVUpdaterWidgetsUI ui;
    ui.setPanelTitle("Updating Probe");
    ui.setStatus("Downloading update\u2026");
    ui.setProgressText("0.0 byte(s) of 1.0 MB");
    ui.setProgress(25);
    ui.showPanel();
    ASSERT_TRUE(ui.isPanelVisible());
    EXPECT_EQ(ui.panel()->windowTitle(), "Updating Probe");
    EXPECT_EQ(ui.panel()->findChild<QProgressBar*>()->value(), 250);
    QStringList labels;
    for (auto* l : ui.panel()->findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains("0.0 byte(s) of 1.0 MB"));

    const std::pair<const char*, int> buttons[] = {{"Upgrade Now", 1}, {"Cancel", 0}, {"What's New?", -1}};
    for (auto [button, code] : buttons) {
        SCOPED_TRACE(button);
        int answered = 42;
        ui.showAlert({"A new version of Probe is available", "Probe 2.0 is now available", "Upgrade Now", "Cancel",
                      "What's New?"},
                     HVUpdaterUI::AlertPlace::OnPanel, nullptr, [&](int c) { answered = c; });
        QMessageBox* box = ui.panel()->findChild<QMessageBox*>();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->text(), "A new version of Probe is available");
        EXPECT_EQ(box->informativeText(), "Probe 2.0 is now available");
        QPushButton* target = nullptr;
        for (auto* b : box->findChildren<QPushButton*>())
            if (b->text() == button) target = b;
        ASSERT_TRUE(target);
        EXPECT_EQ(answered, 42) << "a sheet answers only when it ends";
        target->click();
        updater_test::spinUntil([&] { return answered != 42; }, 2000);
        EXPECT_EQ(answered, code);
        delete box;
    }
    ui.setInstallShown(true);
    ui.setButtonsEnabled(false);
    for (auto* b : ui.panel()->findChildren<QPushButton*>()) EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    ui.hidePanel();
    EXPECT_FALSE(ui.isPanelVisible());
}

// Closing the panel outside installation cancels and leaves the updater idle.
TEST(HVUpdaterWidgetsUI, ClosingThePanelCancels) {
    updater_test::Harness h;
    ASSERT_TRUE(h.server.running());
    auto widgets = std::make_shared<HVUpdaterWidgetsUI>();
    h.environment.ui = widgets;
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    widgets->showPanel();
    widgets->panel()->close();
    EXPECT_FALSE(widgets->isPanelVisible());
    EXPECT_EQ(h.updater->state(), HVUpdater::Idle);
}

// Links in the notes go to the desktop's opener only for https and mailto;
// file:, smb:, plain http and custom schemes are refused.
TEST(HVUpdaterWidgetsUI, ReleaseNoteLinksOpenOnlyForHttpsAndMail) {
    LinkRecorder recorder;
    const char* schemes[] = {"https", "mailto", "http", "file", "smb", "x-custom"};
    for (const char* scheme : schemes) QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    HVUpdaterWidgetsUI ui;
    ui.showWhatsNew("Release notes for Probe 2.0", "<p><a href=\"https://example.com/notes\">notes</a></p>", "", "");
    ASSERT_TRUE(ui.whatsNewWindow());
    auto* view = ui.whatsNewWindow()->findChild<QTextBrowser*>("whatsNewWebView");
    ASSERT_TRUE(view);
    const char* links[] = {"https://example.com/notes", "mailto:support@example.com", "http://example.com/plain",
                           "file:///etc/passwd", "smb://server/share", "x-custom:run", "/etc/passwd"};
    for (const char* link : links) emit view->anchorClicked(QUrl(link));
    for (const char* scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
    EXPECT_EQ(recorder.opened, (std::vector<std::string>{"https://example.com/notes", "mailto:support@example.com"}));
}

// Notes naming a device, a local picture, a fifo and a style sheet: strace,
// the judge, lists every file the What's New window opens while it lays the
// notes out and paints them, and none of those is among them.
TEST(HVUpdaterWidgetsUI, ReleaseNotesLoadNoResource) {
    if (!update_test::haveTool("strace")) GTEST_SKIP() << "strace is needed as the judge";
    update_test::TempDir dir;
    std::string picture = dir.file("picture.png"), fifo = dir.file("fifo"), sheet = dir.file("style.css");
    update_test::writeFile(picture, std::string("not really a picture"));
    update_test::writeFile(sheet, std::string("p { color: red; }"));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string html, path;
    };
    const Case cases[] = {
        {"a device", "<p>Fixes.</p><img src=\"/dev/zero\">", "/dev/zero"},
        {"a device as a file URL", "<img src=\"file:///dev/zero\">", "/dev/zero"},
        {"a local picture", "<img src=\"" + picture + "\">", picture},
        {"a fifo", "<img src=\"" + fifo + "\">", fifo},
        {"a style sheet", "<link rel=\"stylesheet\" href=\"" + sheet + "\"><p>x</p>", sheet},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string notes = dir.file("notes" + std::to_string(n) + ".html");
        std::string log = dir.file("opens" + std::to_string(n++) + ".log");
        update_test::writeFile(notes, c.html);
        // A broken window would read /dev/zero until memory runs out: the
        // sanitizer's RSS cap and a timeout end it (the leak check cannot
        // run under strace).
        auto out = update_test::run("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:"
                                    "hard_rss_limit_mb=1024\" "
                                    "QT_QPA_PLATFORM=offscreen timeout -s KILL 60 strace -f -qq "
                                    "-e trace=open,openat,openat2 -o " + log + " " QV_NOTES_PROBE " " + notes +
                                    " 2>/dev/null");
        EXPECT_TRUE(out && *out == "shown\n") << (out ? *out : std::string("the probe failed"));
        std::string opens = update_test::run("cat " + log).value_or("");
        EXPECT_NE(opens.find("\"" + notes + "\""), std::string::npos) << "the judge saw the notes file opened";
        EXPECT_EQ(opens.find("\"" + c.path + "\""), std::string::npos) << "opened " << c.path;
    }
}

#include "UpdaterWindowsTest.moc"
