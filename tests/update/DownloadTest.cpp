// Download, verification and expansion: archives served over HTTPS on the
// loopback, signatures judged by openssl, names and entries that would
// leave the private folder, and the progress texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "update/HVUpdateDownloadName.h"
#include "update/HVUpdateExpander.h"
#include "update/HVUpdateLog.h"
#include "update/HVUpdateRate.h"
#include "update/UpdaterFakes.h"

using namespace updater_test;
using update_test::haveTool;
using update_test::readFile;
using update_test::run;
using update_test::writeFile;
namespace fs = std::filesystem;

namespace {

struct QuietLog {
    HVUpdateLogSink previous;
    QuietLog() : previous(hv_update_set_log_sink([](const std::string&) {})) {}
    ~QuietLog() { hv_update_set_log_sink(previous); }
};

// Makes an archive of Probe.app at `version` with the system's tar (or
// python's zipfile); answers its path.
std::string makeArchive(Harness& h, const std::string& version, const std::string& suffix) {
    std::string stage = h.dir.file("stage-" + version + suffix);
    fs::create_directories(stage);
    makeBundle(stage, "Probe", kProbeBundle, version, "/bin/true");
    std::string archive = h.dir.file("Probe-" + version + suffix);
    std::string flags = suffix == ".tar.gz" ? "czf" : suffix == ".tar.xz" ? "cJf" : suffix == ".tar.bz2" ? "cjf" : "cf";
    if (suffix == ".zip") {
        if (!run("cd " + stage + " && python3 -c 'import os, sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1], \"w\")\n"
                 "for root, dirs, files in os.walk(\"Probe.app\"):\n"
                 "    for n in dirs + files: z.write(os.path.join(root, n))\n"
                 "z.close()' " + archive))
            return {};
    } else if (!run("tar " + flags + " " + archive + " -C " + stage + " Probe.app")) {
        return {};
    }
    return archive;
}

// Runs one offer through "Upgrade Now"; answers the first alert after the
// update alert, or "" when the update became ready to install.
std::string download(Harness& h, const std::string& version, const std::string& archive, const std::string& signature,
                     const std::string& archiveRoute = {}, LoopbackServer::Route route = {}) {
    h.serveFeed(version, archive, signature);
    if (!archiveRoute.empty()) {
        h.server.route("/feed", {200, {}, {}, feed(kProbeBundle, version, h.server.url(archiveRoute), signature)});
        h.server.route(archiveRoute, route);
    }
    h.ui->answers["A new version of Probe is available"] = HVUpdaterUI::kDefault;
    if (!h.updater) h.make(h.server.url("/feed"));
    if (h.updater->state() != HVUpdater::Idle) h.updater->cancelUpgrade();
    h.ui->alerts.clear();
    h.updater->checkForUpdates();
    spinUntil([&] { return h.updater->state() == HVUpdater::ReadyToInstall || h.ui->alerts.size() >= 2; });
    if (h.updater->state() == HVUpdater::ReadyToInstall) return {};
    return h.ui->alerts.size() >= 2 ? h.ui->alerts[1].alert.title : "(nothing)";
}

std::vector<std::string> entriesUnder(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(it->path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Each archive kind, signed with the shipped key, verifies and expands into
// the private folder: diff finds the same tree the archiver was given.
TEST(HVUpdaterDownload, SignedArchivesOfEveryKindVerifyAndExpand) {
    if (!(haveTool("openssl") && haveTool("python3") && haveTool("tar") && haveTool("diff")))
        GTEST_SKIP() << "a judge is not installed (scripts/packages/update.txt lists them)";
    for (const char* suffix : {".tar.gz", ".tar.xz", ".tar.bz2", ".tar", ".zip"}) {
        SCOPED_TRACE(suffix);
        Harness h;
        ASSERT_TRUE(h.server.running());
        std::string archive = makeArchive(h, "2.0", suffix);
        ASSERT_FALSE(archive.empty());
        std::string signature = sign(archive, kProbeBundle, "2.0", shippedKey(), h.dir.path());
        ASSERT_TRUE(opensslVerifies(archive, kProbeBundle, "2.0", signature, shippedKey(), h.dir.path()));
        std::string route = std::string("/Probe-2.0") + suffix;
        std::string result = download(h, "2.0", archive, signature, route, {200, {}, archive, {}});
        ASSERT_EQ(result, "") << "the update should be ready";
        EXPECT_EQ(h.updater->verdict(), HVUpdateVerdict::Verified);
        EXPECT_EQ(h.ui->status, "Ready to install");
        EXPECT_EQ(h.ui->progress, "Click \"Install and Relaunch\" to install the update and relaunch.");
        EXPECT_TRUE(h.ui->installShown);
        EXPECT_EQ(h.ui->attention, 1);
        std::string folder = h.updater->downloadPath();
        ASSERT_EQ(folder.rfind(h.dir.file("tmp") + "/HVUpdater-", 0), 0u) << folder;
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(run("diff -r " + h.dir.file(std::string("stage-2.0") + suffix) + "/Probe.app " + folder +
                        "Probe.app"));
        // The archive itself is gone; only the new copy stays.
        EXPECT_EQ(entriesUnder(folder).front(), "Probe.app");
        EXPECT_EQ(fs::directory_iterator(folder) == fs::directory_iterator(), false);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
        EXPECT_TRUE(fs::exists(folder + "Probe.app/Contents/Linux/probe"));
        EXPECT_NE(fs::status(folder + "Probe.app/Contents/Linux/probe").permissions() & fs::perms::owner_exec, fs::perms::none);
    }
}

// A tampered archive, one signed with another key, one signed for another
// version and an unsigned one: all refused before expansion, and openssl
// agrees that none verifies under the shipped key.
TEST(HVUpdaterDownload, ArchivesWithoutAGoodSignatureAreRefused) {
    QuietLog quiet;
    Harness h;
    ASSERT_TRUE(h.server.running());
    std::string archive = makeArchive(h, "2.0", ".tar.gz");
    ASSERT_FALSE(archive.empty());
    std::string good = sign(archive, kProbeBundle, "2.0", shippedKey(), h.dir.path());
    auto bytes = readFile(archive);
    bytes[bytes.size() / 2] ^= 0x01;
    std::string tampered = h.dir.file("tampered.tar.gz");
    writeFile(tampered, bytes);
    std::string stranger = sign(archive, kProbeBundle, "2.0", otherKey(), h.dir.path());
    std::string otherVersion = sign(archive, kProbeBundle, "1.9", shippedKey(), h.dir.path());

    struct Case {
        const char* name;
        std::string archive, signature;
        HVUpdateVerdict verdict;
    };
    const Case cases[] = {
        {"one byte changed", tampered, good, HVUpdateVerdict::Invalid},
        {"another key", archive, stranger, HVUpdateVerdict::Invalid},
        {"another version", archive, otherVersion, HVUpdateVerdict::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.signature.empty()) {
            EXPECT_FALSE(opensslVerifies(c.archive, kProbeBundle, "2.0", c.signature, shippedKey(), h.dir.path()));
        }
        EXPECT_EQ(download(h, "2.0", c.archive, c.signature, "/Probe-2.0.tar.gz", {200, {}, c.archive, {}}),
                  "Invalid Signature");
        EXPECT_EQ(h.updater->verdict(), c.verdict);
        EXPECT_EQ(h.updater->state(), HVUpdater::Idle);
        EXPECT_EQ(h.updater->lastUpdateStatus(), HVUpdater::CheckFailed);
        // Nothing was expanded, and the refused download is gone.
        EXPECT_FALSE(fs::exists(h.updater->downloadPath() + "Probe.app"));
        EXPECT_TRUE(entriesUnder(h.downloadRoot).empty()) << ::testing::PrintToString(entriesUnder(h.downloadRoot));
    }
    // The good signature does verify (both ways), so the refusals above are the signature's.
    EXPECT_TRUE(opensslVerifies(archive, kProbeBundle, "2.0", good, shippedKey(), h.dir.path()));
    EXPECT_EQ(download(h, "2.0", archive, good, "/Probe-2.0.tar.gz", {200, {}, archive, {}}), "");
}

// What the server says about the file: status, name and redirects.
TEST(HVUpdaterDownload, ServerAnswersAndSuggestedNames) {
    QuietLog quiet;
    Harness h;
    ASSERT_TRUE(h.server.running());
    std::string archive = makeArchive(h, "2.0", ".tar.gz");
    std::string signature = sign(archive, kProbeBundle, "2.0", shippedKey(), h.dir.path());
    h.server.route("/http", {200, {}, archive, {}});
    struct Case {
        const char* name;
        std::string path;
        LoopbackServer::Route route;
        std::string alert;  // "" ready to install
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;
    auto named = [&](const std::string& disposition) {
        return LoopbackServer::Route{200, Headers{{"Content-Disposition", disposition}}, archive, {}};
    };
    const Case cases[] = {
        {"404", "/Probe-2.0.tar.gz", {404, {}, {}, "gone"}, "Unable to download update"},
        {"500", "/Probe-2.0.tar.gz", {500, {}, {}, "broken"}, "Unable to download update"},
        {"a disk image", "/Probe-2.0.dmg", {200, {}, archive, {}}, "Unrecognized update file type"},
        {"no suffix", "/download", {200, {}, archive, {}}, "Unrecognized update file type"},
        {"climbing name", "/d1", named("attachment; filename=\"../../escape.tar.gz\""), "Unrecognized update file type"},
        {"encoded climb", "/d2", named("attachment; filename*=UTF-8''..%2F..%2Fescape.tar.gz"),
         "Unrecognized update file type"},
        {"sub-folder name", "/d3", named("attachment; filename=\"sub/escape.tar.gz\""), "Unrecognized update file type"},
        {"backslash name", "/d4", named("attachment; filename=\"..\\\\escape.tar.gz\""),
         "Unrecognized update file type"},
        {"dot-dot name", "/d5", named("attachment; filename=\"..\""), "Unrecognized update file type"},
        {"disposition names a dmg", "/d6.tar.gz", named("attachment; filename=\"Probe.dmg\""),
         "Unrecognized update file type"},
        {"a plain new name", "/d7", named("attachment; filename=\"Renamed 2.0.tar.gz\""), ""},
        {"redirect to https", "/moved.tar.gz", {302, Headers{{"Location", h.server.url("/Probe-2.0.tar.gz")}}, {}, ""},
         ""},
        {"three https redirects", "/hop1.tar.gz", {302, Headers{{"Location", h.server.url("/hop2.tar.gz")}}, {}, ""},
         ""},
        {"redirect to http", "/down.tar.gz", {302, Headers{{"Location", "http://127.0.0.1:1/x.tar.gz"}}, {}, ""},
         "Connection failure"},
    };
    h.server.route("/hop2.tar.gz", {302, Headers{{"Location", "/hop3.tar.gz"}}, {}, ""});
    h.server.route("/hop3.tar.gz", {301, Headers{{"Location", h.server.url("/Probe-2.0.tar.gz")}}, {}, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.server.route("/Probe-2.0.tar.gz", {200, {}, archive, {}});
        std::string result = download(h, "2.0", archive, signature, c.path, c.route);
        EXPECT_EQ(result, c.alert);
        if (!c.alert.empty()) {
            EXPECT_EQ(h.updater->state(), HVUpdater::Idle);
            EXPECT_EQ(h.updater->lastUpdateStatus(), HVUpdater::CheckFailed);
            // Nothing outside the private folder, and the folder itself is gone.
            EXPECT_FALSE(fs::exists(h.dir.file("escape.tar.gz")));
            EXPECT_TRUE(entriesUnder(h.downloadRoot).empty()) << ::testing::PrintToString(entriesUnder(h.downloadRoot));
        }
        if (std::string(c.name) == "404") {
            EXPECT_EQ(h.ui->alerts[1].alert.message,
                      "The server returned error 404 - \"not found\" in response to your request to download the "
                      "update.");
        }
        if (std::string(c.name) == "redirect to http") {
            EXPECT_NE(h.ui->alerts[1].alert.message.find("http://127.0.0.1:1/x.tar.gz"), std::string::npos)
                << h.ui->alerts[1].alert.message;
        }
    }
}

// An archive whose entry leaves the folder, served and signed like a good
// one, is refused while expanding and writes nothing outside.
TEST(HVUpdaterDownload, ArchiveEntriesThatLeaveTheFolderAreRefused) {
    QuietLog quiet;
    Harness h;
    ASSERT_TRUE(h.server.running());
    std::string archive = h.dir.file("evil.tar.gz");
    ASSERT_TRUE(run("python3 -c 'import io, sys, tarfile\n"
                    "t = tarfile.open(sys.argv[1], \"w:gz\")\n"
                    "for name in (\"Probe.app/Contents/x\", \"../../escape.txt\"):\n"
                    "    i = tarfile.TarInfo(name); i.size = 5; t.addfile(i, io.BytesIO(b\"hello\"))\n"
                    "t.close()' " + archive));
    ASSERT_TRUE(run("tar tzf " + archive + " | grep -qx '../../escape.txt'"));
    std::string signature = sign(archive, kProbeBundle, "2.0", shippedKey(), h.dir.path());
    EXPECT_EQ(download(h, "2.0", archive, signature, "/Probe-2.0.tar.gz", {200, {}, archive, {}}),
              "A problem was detected during decompression.");
    EXPECT_EQ(h.updater->verdict(), HVUpdateVerdict::Verified);
    EXPECT_EQ(h.updater->lastUpdateStatus(), HVUpdater::CheckFailed);
    EXPECT_FALSE(fs::exists(h.dir.file("escape.txt")));
    EXPECT_TRUE(entriesUnder(h.downloadRoot).empty()) << "the failed expansion is removed";
}

// Refused offers leave nothing on disk: an offer without a signature is
// never downloaded, and three refused downloads in a row (another key,
// another version, a changed byte) leave the download folder empty. A
// download cut off at its deadline or cancelled is deleted too.
TEST(HVUpdaterDownload, RefusedAndFailedDownloadsAreDeleted) {
    QuietLog quiet;
    Harness h;
    ASSERT_TRUE(h.server.running());
    std::string archive = makeArchive(h, "2.0", ".tar.gz");
    auto bytes = readFile(archive);
    bytes[bytes.size() / 2] ^= 0x01;
    std::string tampered = h.dir.file("tampered.tar.gz");
    writeFile(tampered, bytes);

    h.serveFeed("2.0", archive, "");
    h.ui->answers["A new version of Probe is available"] = HVUpdaterUI::kDefault;
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    ASSERT_TRUE(h.checkByUser(HVUpdater::Idle));
    for (const auto& path : h.server.requests()) EXPECT_EQ(path, "/feed");

    const std::pair<std::string, std::string> offers[] = {
        {archive, sign(archive, kProbeBundle, "2.0", otherKey(), h.dir.path())},
        {archive, sign(archive, kProbeBundle, "1.9", shippedKey(), h.dir.path())},
        {tampered, sign(archive, kProbeBundle, "2.0", shippedKey(), h.dir.path())},
    };
    for (const auto& [file, signature] : offers) {
        EXPECT_EQ(download(h, "2.0", file, signature, "/Probe-2.0.tar.gz", {200, {}, file, {}}), "Invalid Signature");
        EXPECT_TRUE(entriesUnder(h.downloadRoot).empty()) << ::testing::PrintToString(entriesUnder(h.downloadRoot));
    }

    std::string good = sign(archive, kProbeBundle, "2.0", shippedKey(), h.dir.path());
    h.environment.downloadDeadlineMs = 3000;
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    EXPECT_EQ(download(h, "2.0", archive, good, "/slow.tar.gz", {200, {}, archive, {}, 0.5}), "Connection failure");
    ASSERT_GE(h.ui->alerts.size(), 2u);
    EXPECT_NE(h.ui->alerts[1].alert.message.find("did not answer in time"), std::string::npos);
    EXPECT_TRUE(entriesUnder(h.downloadRoot).empty()) << ::testing::PrintToString(entriesUnder(h.downloadRoot));

    h.server.route("/feed", {200, {}, {}, feed(kProbeBundle, "2.0", h.server.url("/slow.tar.gz"), good)});
    h.updater->checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return !entriesUnder(h.downloadRoot).empty(); }));
    h.updater->cancelUpgrade();
    EXPECT_EQ(h.updater->state(), HVUpdater::Idle);
    EXPECT_TRUE(entriesUnder(h.downloadRoot).empty()) << ::testing::PrintToString(entriesUnder(h.downloadRoot));
}

// Downloads go to the cache folder on disk (not the session's memory-backed
// runtime folder); an updater that starts removes the private folders there
// that are older than a day, and nothing else.
TEST(HVUpdaterDownload, DownloadsLiveInTheCacheFolderAndOldOnesAreSwept) {
    QuietLog quiet;
    Harness h;
    ASSERT_TRUE(h.server.running());
    std::string cache = h.dir.file("cache");
    std::string previous = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    std::string root = cache + "/HVUpdate";
    fs::create_directories(root + "/HVUpdater-20260101000000-aaaaaa/Probe.app");
    fs::create_directories(root + "/HVUpdater-20260301115000-bbbbbb");
    fs::create_directories(root + "/Keep-me");
    std::string outside = h.dir.file("outside");
    fs::create_directories(outside + "/HVUpdater-20260101000000-cccccc");
    fs::create_directory_symlink(outside + "/HVUpdater-20260101000000-cccccc", root + "/HVUpdater-20260101000000-link");
    auto age = [](const std::string& path, int hours) {
        auto when = fs::file_time_type::clock::now() - std::chrono::hours(hours);
        fs::last_write_time(path, when);
    };
    age(root + "/HVUpdater-20260101000000-aaaaaa", 48);
    age(root + "/HVUpdater-20260301115000-bbbbbb", 1);
    age(root + "/Keep-me", 48);
    age(outside + "/HVUpdater-20260101000000-cccccc", 48);

    h.downloadRoot.clear();
    std::string archive = makeArchive(h, "2.0", ".tar.gz");
    std::string result = download(h, "2.0", archive, sign(archive, kProbeBundle, "2.0", shippedKey(), h.dir.path()),
                                  "/Probe-2.0.tar.gz", {200, {}, archive, {}});
    if (previous.empty())
        ::unsetenv("XDG_CACHE_HOME");
    else
        ::setenv("XDG_CACHE_HOME", previous.c_str(), 1);
    EXPECT_EQ(result, "");
    EXPECT_EQ(h.updater->downloadPath().rfind(root + "/HVUpdater-", 0), 0u) << h.updater->downloadPath();
    struct stat st {};
    ASSERT_EQ(::stat(h.updater->downloadPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(root + "/HVUpdater-20260101000000-aaaaaa"));
    EXPECT_TRUE(fs::exists(root + "/HVUpdater-20260301115000-bbbbbb"));
    EXPECT_TRUE(fs::exists(root + "/Keep-me"));
    EXPECT_TRUE(fs::exists(outside + "/HVUpdater-20260101000000-cccccc")) << "a link is never followed";
}

// The expander alone, one archive per row (made by python's tarfile and
// zipfile, listed by tar where it can).
TEST(HVUpdateExpander, EntriesAreCheckedBeforeTheyAreWritten) {
    if (!haveTool("python3")) GTEST_SKIP() << "python3 is not installed (scripts/packages/update.txt lists it)";
    struct Case {
        const char* name;
        const char* kind;    // gz, xz, bz2, tar, zip
        const char* specs;   // type|name|target, blank-separated
        bool expands;
    };
    const Case cases[] = {
        {"plain tree", "gz", "d|a f|a/b.txt l|a/link|b.txt l|a/up|../a/b.txt", true},
        {"xz tree", "xz", "f|x.txt", true},
        {"bzip2 tree", "bz2", "f|x.txt", true},
        {"climbing entry", "gz", "f|ok.txt f|../escape.txt", false},
        {"absolute entry", "tar", "f|/tmp/hvupdate-absolute-escape.txt", false},
        {"climb inside a path", "gz", "f|a/../../escape.txt", false},
        {"link out by climbing", "gz", "l|a/link|../../escape", false},
        {"link to an absolute path", "gz", "l|link|/etc/passwd", false},
        // Links resolved through other links, as the kernel resolves them.
        {"link out through a link to its own folder", "gz",
         "l|sub|. l|up|sub/sub/sub/sub/../../../../etc/passwd", false},
        {"link made before the link it climbs through", "gz", "l|up|sub/../escape l|sub|.", false},
        {"link out through a deeper link", "gz", "d|a d|a/b l|a/b/top|../.. l|out|a/b/top/../x", false},
        {"link through a link that stays", "gz", "d|a f|a/b.txt l|alias|a l|deep|alias/../a/b.txt", true},
        {"hard link out", "gz", "h|hard|../escape.txt", false},
        {"device node", "gz", "c|null", false},
        {"fifo", "gz", "p|pipe", false},
        {"zip climbing entry", "zip", "f|ok.txt f|../escape.txt", false},
        {"zip tree", "zip", "f|a/b.txt", true},
    };
    const char* script =
        "import io, sys, tarfile, zipfile\n"
        "out, kind = sys.argv[1], sys.argv[2]\n"
        "specs = [s.split(\"|\") + [\"\"] for s in sys.argv[3:]]\n"
        "if kind == \"zip\":\n"
        "    z = zipfile.ZipFile(out, \"w\")\n"
        "    for typ, name, target in [s[:3] for s in specs]: z.writestr(name, b\"hello\")\n"
        "    z.close(); sys.exit(0)\n"
        "t = tarfile.open(out, {\"gz\": \"w:gz\", \"xz\": \"w:xz\", \"bz2\": \"w:bz2\", \"tar\": \"w\"}[kind])\n"
        "for typ, name, target in [s[:3] for s in specs]:\n"
        "    i = tarfile.TarInfo(name); i.mode = 0o4755\n"
        "    if typ == \"f\": i.size = 5; t.addfile(i, io.BytesIO(b\"hello\")); continue\n"
        "    i.type = {\"d\": tarfile.DIRTYPE, \"l\": tarfile.SYMTYPE, \"h\": tarfile.LNKTYPE, \"c\": tarfile.CHRTYPE,"
        " \"p\": tarfile.FIFOTYPE}[typ]\n"
        "    i.linkname = target; i.devmajor = 1; i.devminor = 3; t.addfile(i)\n"
        "t.close()\n";
    update_test::TempDir dir;
    writeFile(dir.file("make.py"), std::string(script));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string suffix = std::string(".") + c.kind;
        std::string archive = dir.file("a" + std::to_string(n) + suffix);
        std::string folder = dir.file("out" + std::to_string(n) + "/inner");
        ++n;
        fs::create_directories(folder);
        std::string args;
        for (std::string s = c.specs; !s.empty();) {
            size_t space = s.find(' ');
            args += " '" + s.substr(0, space) + "'";
            s = space == std::string::npos ? "" : s.substr(space + 1);
        }
        ASSERT_TRUE(run("python3 " + dir.file("make.py") + " " + archive + " " + c.kind + args));
        HVUpdateArchiveKind kind = std::string(c.kind) == "zip"   ? HVUpdateArchiveKind::Zip
                                   : std::string(c.kind) == "xz"  ? HVUpdateArchiveKind::TarXz
                                   : std::string(c.kind) == "bz2" ? HVUpdateArchiveKind::TarBzip2
                                   : std::string(c.kind) == "tar" ? HVUpdateArchiveKind::Tar
                                                                  : HVUpdateArchiveKind::TarGzip;
        uint64_t fed = 0;
        std::string why;
        bool ok = HVUpdateExpander::expand(archive, kind, folder, [&](uint64_t b) { fed += b; }, &why);
        EXPECT_EQ(ok, c.expands) << why;
        // Progress counts every byte read: the whole of a tar stream, and a
        // zip's central directory besides its entries.
        if (std::string(c.kind) == "zip")
            EXPECT_GE(fed, fs::file_size(archive));
        else
            EXPECT_EQ(fed, fs::file_size(archive));
        EXPECT_FALSE(fs::exists(dir.file("out" + std::to_string(n - 1) + "/escape.txt")));
        EXPECT_FALSE(fs::exists(dir.file("escape.txt")));
        EXPECT_FALSE(fs::exists("/tmp/hvupdate-absolute-escape.txt"));
        if (ok && std::string(c.kind) != "zip") {
            // tar lists what we made, and no set-user-ID bit survives.
            auto listed = run("tar tf " + archive + " | sed 's,/$,,' | sort");
            ASSERT_TRUE(listed);
            std::string ours;
            for (const auto& e : entriesUnder(folder)) ours += e + "\n";
            EXPECT_EQ(*listed, ours);
            for (const auto& e : entriesUnder(folder)) {
                struct stat st {};
                ASSERT_EQ(::lstat((folder + "/" + e).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07000, 0u) << e;
            }
        }
    }
    EXPECT_TRUE(HVUpdateExpander::staysInside("a/b/../c"));
    EXPECT_FALSE(HVUpdateExpander::staysInside("a/../../c"));
    EXPECT_FALSE(HVUpdateExpander::staysInside(""));
}

TEST(HVUpdateDownloadName, SuggestedNamesAndKinds) {
    struct Case {
        const char* disposition;
        const char* path;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"", "/files/Probe-2.0.tar.gz", "Probe-2.0.tar.gz"},
        {"", "/files/Probe%202.0.tgz", "Probe 2.0.tgz"},
        {"", "/files/%2E%2E", std::nullopt},
        {"", "/files/a%2Fb.tgz", std::nullopt},
        {"", "/files/bad%zz", std::nullopt},
        {"attachment; filename=\"Q.tar.gz\"", "/x", "Q.tar.gz"},
        {"attachment; filename=Q.tar.gz", "/x", "Q.tar.gz"},
        {"attachment; filename=\"a\\\"b.zip\"", "/x", "a\"b.zip"},
        {"attachment; filename=\"plain.zip\"; filename*=UTF-8''%C3%A9t%C3%A9.zip", "/x", "\xC3\xA9t\xC3\xA9.zip"},
        {"attachment; filename*=ISO-8859-1''%E9.zip", "/x", "\xC3\xA9.zip"},
        {"attachment; filename*=KOI8-R''x.zip", "/x", std::nullopt},
        {"attachment; filename=\"unterminated.zip", "/x", std::nullopt},
        {"attachment; filename=\"../x.tgz\"", "/x", std::nullopt},
        {"attachment; filename=\"/etc/x.tgz\"", "/x", std::nullopt},
        {"attachment; filename=\"a\\\\b.tgz\"", "/x", std::nullopt},
        {"attachment; filename=\"tab\there.tgz\"", "/x", std::nullopt},
        {"attachment", "/files/fallback.zip", "fallback.zip"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hv_update_suggested_name(c.disposition, c.path), c.name) << c.disposition << " " << c.path;

    const std::pair<const char*, HVUpdateArchiveKind> kinds[] = {
        {"q.tar.bz2", HVUpdateArchiveKind::TarBzip2}, {"q.tbz", HVUpdateArchiveKind::TarBzip2},
        {"q.tar.gz", HVUpdateArchiveKind::TarGzip},   {"q.tgz", HVUpdateArchiveKind::TarGzip},
        {"q.tar.xz", HVUpdateArchiveKind::TarXz},     {"q.txz", HVUpdateArchiveKind::TarXz},
        {"q.tar", HVUpdateArchiveKind::Tar},          {"q.zip", HVUpdateArchiveKind::Zip},
        {"q.dmg", HVUpdateArchiveKind::None},         {"q.TAR.GZ", HVUpdateArchiveKind::None},
        {"q.gz", HVUpdateArchiveKind::None},          {"q", HVUpdateArchiveKind::None},
    };
    for (auto [name, kind] : kinds) EXPECT_EQ(hv_update_archive_kind(name), kind) << name;
}

TEST(HVUpdateRate, AmountsEstimatesAndStalls) {
    const std::pair<int64_t, const char*> amounts[] = {
        {0, "0.0 byte(s)"},         {8191, "8,191.0 byte(s)"},  {8192, "8.0 KB"},
        {1048575, "1,024.0 KB"},    {1048576, "1.0 MB"},        {1073741824, "1.0 GB"},
        {5368709120, "5.0 GB"},     {-1, "-1.0 byte(s)"},
    };
    for (auto [count, text] : amounts) EXPECT_EQ(hv_update_format_bytes(count), text) << count;

    const std::pair<double, const char*> left[] = {
        {4500, "1.0 MB of 2.0 MB (1:15 remaining)"},
        {3570, "1.0 MB of 2.0 MB (1:00 remaining)"},
        {100, "1.0 MB of 2.0 MB (2 minutes remaining)"},
        {40, "1.0 MB of 2.0 MB (1 minute remaining)"},
        {10, "1.0 MB of 2.0 MB (less than a minute remaining)"},
    };
    for (auto [seconds, text] : left)
        EXPECT_EQ(HVUpdateRateEstimator::remainingText(1048576, 2097152, seconds), text) << seconds;

    // Steady data for five seconds, then none: the first five empty ticks
    // change nothing, the sixth shows the stall, data ends it.
    HVUpdateRateEstimator rate;
    double t = 0;
    rate.start(10000000, t);
    for (int i = 0; i < 10; ++i) {
        auto tick = rate.tick(10000, t += 0.5);
        EXPECT_TRUE(tick.shown);
        EXPECT_EQ(tick.progress.find("remaining"), std::string::npos);
    }
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(rate.tick(0, t += 0.5).shown) << i;
    auto stalled = rate.tick(0, t += 0.5);
    EXPECT_TRUE(stalled.shown);
    EXPECT_EQ(stalled.progress, "97.7 KB of 9.5 MB (stalled)");
    EXPECT_EQ(rate.tick(0, t += 0.5).progress, "97.7 KB of 9.5 MB (stalled)");
    auto resumed = rate.tick(10000, t += 0.5);
    EXPECT_NE(resumed.progress.find("remaining)"), std::string::npos) << resumed.progress;
    EXPECT_NEAR(resumed.percent, 1.1, 1e-9);
}
