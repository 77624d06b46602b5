// Installation and relaunch in a temporary prefix: the whole road from the
// check to the relaunched new version, the Trash and a copy kept when none
// takes it, the privileged helper's own checks, and installs killed at
// every step.
#include <gtest/gtest.h>

#include <QSettings>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/HVTask.h"
#include "update/HVUpdateInstallSteps.h"
#include "update/BinaryPlist.h"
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

// A copy of the install helper in a folder of the test's own, with a
// configuration that names `target` as the one copy it may replace.
std::string installHelper(const std::string& folder, const std::string& target) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    std::string helper = folder + "/hvupdate-install";
    fs::copy_file(QV_INSTALL_HELPER, helper, fs::copy_options::overwrite_existing);
    ::chmod(helper.c_str(), 0755);
    fs::remove(folder + "/hvupdate-install.conf");
    writeFile(folder + "/hvupdate-install.conf", "# test\nTarget=" + target + "\n");
    ::chmod((folder + "/hvupdate-install.conf").c_str(), 0644);
    return helper;
}

// The installed copy of Probe 1.0 as a package would leave it: folders
// 0755, the update key among its resources.
std::string installedProbe(const std::string& prefix) {
    fs::create_directories(prefix);
    ::chmod(prefix.c_str(), 0755);
    std::string bundle = makeBundle(prefix, "Probe", kProbeBundle, "1.0", QV_RELAUNCH_PROBE);
    writeFile(bundle + "/Contents/Resources/HVUpdatePublicKey.pem", shippedKey().publicPEM);
    run("chmod -R u=rwX,go=rX " + bundle);
    return bundle;
}

struct HelperRun {
    int status = -1;  // the exit status; above 128 a signal
    std::string error;
};

// Runs a program with a file as its standard input, as pkexec would run
// the helper (here as the test's own user).
HelperRun runWithInput(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                       const std::string& scratch, const std::string& prefix = {}) {
    std::string command = prefix + "'" + program + "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " < '" + (input.empty() ? std::string("/dev/null") : input) + "' 2>'" + scratch +
               "/helper.err' >/dev/null; echo $?";
    auto out = run(command);
    HelperRun r;
    if (out) r.status = std::atoi(out->c_str());
    r.error = slurp(scratch + "/helper.err");
    return r;
}

// A tar.gz of the trees python's tarfile makes from "type|name|mode|text"
// specs (f file, d folder, l link with the text as target), blank-separated.
std::string tarOf(const std::string& path, const std::string& specs, const std::string& scratch) {
    writeFile(scratch + "/tar.py",
              std::string("import io, sys, tarfile\n"
                          "t = tarfile.open(sys.argv[1], 'w:gz')\n"
                          "for spec in sys.argv[2:]:\n"
                          "    typ, name, mode, text = (spec.split('|', 3) + [''])[:4]\n"
                          "    text = text.replace('\\\\n', '\\n')\n"
                          "    if text.startswith('@'): text = open(text[1:]).read()\n"
                          "    i = tarfile.TarInfo(name); i.mode = int(mode, 8)\n"
                          "    if typ == 'd': i.type = tarfile.DIRTYPE; t.addfile(i); continue\n"
                          "    if typ == 'l': i.type = tarfile.SYMTYPE; i.linkname = text; t.addfile(i); continue\n"
                          "    data = text.encode(); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
                          "t.close()\n"));
    std::string args;
    for (std::string rest = specs; !rest.empty();) {
        size_t space = rest.find(' ');
        args += " '" + rest.substr(0, space) + "'";
        rest = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    return run("python3 " + scratch + "/tar.py " + path + args) ? path : std::string();
}

// The Info.plist of a Probe bundle at `version`, or of another program.
std::string infoPlist(const std::string& identifier, const std::string& version) {
    ValueDict info{{"CFBundleIdentifier", identifier}, {"CFBundleName", "Probe"}, {"CFBundleExecutable", "probe"},
                   {"CFBundleShortVersionString", version}, {"CFBundleVersion", "1"}, {"HVCanSelfUpdate", true}};
    return Value(info).toXMLPlist();
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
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


// The privileged helper replaces only the copy its own configuration names,
// from an archive it reads on its standard input and checks itself: the
// signature under the installed copy's key, the bundle's name and
// identifier, a bounded Info.plist; the files it installs are the installed
// copy's owner's, u=rwX,go=rX, whatever modes the archive asked for.
TEST(HVUpdaterInstall, TheHelperInstallsOnlyItsOwnCopyFromASignedArchive) {
    ASSERT_TRUE(haveTool("python3") && haveTool("openssl") && haveTool("tar"));
    QuietLog quiet;
    update_test::TempDir dir;
    std::string prefix = dir.file("opt");
    std::string installed = installedProbe(prefix);
    std::string other = makeBundle(prefix, "Other", "com.example.other", "1.0", "/bin/true");
    writeFile(dir.file("probe.b64"), run("base64 -w0 " QV_RELAUNCH_PROBE).value_or(""));
    std::string helper = installHelper(dir.file("libexec"), installed);
    std::string scratch = dir.path();

    // Probe 2.0 as an archive: every file and folder 0777, the program set-user-ID too.
    writeFile(dir.file("info-2.0"), infoPlist(kProbeBundle, "2.0"));
    run("base64 -d " + dir.file("probe.b64") + " > " + dir.file("probe.bin"));
    auto probeArchive = [&](const std::string& name, const std::string& info, const std::string& extra = {}) {
        std::string specs = "d|Probe.app|777 d|Probe.app/Contents|777 d|Probe.app/Contents/Linux|777 "
                            "d|Probe.app/Contents/Resources|777 f|Probe.app/Contents/Info.plist|777|@" + info +
                            " f|Probe.app/Contents/Resources/notes.txt|666|Version\\n";
        return tarOf(dir.file(name), specs + (extra.empty() ? "" : " " + extra), scratch);
    };
    // The program itself is binary: appended with tar, set-user-ID and world-writable.
    auto withProgram = [&](const std::string& archive) {
        std::string stage = dir.file("program-stage");
        fs::create_directories(stage + "/Probe.app/Contents/Linux");
        fs::copy_file(QV_RELAUNCH_PROBE, stage + "/Probe.app/Contents/Linux/probe",
                      fs::copy_options::overwrite_existing);
        ::chmod((stage + "/Probe.app/Contents/Linux/probe").c_str(), 04777);
        std::string plain = archive.substr(0, archive.size() - 3);
        run("gunzip -f " + archive + " && tar rf " + plain + " -C " + stage +
            " --no-recursion Probe.app/Contents/Linux/probe && gzip -f " + plain);
        return archive;
    };
    std::string good = withProgram(probeArchive("good.tar.gz", dir.file("info-2.0")));
    ASSERT_TRUE(run("tar tvzf " + good + " | grep -q 'rwsrwxrwx.*Probe.app/Contents/Linux/probe'"));
    std::string goodSignature = sign(good, kProbeBundle, "2.0", shippedKey(), scratch);

    // The hostile Info.plists: 60,000 nested arrays (within the size limit),
    // a binary one that expands to 2^40 values, and one over the size limit.
    std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 60000; ++i) deep += "<array>";
    for (int i = 0; i < 60000; ++i) deep += "</array>";
    writeFile(dir.file("info-deep"), deep + "</plist>");
    update_test::BinaryPlistWriter dag;
    uint64_t first = dag.next();
    for (int i = 0; i < 40; ++i) dag.addArray({first + i + 1, first + i + 1});
    dag.addTrue();
    auto dagBytes = dag.finish(first);
    std::string large = infoPlist(kProbeBundle, "2.0");
    large.insert(large.find("</dict>"), "<key>pad</key><string>" + std::string(1u << 20, 'p') + "</string>");
    writeFile(dir.file("info-large"), large);
    writeFile(dir.file("info-other"), infoPlist("com.example.other", "2.0"));

    auto signedArchive = [&](const std::string& archive) {
        return std::make_pair(archive, sign(archive, kProbeBundle, "2.0", shippedKey(), scratch));
    };
    std::string dagArchive = withProgram(probeArchive("dag.tar.gz", dir.file("info-deep")));
    {  // the binary plist goes in through python, as its bytes are not text
        std::string stage = dir.file("dag-stage/Probe.app/Contents");
        fs::create_directories(stage);
        writeFile(stage + "/Info.plist", dagBytes);
        run("gunzip -f " + dagArchive + " && tar --delete -f " + dagArchive.substr(0, dagArchive.size() - 3) +
            " Probe.app/Contents/Info.plist && tar rf " + dagArchive.substr(0, dagArchive.size() - 3) + " -C " +
            dir.file("dag-stage") + " Probe.app/Contents/Info.plist && gzip -f " +
            dagArchive.substr(0, dagArchive.size() - 3));
    }
    std::string tampered = dir.file("tampered.tar.gz");
    {
        auto bytes = readFile(good);
        bytes[bytes.size() / 2] ^= 0x01;
        writeFile(tampered, bytes);
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        const char* message;
    };
    auto offer = [](const std::pair<std::string, std::string>& a) {
        return std::vector<std::string>{".tar.gz", "2.0", a.second};
    };
    auto deepArchive = signedArchive(withProgram(probeArchive("deep.tar.gz", dir.file("info-deep"))));
    auto largeArchive = signedArchive(withProgram(probeArchive("large.tar.gz", dir.file("info-large"))));
    auto otherArchive = signedArchive(withProgram(probeArchive("other.tar.gz", dir.file("info-other"))));
    auto dagSigned = signedArchive(dagArchive);
    auto linkArchive = signedArchive(withProgram(
        probeArchive("link.tar.gz", dir.file("info-2.0"), "l|Probe.app/Contents/Info2.plist|777|/dev/zero")));
    auto climbArchive = signedArchive(withProgram(probeArchive(
        "climb.tar.gz", dir.file("info-2.0"),
        "l|Probe.app/sub|777|. l|Probe.app/up|777|sub/sub/sub/../../../../etc/passwd")));
    auto otherNameArchive = signedArchive(tarOf(dir.file("othername.tar.gz"),
                                                "d|Other.app|755 f|Other.app/x|644|x", scratch));
    const Case cases[] = {
        {"a folder named by the caller", {dir.file("HVUpdater-x/Other.app"), other}, good, "usage"},
        {"a disk image", {".dmg", "2.0", goodSignature}, good, "unrecognised archive kind"},
        {"no signature", {".tar.gz", "2.0", ""}, good, "does not verify"},
        {"another key", {".tar.gz", "2.0", sign(good, kProbeBundle, "2.0", otherKey(), scratch)}, good,
         "does not verify"},
        {"another version", {".tar.gz", "2.1", goodSignature}, good, "does not verify"},
        {"another program's signature", {".tar.gz", "2.0", sign(good, "com.example.other", "2.0", shippedKey(), scratch)},
         good, "does not verify"},
        {"one byte changed", {".tar.gz", "2.0", goodSignature}, tampered, "does not verify"},
        {"an Info.plist 60,000 levels deep", offer(deepArchive), deepArchive.first, "Update doesn't exist"},
        {"an Info.plist of 2^40 values", offer(dagSigned), dagSigned.first, "Update doesn't exist"},
        {"an Info.plist over 1 MiB", offer(largeArchive), largeArchive.first, "Update doesn't exist"},
        {"another program's bundle", offer(otherArchive), otherArchive.first, "for another program"},
        {"no bundle of the installed name", offer(otherNameArchive), otherNameArchive.first, "Update doesn't exist"},
        {"a link to a device", offer(linkArchive), linkArchive.first, "does not expand"},
        {"a link out through a link", offer(climbArchive), climbArchive.first, "does not expand"},
    };
    std::string before = slurp(installed + "/Contents/Info.plist"), otherBefore = slurp(other + "/Contents/Info.plist");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperRun r = runWithInput(helper, c.args, c.input, scratch);
        EXPECT_EQ(r.status, 1) << "refused, and no crash";
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
        EXPECT_EQ(slurp(installed + "/Contents/Info.plist"), before);
        EXPECT_EQ(slurp(other + "/Contents/Info.plist"), otherBefore);
        EXPECT_EQ(namesIn(prefix), (std::vector<std::string>{"Other.app", "Probe.app"})) << "nothing left beside";
    }

    // Its own configuration must be root's (here: the helper's user's) and
    // writable by nobody else, and name a canonical path.
    const std::pair<const char*, std::function<void()>> configurations[] = {
        {"writable by the group", [&] { ::chmod(dir.file("libexec/hvupdate-install.conf").c_str(), 0664); }},
        {"missing", [&] { fs::remove(dir.file("libexec/hvupdate-install.conf")); }},
        {"a link", [&] {
             fs::remove(dir.file("libexec/hvupdate-install.conf"));
             writeFile(dir.file("elsewhere.conf"), "Target=" + other + "\n");
             fs::create_symlink(dir.file("elsewhere.conf"), dir.file("libexec/hvupdate-install.conf"));
         }},
        {"its folder writable by others", [&] { ::chmod(dir.file("libexec").c_str(), 0777); }},
        {"a path through a link", [&] {
             fs::create_directory_symlink(prefix, dir.file("optlink"));
             writeFile(dir.file("libexec/hvupdate-install.conf"), "Target=" + dir.file("optlink/Probe.app") + "\n");
         }},
        {"the copy's folder writable by others", [&] { ::chmod(prefix.c_str(), 0777); }},
    };
    for (const auto& [what, damage] : configurations) {
        SCOPED_TRACE(what);
        helper = installHelper(dir.file("libexec"), installed);
        ::chmod(prefix.c_str(), 0755);
        damage();
        HelperRun r = runWithInput(helper, {".tar.gz", "2.0", goodSignature}, good, scratch);
        EXPECT_EQ(r.status, 1) << r.error;
        EXPECT_EQ(slurp(installed + "/Contents/Info.plist"), before);
        EXPECT_EQ(slurp(other + "/Contents/Info.plist"), otherBefore);
    }
    ::chmod(prefix.c_str(), 0755);
    helper = installHelper(dir.file("libexec"), installed);

    // All good: 2.0 in place, the installed copy's owner on every file,
    // u=rwX,go=rX (the archive made all but the notes executable), no
    // set-user-ID bit; the old copy and the staging gone.
    struct stat owner {};
    ASSERT_EQ(::stat(installed.c_str(), &owner), 0);
    HelperRun ok = runWithInput(helper, {".tar.gz", "2.0", goodSignature}, good, scratch);
    ASSERT_EQ(ok.status, 0) << ok.error;
    EXPECT_EQ(namesIn(prefix), (std::vector<std::string>{"Other.app", "Probe.app"}));
    for (const auto& e : fs::recursive_directory_iterator(installed)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        SCOPED_TRACE(e.path().string());
        EXPECT_EQ(st.st_uid, owner.st_uid);
        EXPECT_EQ(st.st_gid, owner.st_gid);
        mode_t expected = e.path().filename() == "notes.txt" ? 0644 : 0755;
        EXPECT_EQ(st.st_mode & 07777, expected);
    }
    auto started = run(installed + "/Contents/Linux/probe");
    EXPECT_EQ(started.value_or(""), "version 2.0 at " + installed + "\n");
    EXPECT_EQ(slurp(other + "/Contents/Info.plist"), otherBefore);
}

// A copy only the helper can replace: the updater runs it (here a copy of
// the helper, as pkexec would, configured for this copy) before the
// application ends, handing it the signed archive; a refusal (the user
// cancels the password dialog) leaves the update ready, and after the
// install nothing of the download is left.
TEST(HVUpdaterInstall, ACopyTheUserCannotWriteGoesThroughTheHelper) {
    QuietLog quiet;
    Harness h(QV_RELAUNCH_PROBE);
    ASSERT_TRUE(h.server.running());
    writeFile(h.bundlePath + "/Contents/Resources/HVUpdatePublicKey.pem", shippedKey().publicPEM);
    ::chmod(h.prefix.c_str(), 0755);
    run("chmod -R u=rwX,go=rX " + h.bundlePath);
    std::string helper = installHelper(h.dir.file("libexec"), h.bundlePath);
    std::string log = h.dir.file("relaunch.log");
    std::string archive = archiveOf(h, "2.0", true);
    std::string signature = sign(archive, kProbeBundle, "2.0", shippedKey(), h.dir.path());
    h.serveFeed("2.0", archive, signature);
    h.ui->answers["A new version of Probe is available"] = HVUpdaterUI::kDefault;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> inputs;
    int refusals = 1;
    h.environment.isWritable = [](const std::string&) { return false; };
    h.environment.privilegedInstall = [&](const std::vector<std::string>& args, const std::string& input,
                                          std::function<void(int)> done) {
        calls.push_back(args);
        inputs.push_back(input);
        if (refusals-- > 0) {
            done(126);  // pkexec: the dialog was dismissed
            return;
        }
        done(runWithInput(helper, args, input, h.dir.path()).status);
    };
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    ASSERT_TRUE(h.checkByUser(HVUpdater::ReadyToInstall));

    h.updater->installAndRestart();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{".tar.gz", "2.0", signature}));
    EXPECT_EQ(inputs[0], h.updater->downloadPath() + "update.tar.gz");
    EXPECT_EQ(readFile(inputs[0]), readFile(archive)) << "the archive as it was downloaded";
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
    EXPECT_EQ(namesIn(h.prefix), std::vector<std::string>{"Probe.app"});
    EXPECT_TRUE(namesIn(h.downloadRoot).empty());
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

namespace {

// The calls that change what a folder holds; an install is killed at each
// of them in turn.
const char* const kFolderCalls[] = {"mkdir", "mkdirat", "rename", "renameat", "renameat2", "unlink", "unlinkat",
                                    "rmdir"};

// How often a command makes each of those calls, as strace counts them.
std::map<std::string, int> folderCalls(const std::string& command, const std::string& scratch) {
    std::string set;
    for (const char* call : kFolderCalls) set += (set.empty() ? "" : ",") + std::string(call);
    std::string log = scratch + "/calls.log";
    run("strace -qq -o " + log + " -e trace=" + set + " " + command + " >/dev/null 2>&1");
    std::map<std::string, int> counts;
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) {
        size_t open = line.find('(');
        if (open != std::string::npos && line.find("resumed>") == std::string::npos) ++counts[line.substr(0, open)];
    }
    return counts;
}

// What the program at a bundle's path says when started: its version line.
std::string startsAs(const std::string& bundle) {
    return run("'" + bundle + "/Contents/Linux/probe' 2>/dev/null").value_or("(does not start)");
}

}  // namespace

// An install killed at any of its folder steps (strace stops it with
// SIGKILL there, the judge) leaves a program at its path that starts and
// says its version, old or new: on the user's own road, where the new copy
// started with "-updateTo" puts itself in place, and on the helper's road;
// and the helper, run again, installs.
TEST(HVUpdaterInstall, AnInstallKilledAtAnyStepLeavesAProgramThatStarts) {
    if (!haveTool("strace")) GTEST_SKIP() << "strace is needed to stop the install at each step";
    ASSERT_TRUE(haveTool("tar") && haveTool("openssl"));
    QuietLog quiet;
    update_test::TempDir dir;
    std::string previous = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    std::string stage = dir.file("stage");
    fs::create_directories(stage);
    std::string update = makeBundle(stage, "Probe", kProbeBundle, "2.0", QV_RELAUNCH_PROBE);
    writeFile(update + "/Contents/Resources/HVUpdatePublicKey.pem", shippedKey().publicPEM);
    std::string archive = dir.file("Probe-2.0.tar.gz");
    ASSERT_TRUE(run("tar czf " + archive + " -C " + stage + " Probe.app"));
    std::string signature = sign(archive, kProbeBundle, "2.0", shippedKey(), dir.path());

    struct Road {
        const char* name;
        bool helper;
        // Sets up a fresh run in `folder`; answers the command that installs.
        std::function<std::string(const std::string& folder)> prepare;
    };
    const Road roads[] = {
        {"the new copy puts itself in place", false,
         [&](const std::string& folder) {
             std::string installed = installedProbe(folder + "/opt");
             fs::create_directories(folder + "/download");
             std::string fresh = makeBundle(folder + "/download", "Probe", kProbeBundle, "2.0", QV_RELAUNCH_PROBE);
             ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
             return "'" + fresh + "/Contents/Linux/probe' -updateTo '" + installed + "'";
         }},
        {"the helper puts it in place", true,
         [&](const std::string& folder) {
             std::string installed = installedProbe(folder + "/opt");
             std::string helper = installHelper(folder + "/libexec", installed);
             return "'" + helper + "' .tar.gz 2.0 '" + signature + "' < '" + archive + "'";
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        std::string counting = dir.file(road.helper ? "count-helper" : "count-user");
        auto counts = folderCalls(road.prepare(counting), dir.path());
        ASSERT_EQ(startsAs(counting + "/opt/Probe.app"), "version 2.0 at " + counting + "/opt/Probe.app\n")
            << "the install works when nothing stops it";
        EXPECT_EQ(counts["renameat2"], 1) << "one swap puts the new copy in place";
        EXPECT_EQ(counts["rename"] + counts["renameat"], road.helper ? 0 : 2)
            << "the new copy staged beside and the old one trashed, and nothing else";
        int runs = 0;
        std::set<std::string> versions;
        for (const auto& [call, count] : counts) {
            for (int k = 1; k <= count; ++k, ++runs) {
                SCOPED_TRACE(call + " #" + std::to_string(k));
                std::string folder = dir.file("run" + std::to_string(runs));
                std::string command = road.prepare(folder);
                run("strace -qq -o /dev/null -e inject=" + call + ":signal=SIGKILL:when=" + std::to_string(k) + " " +
                    command + " >/dev/null 2>&1");
                std::string installed = folder + "/opt/Probe.app";
                std::string says = startsAs(installed);
                EXPECT_TRUE(says == "version 1.0 at " + installed + "\n" || says == "version 2.0 at " + installed + "\n")
                    << says;
                versions.insert(says.substr(0, 11));
                // The helper cleans up after a killed run and installs.
                if (road.helper) {
                    HelperRun again = runWithInput(folder + "/libexec/hvupdate-install", {".tar.gz", "2.0", signature},
                                                   archive, folder);
                    EXPECT_EQ(again.status, 0) << again.error;
                    EXPECT_EQ(startsAs(installed), "version 2.0 at " + installed + "\n");
                    EXPECT_EQ(namesIn(folder + "/opt"), std::vector<std::string>{"Probe.app"});
                }
                fs::remove_all(folder);
            }
        }
        EXPECT_EQ(versions, (std::set<std::string>{"version 1.0", "version 2.0"})) << "killed before and after the swap";
    }
    if (previous.empty())
        ::unsetenv("XDG_DATA_HOME");
    else
        ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
}

// Where no Trash can take the old copy (here the home Trash is a plain
// file), the new copy is still put in place, the old one stays beside it
// under a dated name, and the program's next start tells the user.
TEST(HVUpdaterInstall, AnOldCopyNoTrashTakesIsKeptBesideAndTheUserTold) {
    QuietLog quiet;
    Harness h(QV_RELAUNCH_PROBE);
    ASSERT_TRUE(h.server.running());
    fs::create_directories(h.dir.file("data"));
    writeFile(h.dir.file("data/Trash"), "not a folder");
    DataHome data(h.dir.file("data"));
    std::string previous = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    ::setenv("XDG_CACHE_HOME", h.dir.file("cache").c_str(), 1);
    fs::create_directories(h.dir.file("download"));
    std::string fresh = makeBundle(h.dir.file("download"), "Probe", kProbeBundle, "2.0", QV_RELAUNCH_PROBE);

    auto r = HVTask::run(fresh + "/Contents/Linux/probe", {"-updateTo", h.bundlePath});
    EXPECT_EQ(r.status, 0) << r.standardError;
    EXPECT_EQ(startsAs(h.bundlePath), "version 2.0 at " + h.bundlePath + "\n");
    auto names = namesIn(h.prefix);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], "Probe.app");
    EXPECT_EQ(names[1].rfind("Probe.old-", 0), 0u) << names[1];
    std::string kept = h.prefix + "/" + names[1];
    EXPECT_EQ(startsAs(kept), "version 1.0 at " + kept + "\n");

    // The next start of the program says where the old copy is, once.
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    ASSERT_TRUE(h.waitForAlert("The previous version was kept"));
    EXPECT_NE(h.ui->alerts[0].alert.message.find("\"" + kept + "\""), std::string::npos) << h.ui->alerts[0].alert.message;
    h.ui->alerts.clear();
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    spinUntil([] { return false; }, 200);
    EXPECT_TRUE(h.ui->alerts.empty());
    if (previous.empty())
        ::unsetenv("XDG_CACHE_HOME");
    else
        ::setenv("XDG_CACHE_HOME", previous.c_str(), 1);
}
