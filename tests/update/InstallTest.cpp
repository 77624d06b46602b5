// Installation and relaunch in a temporary prefix: the whole road from the
// check to the relaunched new version, the Trash, and the privileged
// helper's checks of its arguments.
#include <gtest/gtest.h>

#include <QSettings>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/HVTask.h"
#include "update/HVUpdateInstallSteps.h"
#include "update/HVUpdateLog.h"
#include "update/UpdaterFakes.h"

using namespace updater_test;
using update_test::haveTool;
using update_test::readFile;
using update_test::run;
using update_test::writeFile;
namespace fs = std::filesystem;

namespace {

struct QuietLog {
    std::vector<std::string> lines;
    HVUpdateLogSink previous;
    QuietLog() : previous(hv_update_set_log_sink([this](const std::string& l) { lines.push_back(l); })) {}
    ~QuietLog() { hv_update_set_log_sink(previous); }
};

// XDG_DATA_HOME pointed at a folder for the life of a test.
struct DataHome {
    std::string previous;
    bool had;
    explicit DataHome(const std::string& path) : had(std::getenv("XDG_DATA_HOME") != nullptr) {
        if (had) previous = std::getenv("XDG_DATA_HOME");
        ::setenv("XDG_DATA_HOME", path.c_str(), 1);
    }
    ~DataHome() {
        if (had)
            ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
};

std::string slurp(const std::string& path) {
    auto b = readFile(path);
    return std::string(b.begin(), b.end());
}

std::string archiveOf(Harness& h, const std::string& version, bool canSelfUpdate) {
    std::string stage = h.dir.file("stage-" + version);
    fs::create_directories(stage);
    makeBundle(stage, "Probe", kProbeBundle, version, QV_RELAUNCH_PROBE, canSelfUpdate);
    std::string archive = h.dir.file("Probe-" + version + ".tar.gz");
    return run("tar czf " + archive + " -C " + stage + " Probe.app") ? archive : std::string();
}

}  // namespace

// A copy the user can write: the check finds 2.0, the download verifies
// and expands, Install ends the application, the new copy (started with
// "-updateTo") moves the old one to the Trash and itself into place, and
// the relaunched program says it is 2.0. A copy that does not update
// itself is put in place by the ending application the same way.
TEST(HVUpdaterInstall, AWritableCopyIsReplacedAndRelaunched) {
    if (!(haveTool("tar") && haveTool("openssl") && haveTool("python3")))
        GTEST_SKIP() << "a judge is not installed (scripts/packages/update.txt lists them)";
    for (bool canSelfUpdate : {true, false}) {
        SCOPED_TRACE(canSelfUpdate ? "the new copy updates itself" : "the old copy puts it in place");
        Harness h(QV_RELAUNCH_PROBE);
        ASSERT_TRUE(h.server.running());
        DataHome data(h.dir.file("data"));
        std::string log = h.dir.file("relaunch.log");
        ::setenv("QV_RELAUNCH_LOG", log.c_str(), 1);
        std::string archive = archiveOf(h, "2.0", canSelfUpdate);
        ASSERT_FALSE(archive.empty());
        h.serveFeed("2.0", archive, sign(archive, kProbeBundle, "2.0", shippedKey(), h.dir.path()));
        h.ui->answers["A new version of Probe is available"] = HVUpdaterUI::kDefault;
        ASSERT_TRUE(h.make(h.server.url("/feed")));
        ASSERT_TRUE(h.checkByUser(HVUpdater::ReadyToInstall)) << ::testing::PrintToString(h.ui->titles());
        std::string oldProgram = slurp(h.bundlePath + "/Contents/Info.plist");

        h.updater->installAndRestart();
        EXPECT_EQ(h.updater->state(), HVUpdater::Relaunching);
        EXPECT_EQ(h.terminations, 1);
        EXPECT_EQ(h.ui->status, "Installing update\u2026");
        EXPECT_EQ(h.ui->progress, "Please wait");
        EXPECT_FALSE(h.ui->buttonsEnabled);
        EXPECT_FALSE(h.updater->updatingPanelShouldClose());
        // The application ends.
        h.updater->appWillTerminate();
        ASSERT_TRUE(spinUntil([&] { return fs::exists(log) && slurp(log).find('\n') != std::string::npos; }, 30000));
        ::unsetenv("QV_RELAUNCH_LOG");
        EXPECT_EQ(slurp(log), "version 2.0 at " + h.bundlePath + "\n");
        auto installed = HVUpdateBundle::open(h.bundlePath);
        ASSERT_TRUE(installed);
        EXPECT_EQ(installed->string("CFBundleShortVersionString"), "2.0");
        // The old copy is in the Trash with its record.
        std::string trashed = h.dir.file("data/Trash/files/Probe.app");
        EXPECT_EQ(slurp(trashed + "/Contents/Info.plist"), oldProgram);
        std::string info = slurp(h.dir.file("data/Trash/info/Probe.app.trashinfo"));
        EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + h.bundlePath + "\nDeletionDate=", 0), 0u) << info;
        // Nothing is left beside the installed copy.
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(h.prefix)) beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"Probe.app"});
    }
}

// Before anything is handed over: a download without the program, an
// application that does not end at once, and a copy only the helper may
// replace, whose refusal leaves the update ready.
TEST(HVUpdaterInstall, InstallStepsBeforeTheHandOver) {
    QuietLog quiet;
    Harness h(QV_RELAUNCH_PROBE);
    ASSERT_TRUE(h.server.running());
    std::string archive = archiveOf(h, "2.0", true);
    h.serveFeed("2.0", archive, sign(archive, kProbeBundle, "2.0", shippedKey(), h.dir.path()));
    h.ui->answers["A new version of Probe is available"] = HVUpdaterUI::kDefault;
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    ASSERT_TRUE(h.checkByUser(HVUpdater::ReadyToInstall));
    // Asking again only brings the panel forward.
    h.ui->panelVisible = false;
    h.updater->checkForUpdates();
    EXPECT_TRUE(h.ui->panelVisible);
    EXPECT_EQ(h.updater->state(), HVUpdater::ReadyToInstall);

    // The application asks the user first: back to ready, and a later end installs nothing.
    h.terminateEnds = false;
    h.updater->installAndRestart();
    EXPECT_EQ(h.updater->state(), HVUpdater::ReadyToInstall);
    h.updater->appWillTerminate();
    EXPECT_EQ(slurp(h.bundlePath + "/Contents/Info.plist").find("2.0"), std::string::npos);

    // The new copy gone from the folder.
    fs::rename(h.updater->downloadPath() + "Probe.app", h.dir.file("moved.app"));
    h.updater->installAndRestart();
    EXPECT_EQ(h.ui->titles().back(), "Cannot find update");
    EXPECT_EQ(h.ui->alerts.back().alert.message,
              "Probe cannot find an update in the downloaded archive. If you have renamed the component being updated "
              "then please change its name back, otherwise contact the developer.");
    EXPECT_EQ(h.updater->state(), HVUpdater::Idle);
}

// The privileged helper is run as pkexec would run it; it checks its
// arguments itself and replaces the copy only when all hold.
TEST(HVUpdaterInstall, TheHelperChecksItsArguments) {
    update_test::TempDir dir;
    std::string prefix = dir.file("opt"), private_ = dir.file("HVUpdater-20260301120000-abcdef");
    fs::create_directories(prefix);
    fs::create_directories(private_);
    ::chmod(private_.c_str(), 0700);
    std::string installed = makeBundle(prefix, "Probe", kProbeBundle, "1.0", "/bin/true");
    std::string fresh = makeBundle(private_, "Probe", kProbeBundle, "2.0", "/bin/true");
    std::string stranger = makeBundle(dir.file("HVUpdater-x"), "Probe", "com.example.other", "2.0");
    ::chmod(dir.file("HVUpdater-x").c_str(), 0700);
    std::string open = dir.file("HVUpdater-open");
    makeBundle(open, "Probe", kProbeBundle, "2.0");
    ::chmod(open.c_str(), 0755);
    std::string renamed = makeBundle(private_, "Other", kProbeBundle, "2.0");
    fs::create_symlink(prefix, dir.file("link"));

    auto helper = [](std::vector<std::string> args) {
        return HVTask::run(QV_INSTALL_HELPER, args);
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"no arguments", {}, "usage"},
        {"relative path", {"HVUpdater-x/Probe.app", installed}, "canonical"},
        {"path through a link", {fresh, dir.file("link/Probe.app")}, "canonical"},
        {"climbing path", {private_ + "/../HVUpdater-x/Probe.app", installed}, "canonical"},
        {"missing destination", {fresh, prefix + "/Nothing.app"}, "canonical"},
        {"another program", {stranger, installed}, "another program"},
        {"another name", {renamed, installed}, "names another program"},
        {"a folder others may read", {open + "/Probe.app", installed}, "private update folder"},
        {"not an update folder", {installed, installed}, "private update folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = helper(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.standardError.find(c.message), std::string::npos) << r.standardError;
        EXPECT_NE(slurp(installed + "/Contents/Info.plist").find("1.0"), std::string::npos);
    }

    // A ".old" copy left from an earlier attempt stops it.
    fs::create_directories(prefix + "/Probe.old.app");
    auto blocked = helper({fresh, installed});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.standardError.find(".old file already exists"), std::string::npos);
    fs::remove(prefix + "/Probe.old.app");

    // All good: replaced, owned as before, the old copy removed.
    struct stat before {};
    ASSERT_EQ(::stat(installed.c_str(), &before), 0);
    auto ok = helper({fresh, installed});
    EXPECT_EQ(ok.status, 0) << ok.standardError;
    EXPECT_NE(slurp(installed + "/Contents/Info.plist").find("2.0"), std::string::npos);
    EXPECT_FALSE(fs::exists(prefix + "/Probe.old.app"));
    EXPECT_FALSE(fs::exists(fresh));
    struct stat after {};
    ASSERT_EQ(::stat((installed + "/Contents/Info.plist").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(prefix)) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"Probe.app"});
}

// A copy only the helper can replace: the updater runs it (here directly,
// as pkexec would) before the application ends, and a refusal (the user
// cancels the password dialog) leaves the update ready.
TEST(HVUpdaterInstall, ACopyTheUserCannotWriteGoesThroughTheHelper) {
    QuietLog quiet;
    Harness h(QV_RELAUNCH_PROBE);
    ASSERT_TRUE(h.server.running());
    std::string log = h.dir.file("relaunch.log");
    std::string archive = archiveOf(h, "2.0", true);
    h.serveFeed("2.0", archive, sign(archive, kProbeBundle, "2.0", shippedKey(), h.dir.path()));
    h.ui->answers["A new version of Probe is available"] = HVUpdaterUI::kDefault;
    std::vector<std::vector<std::string>> calls;
    int refusals = 1;
    h.environment.isWritable = [](const std::string&) { return false; };
    h.environment.privilegedInstall = [&](const std::vector<std::string>& args, std::function<void(int)> done) {
        calls.push_back(args);
        if (refusals-- > 0) {
            done(126);  // pkexec: the dialog was dismissed
            return;
        }
        std::vector<std::string> helperArgs = args;
        done(HVTask::run(QV_INSTALL_HELPER, helperArgs).status);
    };
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    ASSERT_TRUE(h.checkByUser(HVUpdater::ReadyToInstall));

    h.updater->installAndRestart();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{h.updater->downloadPath() + "Probe.app", h.bundlePath}));
    EXPECT_EQ(h.updater->state(), HVUpdater::ReadyToInstall);
    EXPECT_EQ(h.terminations, 0);
    EXPECT_TRUE(h.ui->buttonsEnabled);

    ::setenv("QV_RELAUNCH_LOG", log.c_str(), 1);
    h.updater->installAndRestart();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(h.terminations, 1);
    EXPECT_NE(slurp(h.bundlePath + "/Contents/Info.plist").find("2.0"), std::string::npos);
    h.updater->appWillTerminate();
    ASSERT_TRUE(spinUntil([&] { return fs::exists(log) && slurp(log).find('\n') != std::string::npos; }, 30000));
    ::unsetenv("QV_RELAUNCH_LOG");
    EXPECT_EQ(slurp(log), "version 2.0 at " + h.bundlePath + "\n");
    EXPECT_FALSE(fs::exists(hv_update_old_path(h.bundlePath)));
    EXPECT_EQ(hv_update_old_path("/opt/Quorvane.app"), "/opt/Quorvane.old.app");
    EXPECT_EQ(hv_update_old_path("/opt/quorvane/"), "/opt/quorvane.old");
}

// The new copy started by hand with "-updateTo": only a copy of the same
// program is replaced; anything else is left alone and the process fails.
TEST(HVUpdaterInstall, SelfUpdateReplacesOnlyACopyOfTheSameProgram) {
    update_test::TempDir dir;
    DataHome data(dir.file("data"));
    fs::create_directories(dir.file("new"));
    std::string fresh = makeBundle(dir.file("new"), "Probe", kProbeBundle, "2.0", QV_RELAUNCH_PROBE);
    std::string other = makeBundle(dir.file("opt"), "Probe", "com.example.other", "1.0", "/bin/true");
    fs::create_directories(dir.file("documents"));
    writeFile(dir.file("documents/letter.txt"), "keep me");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* log;
    };
    const Case cases[] = {
        {"a plain folder", {"-updateTo", dir.file("documents")}, "Destination for update doesn't exist"},
        {"another program", {"-updateTo", other}, "the destination is another program"},
        {"a relative path", {"-updateTo", "Probe.app"}, "Destination for update doesn't exist"},
        {"itself", {"-updateTo", fresh}, "Destination for update doesn't exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = HVTask::run(fresh + "/Contents/Linux/probe", c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.standardError.find(c.log), std::string::npos) << r.standardError;
        EXPECT_TRUE(fs::exists(fresh + "/Contents/Info.plist"));
    }
    EXPECT_EQ(slurp(dir.file("documents/letter.txt")), "keep me");
    EXPECT_TRUE(fs::exists(other + "/Contents/Info.plist"));
    EXPECT_FALSE(fs::exists(dir.file("data/Trash")));
    // Without "-updateTo" the program just runs.
    auto plain = HVTask::run(fresh + "/Contents/Linux/probe", {});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.standardOutput, "version 2.0 at " + fresh + "\n");
}
