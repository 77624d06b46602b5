// The application's commands over the real controller: the hand-over file
// to Dunmoor (run by sh with recording programs in place of Dunmoor and
// Quorvane; planted links and files left alone), reverting the queue, the
// system-partitions toggle, the website and about commands, the menu items
// that exist only in one mode, and the status bar's progress while the
// disks are analysed.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTableView>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "AppTestSupport.h"
#include "gui/app/QVDunmoorHandOver.h"
#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/HVGradientTableView.h"
#include "gui/kit/HVStatusBarTextField.h"
#include "shared/operations/PartDestroyOperation.h"

using apptest::AppHarness;
namespace fs = std::filesystem;

namespace {

// Triggers the main controller's commands inside an application harness and checks what they leave
// on disk and in the widgets. The hand-over is first tested without a window: contents() builds a
// two-line shell text and write() puts it in place, with small scripts recording the arguments
// each program receives. The same file is then produced through the menu command. The other tests
// look actions up by name, trigger them and run the event loop until the queue, the partition
// views or the status bar has followed.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened inserts nothing, so the result is an empty string, the same as
    // for an empty file.
    s << in.rdbuf();
    return s.str();
}

// A program that writes its arguments, one a line, to `out`.
std::string recorder(const testkit::TempDir& t, const std::string& name, const std::string& out) {
    const std::string path = t.file(name);
    // The name may hold folders of its own, as in "Quorvane.app/Contents/Linux/Quorvane", and the
    // stream below would not create them.
    fs::create_directories(fs::path(path).parent_path());
    // The redirection covers the whole loop, so a run without arguments still empties the file. A
    // list left by an earlier case cannot pass for the new one.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << testkit::quote(out)
                        << "\n";
    // The launcher starts the script by its path, which needs the execute bit.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::vector<std::string> recorded(const std::string& out) { return testkit::lines(slurp(out)); }

}  // namespace

TEST(DunmoorHandOver, TheLauncherRunsDunmoorThenQuorvaneWithTheLanguagesAsOneArgument) {
    if (!testkit::have_tool("sh")) GTEST_SKIP() << "no sh";
    testkit::TempDir t("qv-handover");
    // Names a shell would split, expand or end a quote at.
    const std::string dunmoorOut = t.file("dunmoor.args"), quorvaneOut = t.file("quorvane.args");
    const std::string dunmoor = recorder(t, "Dunmoor Lite.app/it's $(here)/Dunmoor Lite", dunmoorOut);
    const std::string quorvane = recorder(t, "Quorvane.app/Contents/Linux/Quorvane", quorvaneOut);
    // Appears only if a shell runs the touch hidden in the hostile language, so its absence shows
    // that the text was never executed.
    const std::string pwned = t.file("pwned");
    const std::string array = "<array><string>en</string><string>de</string></array>";
    const struct {
        const char* what;
        std::vector<std::string> languages;
        // What each program should receive, and the languages that should be left out. In the
        // hostile case two of four are refused; "en" and "de" remain and give the same array as
        // the first case.
        std::vector<std::string> arguments, refused;
    } cases[] = {
        {"en and de", {"en", "de"}, {"-AppleLanguages", array}, {}},
        {"no language list", {}, {}, {}},
        {"a hostile language among them", {"en", "x'$(touch " + pwned + ")'", "de</string>", "de"},
         {"-AppleLanguages", array}, {"x'$(touch " + pwned + ")'", "de</string>"}},
        {"tags with regions, scripts and variants",
         {"pt-BR", "zh_Hant", "sr@latin"},
         {"-AppleLanguages", "<array><string>pt-BR</string><string>zh_Hant</string><string>sr@latin</string></array>"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = t.file("run.next");
        std::vector<std::string> refused;
        const std::string text = QVDunmoorHandOver::contents(dunmoor, quorvane, c.languages, &refused);
        EXPECT_EQ(refused, c.refused);
        std::string why;
        ASSERT_TRUE(QVDunmoorHandOver::write(file, text, &why)) << why;
        struct stat st;
        // lstat looks at the entry itself; stat would follow a link and report a regular file
        // behind it.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask takes in the setuid, setgid and sticky bits too, so none of them may be set
        // beside 0755.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(slurp(file), text);
        const auto lines = testkit::lines(text);
        ASSERT_EQ(lines.size(), 2u);
        // Without languages the option is left out altogether; an empty array is not passed.
        const std::string languages = c.arguments.empty() ? "" : " -AppleLanguages " + testkit::quote(c.arguments[1]);
        EXPECT_EQ(lines[0], testkit::quote(dunmoor) + languages);
        EXPECT_EQ(lines[1], testkit::quote(quorvane) + languages);
        // With -n the shell only parses the file, so a quoting mistake shows as a syntax error
        // before anything is run.
        EXPECT_EQ(testkit::run("sh -n " + testkit::quote(file)).status, 0) << text;
        // The launcher runs the lines in turn.
        ASSERT_EQ(testkit::run("sh " + testkit::quote(file)).status, 0) << text;
        // Recorded one a line, the option and the array make exactly two entries. An unquoted
        // array would not arrive whole, since the shell reads < and > as redirections.
        EXPECT_EQ(recorded(dunmoorOut), c.arguments);
        EXPECT_EQ(recorded(quorvaneOut), c.arguments);
        EXPECT_FALSE(fs::exists(pwned));
        // Each case starts with the path empty; what happens when something is already there is
        // the next test's subject.
        fs::remove(file);
    }
}

TEST(DunmoorHandOver, OnlyAnOldHandOverOfThisUserIsReplaced) {
    testkit::TempDir t("qv-handover");
    const std::string victim = t.file("victim"), file = t.file("run.next");
    const struct {
        const char* what;
        // Puts the obstacle at the hand-over path. It runs after the victim file is made, because
        // the hard link needs an existing file.
        std::function<void()> plant;
        bool written;
    } cases[] = {
        {"a link to another file", [&] { fs::create_symlink(victim, file); }, false},
        {"a link to nothing", [&] { fs::create_symlink(t.file("made-through-the-link"), file); }, false},
        {"a folder", [&] { fs::create_directory(file); }, false},
        {"a second name of another file", [&] { fs::create_hard_link(victim, file); }, false},
        {"another user's file",
         [&] {
             std::ofstream(file) << "theirs";
             // Removing the file when chown fails tells the loop that this case cannot be set up,
             // and the loop passes over it.
             if (::chown(file.c_str(), 65534, 65534) != 0) fs::remove(file);
         },
         false},
        {"an old hand-over", [&] { std::ofstream(file) << "'old'\n"; }, true},
        {"nothing", [] {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(victim) << "precious";
        // Sets an exact mode whatever the umask, so that a change of mode made through either kind
        // of link is caught below.
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        c.plant();
        if (std::string(c.what) == "another user's file" && !fs::exists(file)) {
            fs::remove(victim);
            continue;  // only root can give a file away
        }
        std::error_code ec;
        // symlink_status does not follow links, so a link to nothing is still seen as a link. The
        // kind is noted before write() to compare with afterwards.
        const auto kind = fs::symlink_status(file, ec).type();
        const std::string target = kind == fs::file_type::symlink ? fs::read_symlink(file).string() : "";
        std::string why;
        EXPECT_EQ(QVDunmoorHandOver::write(file, "'x'\n'y'\n", &why), c.written) << why;
        // Both the symbolic and the hard link lead to this file, so writing through either would
        // change its text.
        EXPECT_EQ(slurp(victim), "precious");
        EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // Opening a dangling link for writing would create its target, which is how a followed
        // link would show in that case.
        EXPECT_FALSE(fs::exists(t.file("made-through-the-link")));
        if (c.written) {
            EXPECT_EQ(slurp(file), "'x'\n'y'\n");
        } else {
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(fs::symlink_status(file, ec).type(), kind) << "what was there is left";
            // An unchanged kind is not enough for a link: it could have been replaced by another
            // link, so its target is compared too.
            if (kind == fs::file_type::symlink) {
                EXPECT_EQ(fs::read_symlink(file).string(), target);
            }
        }
        // remove_all takes a folder as well as a file, and removes a link without touching what it
        // points to.
        fs::remove_all(file);
        fs::remove(victim);
    }
}

TEST(DunmoorHandOver, TheCommandWritesTheFileAndQuitsOrSaysWhyItCannot) {
    testkit::TempDir t("qv-handover");
    const std::string file = t.file("run.next");
    AppHarness h;
    QVMainController& c = h.launch([&](QVMainControllerOptions& o) {
        // The hand-over command exists only in this mode; without it action() gives null.
        o.startupDiscMode = true;
        o.handOverPath = file;
    });
    ASSERT_TRUE(c.action("runDunmoor:"));
    // Stored after the launch, yet expected in the file below, so the command must take the list
    // later than start-up.
    h.defaults->setObject("AppleLanguages", QStringList{"en", "de"});

    // Something planted at the path: the file is not written, the user is
    // told, and the program stays.
    fs::create_symlink(t.file("elsewhere"), file);
    c.action("runDunmoor:")->trigger();
    ASSERT_TRUE(h.alert());
    EXPECT_EQ(h.alert()->text(), "Unable to hand over to Dunmoor");
    // The harness counts requests to quit, so a refused hand-over can be told from one that ends
    // the program.
    EXPECT_EQ(h.terminations, 0);
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_FALSE(fs::exists(t.file("elsewhere")));
    ASSERT_TRUE(h.press("OK"));

    fs::remove(file);
    // The same action is tried again once the path is free: an earlier refusal must not stick.
    c.action("runDunmoor:")->trigger();
    EXPECT_EQ(h.terminations, 1);
    const std::string array = "<array><string>en</string><string>de</string></array>";
    // The program paths are fixed and one contains a space, so each is quoted as a single word;
    // both lines carry the same language option.
    EXPECT_EQ(slurp(file), "'/Dunmoor Lite.app/Contents/Linux/Dunmoor Lite' -AppleLanguages '" + array +
                               "'\n'/Quorvane.app/Contents/Linux/Quorvane' -AppleLanguages '" + array + "'\n");
}

TEST(ApplicationCommands, EachModeHasItsItemsAndTheCommandsDoWhatTheySay) {
    AppHarness h;
    // Start and length in sectors: the second begins where the first ends, 2048 + 40960 = 43008.
    // The third, type ef00, is the EFI System Partition that the toggle below hides and shows.
    if (!h.writeGPT({{2048, 40960, "", "0700"}, {43008, 40960, "", "8300"}, {86016, 8192, "", "ef00"}}))
        GTEST_SKIP() << "sgdisk is missing (scripts/packages/gpt.txt installs it)";
    const std::string before = h.imageBytes();
    std::vector<QUrl> opened;
    // Records the address in place of opening a browser.
    QVMainController& c = h.launch([&](QVMainControllerOptions& o) { o.openURL = [&](const QUrl& u) { opened.push_back(u); }; });

    // Items of the start-up disc and of the preference are absent here.
    EXPECT_FALSE(c.action("runDunmoor:"));
    EXPECT_FALSE(c.action("fixMountedDevices:"));
    for (const char* name : {"showAboutPanel:", "gotoWebsite:", "checkForUpdates:", "revert:",
                             "toggleDisplaySystemPartitions:"})
        EXPECT_TRUE(c.action(name)) << name;
    // No updater (the harness makes none): nothing to ask.
    EXPECT_FALSE(c.action("checkForUpdates:")->isEnabled());

    // Revert empties the queue and leaves the disk as it was.
    EXPECT_FALSE(c.action("revert:")->isEnabled());
    PartMapValue map = h.partMapController->readPartitionMapForDevice(h.device);
    ASSERT_TRUE(map.isMap());
    // Adding the operation only queues it; the bytes of the image are compared further down to
    // show that nothing was written.
    ASSERT_TRUE(h.partMapController->addOperation(
        PartDestroyOperation::destroyOperationForDevice(h.device, map.map->partitions()[0]->partitionID())));
    // The window learns of the queue through the event loop, so its own list is waited for before
    // the action's state is checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.pendingOperations().size() == 1; }, 5000));
    EXPECT_TRUE(c.action("revert:")->isEnabled());
    c.action("revert:")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.pendingOperations().empty(); }, 5000));
    // Asks the controller as well, since the window's list could be empty while operations were
    // still queued.
    const auto queued = h.partMapController->operations();
    ASSERT_TRUE(queued);
    EXPECT_TRUE(queued->empty());
    EXPECT_FALSE(c.action("revert:")->isEnabled());
    EXPECT_EQ(h.imageBytes(), before);

    // Showing the system partitions is for this run only; the list, the
    // table and the pie follow at once.
    ASSERT_TRUE(h.waitForSelectedDisk());
    // One trigger has to move the check mark, the list, the table and the pie from 2 to 3
    // partitions, with no event loop run in between.
    QAction* system = c.action("toggleDisplaySystemPartitions:");
    EXPECT_FALSE(system->isChecked());
    EXPECT_EQ(c.partitionList().size(), 2u) << "the EFI System Partition is hidden";
    system->trigger();
    EXPECT_TRUE(c.displaysSystemPartitions());
    EXPECT_TRUE(system->isChecked());
    EXPECT_EQ(c.partitionList().size(), 3u);
    EXPECT_EQ(c.pieChart()->sliceCount(), 3);
    EXPECT_EQ(c.partitionTable()->model()->rowCount(), 3);
    EXPECT_FALSE(h.defaults->hasStoredValue("displaySystemPartitions"));
    system->trigger();
    EXPECT_FALSE(c.displaysSystemPartitions());
    EXPECT_EQ(c.partitionList().size(), 2u);
    EXPECT_EQ(c.pieChart()->sliceCount(), 2);

    // The website of the vendor dictionary; the version of the Info.plist.
    c.action("gotoWebsite:")->trigger();
    // Asserted, because the next line reads the first element.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString().toStdString(), QVMainController::vendorInfo().at("websiteURL").string());
    c.action("showAboutPanel:")->trigger();
    ASSERT_TRUE(c.aboutPanel());
    // The panel's position is read below, so it has to be on the screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c.aboutPanel()));
    auto* version = c.aboutPanel()->findChild<QLabel*>("aboutVersion");
    ASSERT_TRUE(version);
    const QVAppInfo& info = c.appInfo();
    EXPECT_EQ(version->text().toStdString(),
              info.string("CFBundleShortVersionString") + " (" + info.string("CFBundleVersion") + ")");
    // QRect::center() rounds to whole pixels, so a difference of up to 2 still counts as centred.
    EXPECT_LE(std::abs(c.aboutPanel()->geometry().center().x() - apptest::kScreenArea.center().x()), 2);
    apptest::saveShot(c.aboutPanel(), "about-panel");
}

TEST(ApplicationCommands, TheStartUpDiscAndThePreferenceChangeTheMenus) {
    {
        AppHarness h;
        // Set before the launch, so the preference is already there when the menus are made.
        h.defaults->setBool("enableMountedDevicesMenuItem", true);
        QVMainController& c = h.launch([](QVMainControllerOptions& o) { o.startupDiscMode = true; });
        EXPECT_TRUE(c.action("runDunmoor:"));
        EXPECT_TRUE(c.action("fixMountedDevices:"));
        // Unlike the commands that are absent in the wrong mode, this one stays in the menu but is
        // disabled on a start-up disc.
        EXPECT_FALSE(c.action("gotoWebsite:")->isEnabled());
        EXPECT_TRUE(h.updaterURLs.empty()) << "no updater from a start-up disc";
    }
}

TEST(ApplicationCommands, TheStatusBarShowsTheAnalysisWhileItRuns) {
    AppHarness h;
    if (!h.writeGPT({{2048, 40960, "", "0700"}})) GTEST_SKIP() << "sgdisk is missing (scripts/packages/gpt.txt)";
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    QWidget* group = c.statusBarProgressView();
    ASSERT_TRUE(group);
    EXPECT_FALSE(group->isVisible());
    auto* text = group->findChild<HVStatusBarTextField*>("statusBarProgressText");
    auto* indicator = group->findChild<QProgressBar*>("statusBarProgressIndicator");
    ASSERT_TRUE(text && indicator);
    ASSERT_TRUE(h.partMapController->partitionMapForDevice(h.device).isMap());
    // An analysis on the controller's job thread that goes on until the
    // test lets it end.
    std::atomic<bool> go{false};
    // Ends the job however the test is left. A failed ASSERT returns at once, and without this the
    // job would loop for ever.
    struct Release {
        std::atomic<bool>& go;
        ~Release() { go = true; }
    } release{go};
    ASSERT_TRUE(h.partMapController->scheduleJob(
        [&go] {
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        h.device));
    ASSERT_TRUE(QTest::qWaitFor([&] { return group->isVisible(); }, 20000));
    EXPECT_EQ(text->text().plainText(), "Analyzing\u2026");
    // A QProgressBar whose minimum and maximum are both 0 shows a busy animation; the maximum of 1
    // checked at the end means it has left that state.
    EXPECT_EQ(indicator->maximum(), 0) << "an indeterminate bar, moving";
    // The scheme cannot be changed while the disk is analysed.
    EXPECT_FALSE(c.diskSchemeEnabled());
    // The controller's flag and the real combo box are both checked, since one could change
    // without the other.
    auto* scheme = c.mainWindow()->findChild<QComboBox*>("diskScheme");
    ASSERT_TRUE(scheme);
    EXPECT_FALSE(scheme->isEnabled());
    // Connected before the job is let go, so a signal sent right after its end is counted.
    QSignalSpy rebuilt(&c, &QVMainController::partitionListChanged);
    go = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !group->isVisible(); }, 20000));
    EXPECT_FALSE(h.partMapController->backgroundJobsRunning());
    EXPECT_EQ(indicator->maximum(), 1);
    // The controller puts a new map of the analysed disk in place of the
    // old; the views end on that one, and the scheme is offered again.
    EXPECT_GE(rebuilt.count(), 1);
    // Fetched after the job has ended, so this is the new map. The wait below compares which map
    // object the window holds, not whether two maps have equal contents.
    PartMapValue now = h.partMapController->partitionMapForDevice(h.device);
    ASSERT_TRUE(now.isMap());
    EXPECT_TRUE(QTest::qWaitFor([&] { return c.currentMap().isMap() && c.currentMap().map == now.map; }, 5000));
    EXPECT_TRUE(c.diskSchemeEnabled());
    EXPECT_TRUE(scheme->isEnabled());
}
