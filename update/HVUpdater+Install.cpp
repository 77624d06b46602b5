// Installation of an expanded update, the hand-over while the application
// ends, and the self-update step of the new copy at its start.
//
// No credential ever travels on a command line. A copy the user can write
// is replaced by the user's own process: the new copy is staged beside the
// installed one and the two are swapped in one step, so the program's path
// always holds a whole copy; the old copy then goes to the Trash, or, where
// no Trash can take it, stays beside the new one under a dated name and the
// next start says so. A copy the user cannot write is replaced by the
// installed helper under pkexec, which is handed the signed archive on its
// standard input and checks, expands and installs it itself.
#include <QCoreApplication>
#include <QProcess>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTimer>
#include <cstdint>
#include <fcntl.h>

#include "base/Format.h"
#include "base/Localize.h"
#include "update/HVCrypto.h"
#include "update/HVUpdateInstallSteps.h"
#include "update/HVUpdateLog.h"
#include "update/HVUpdater.h"

#ifndef HV_UPDATE_INSTALL_HELPER
#define HV_UPDATE_INSTALL_HELPER "/usr/libexec/quorvane/hvupdate-install"
#endif

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

std::string L(const char* english) { return HVLocalized(english); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Leaves the kept copy's path for the program's next start.
void noteKeptCopy(const std::string& identifier, const std::string& kept) {
    std::string note = hv_update_kept_copy_note(identifier);
    if (note.empty() || !hv_update_make_private_folders(hv_update_cache_folder())) return;
    int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line = kept + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        HVUpdateLog("HVUpdater: cannot leave a note of the kept copy");
    ::close(fd);
}

}  // namespace

void HVUpdater::showKeptCopyNotice() {
    std::string note = hv_update_kept_copy_note(bundle_.identifier());
    if (note.empty()) return;
    int fd = ::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    ::unlink(note.c_str());
    std::string kept = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    if (size_t end = kept.find('\n'); end != std::string::npos) kept.resize(end);
    if (kept.empty()) return;
    // Once the application has set itself up (delegate, windows).
    QTimer::singleShot(0, this, [this, kept] {
        alert(L("The previous version was kept"),
              hv::format(L("%@ could not move its previous version to the Trash, so it was kept at \"%@\". You can "
                           "remove it once the new version works."),
                         bundleDisplayName(), kept));
    });
}

void HVUpdater::installAndRestart() {
    if (state_ != ReadyToInstall) return;
    std::string newCopy = downloadPath_ + bundle_.name() + bundle_.pathExtension();
    setState(Installing);
    auto bundle = exists(newCopy) ? HVUpdateBundle::open(newCopy) : std::nullopt;
    if (!bundle || bundle_.name().empty() || bundle->executablePath().empty() || !exists(bundle->executablePath())) {
        failWithAlert(L("Cannot find update"),
                      hv::format(L("%@ cannot find an update in the downloaded archive. If you have renamed the "
                                   "component being updated then please change its name back, otherwise contact the "
                                   "developer."),
                                 bundleDisplayName()));
        return;
    }
    if (!hv_update_may_install(verdict_)) {
        failWithAlert(L("Invalid Signature"),
                      L("The update did not have the correct signature. This may mean that the download was "
                        "corrupted. Please retry the update, and if it fails again, notify the developer."));
        return;
    }
    selfUpdate_ = bundle->info().count("HVCanSelfUpdate") && bundle->info().at("HVCanSelfUpdate").boolValue();
    ui().setButtonsEnabled(false);
    ui().setProgressIndeterminate();
    ui().setStatus(L("Installing update\u2026"));
    ui().setProgressText(L("Please wait"));
    installToPath_ = bundle_.path();
    installFromPath_ = newCopy;
    installedByHelper_ = false;
    if (env_.isWritable ? env_.isWritable(installToPath_) : hv_update_is_writable(installToPath_)) {
        restart();
        return;
    }
    // The helper replaces the copy now, while the user can still cancel the
    // password dialog and keep the update ready. It is handed the archive
    // (kept for it after the expansion) and the offer its signature names,
    // and trusts nothing else of ours.
    std::string archive = downloadFilename_;
    if (archive.empty() || !exists(archive)) {
        failWithAlert(L("Cannot find update"),
                      hv::format(L("%@ cannot find an update in the downloaded archive. If you have renamed the "
                                   "component being updated then please change its name back, otherwise contact the "
                                   "developer."),
                                 bundleDisplayName()));
        return;
    }
    std::vector<std::string> arguments{hv_update_archive_suffix(archiveKind_), signature_.offeredVersion(),
                                       HVCrypto::base64WithMaximumWidth(signature_.bytes(), SIZE_MAX)};
    auto done = [this](int status) {
        if (state_ != Installing) return;
        if (status != 0) {
            HVUpdateLog(hv::format("Unable to move files; exit status was %d", status));
            readyToInstall();
            return;
        }
        installedByHelper_ = true;
        discardDownload();
        restart();
    };
    if (env_.privilegedInstall) {
        env_.privilegedInstall(arguments, archive, done);
        return;
    }
    if (!helper_) helper_ = new QProcess(this);
    helper_->disconnect(this);
    connect(helper_, &QProcess::finished, this,
            [done](int code, QProcess::ExitStatus how) { done(how == QProcess::NormalExit ? code : 1); });
    connect(helper_, &QProcess::errorOccurred, this, [done](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) done(127);
    });
    helper_->setStandardInputFile(QString::fromStdString(archive));
    QStringList helperArguments{HV_UPDATE_INSTALL_HELPER};
    for (const auto& a : arguments) helperArguments << QString::fromStdString(a);
    helper_->start(kPkexec, helperArguments);
}

void HVUpdater::restart() {
    setState(Relaunching);
    bool ending = env_.terminate ? env_.terminate() : (QCoreApplication::quit(), QCoreApplication::instance() != nullptr);
    if (!ending) readyToInstall();
}

void HVUpdater::appWillTerminate() {
    if (state_ != Relaunching) return;
    handOver();
}

void HVUpdater::handOver() {
    auto installed = HVUpdateBundle::open(installToPath_);
    if (installedByHelper_) {
        if (!installed || !hv_update_launch_detached(installed->executablePath(), {}))
            HVUpdateLog("HVUpdater: couldn't start the installed update");
        return;
    }
    auto fresh = HVUpdateBundle::open(installFromPath_);
    if (!fresh) {
        HVUpdateLog("Update doesn't exist");
        return;
    }
    if (selfUpdate_) {
        if (!hv_update_launch_detached(fresh->executablePath(), {"-updateTo", installToPath_}))
            HVUpdateLog("HVUpdater: couldn't start the new copy");
        return;
    }
    // A copy that does not update itself is put in place from here.
    if (!replaceInstalledCopy(installFromPath_, installToPath_, bundle_.identifier())) return;
    discardDownload();
    installed = HVUpdateBundle::open(installToPath_);
    if (!installed || !hv_update_launch_detached(installed->executablePath(), {}))
        HVUpdateLog("HVUpdater: couldn't start the installed update");
}

bool HVUpdater::replaceInstalledCopy(const std::string& newCopy, const std::string& installed,
                                     const std::string& identifier) {
    std::string why;
    bool copied = false;
    std::string staged = hv_update_stage_beside(newCopy, installed, &why, &copied);
    if (staged.empty()) {
        HVUpdateLog("Can't move the file into position: " + why);
        return false;
    }
    if (!hv_update_exchange(staged, installed)) {
        HVUpdateLog(std::string("Can't move the file into position: ") + std::strerror(errno));
        // The installed copy never moved; the new one goes back where it was.
        if (copied)
            hv_update_remove_tree(staged);
        else if (::rename(staged.c_str(), newCopy.c_str()) != 0)
            HVUpdateLog("HVUpdater: the new copy stays at " + staged);
        return false;
    }
    // The program's path holds the new copy; the staged name holds the old one.
    if (copied) hv_update_remove_tree(newCopy);
    if (!hv_update_move_to_trash(staged, &why, nullptr, installed)) {
        std::string kept = hv_update_dated_old_path(installed);
        if (kept.empty() || ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0)
            kept = staged;
        HVUpdateLog("Can't delete the original version: " + why + "; it is kept at " + kept);
        noteKeptCopy(identifier, kept);
    }
    return true;
}

void HVUpdater::checkForSelfUpdate(int argc, char** argv) {
    std::string to;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-updateTo") == 0) to = argv[i + 1];
    if (to.empty()) return;
    to = hv_update_without_slash(to);
    HVUpdateLog("Updating");
    auto running = HVUpdateBundle::mainBundle();
    if (!running || !exists(running->path())) {
        HVUpdateLog("Update doesn't exist");
        std::exit(1);
    }
    // Only a copy of this same program is ever replaced.
    auto target = to[0] == '/' && running->path() != to ? HVUpdateBundle::open(to) : std::nullopt;
    if (!target) {
        HVUpdateLog("Destination for update doesn't exist");
        std::exit(1);
    }
    if (target->identifier().empty() || target->identifier() != running->identifier() ||
        hv_update_path_extension(to) != running->pathExtension()) {
        HVUpdateLog("HVUpdater: the destination is another program");
        std::exit(1);
    }
    // A copy the user cannot write is replaced only by the install helper,
    // from the signed archive, before the old program ends.
    if (!hv_update_is_writable(to)) {
        HVUpdateLog("HVUpdater: the destination cannot be written; only the install helper replaces it");
        std::exit(1);
    }
    if (!replaceInstalledCopy(running->path(), to, running->identifier())) std::exit(1);
    auto installed = HVUpdateBundle::open(to);
    if (!installed || !hv_update_launch_detached(installed->executablePath(), {})) {
        HVUpdateLog("HVUpdater: couldn't start the installed update");
        std::exit(1);
    }
    std::exit(0);
}
