// Installation of an expanded update, the hand-over while the application
// ends, and the self-update step of the new copy at its start.
//
// No credential ever travels on a command line. A copy the user can write
// is replaced by the user's own process: the new copy is staged beside the
// installed one, the old copy goes to the Trash, the new one is renamed into
// place. A copy the user cannot write is replaced by the installed helper
// under pkexec, which checks its two path arguments itself.
#include <QCoreApplication>
#include <QProcess>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Format.h"
#include "base/HVTask.h"
#include "base/Localize.h"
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

std::string withoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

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
    // password dialog and keep the update ready.
    std::vector<std::string> arguments{installFromPath_, installToPath_};
    auto done = [this](int status) {
        if (state_ != Installing) return;
        if (status != 0) {
            HVUpdateLog(hv::format("Unable to move files; exit status was %d", status));
            readyToInstall();
            return;
        }
        installedByHelper_ = true;
        restart();
    };
    if (env_.privilegedInstall) {
        env_.privilegedInstall(arguments, done);
        return;
    }
    if (!helper_) helper_ = new QProcess(this);
    helper_->disconnect(this);
    connect(helper_, &QProcess::finished, this,
            [done](int code, QProcess::ExitStatus how) { done(how == QProcess::NormalExit ? code : 1); });
    connect(helper_, &QProcess::errorOccurred, this, [done](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) done(127);
    });
    helper_->start(kPkexec, {HV_UPDATE_INSTALL_HELPER, QString::fromStdString(arguments[0]),
                             QString::fromStdString(arguments[1])});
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
    if (!replaceInstalledCopy(installFromPath_, installToPath_)) return;
    installed = HVUpdateBundle::open(installToPath_);
    if (!installed || !hv_update_launch_detached(installed->executablePath(), {}))
        HVUpdateLog("HVUpdater: couldn't start the installed update");
}

bool HVUpdater::replaceInstalledCopy(const std::string& newCopy, const std::string& installed) {
    std::string why;
    std::string staged = hv_update_stage_beside(newCopy, installed, &why);
    if (staged.empty()) {
        HVUpdateLog("Can't move the file into position: " + why);
        return false;
    }
    std::string trashed;
    if (!hv_update_move_to_trash(installed, &why, &trashed)) {
        HVUpdateLog("Can't delete the original version: " + why);
        hv_update_remove_tree(staged);
        return false;
    }
    if (::rename(staged.c_str(), installed.c_str()) != 0) {
        HVUpdateLog(std::string("Can't move the file into position: ") + std::strerror(errno));
        // Put the old copy back from the Trash.
        if (::rename(trashed.c_str(), installed.c_str()) != 0)
            HVUpdateLog("HVUpdater: the old copy stays in the Trash at " + trashed);
        hv_update_remove_tree(staged);
        return false;
    }
    return true;
}

void HVUpdater::checkForSelfUpdate(int argc, char** argv) {
    std::string to;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-updateTo") == 0) to = argv[i + 1];
    if (to.empty()) return;
    to = withoutSlash(to);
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
    if (hv_update_is_writable(to)) {
        if (!replaceInstalledCopy(running->path(), to)) std::exit(1);
    } else {
        if (exists(hv_update_old_path(to))) {
            HVUpdateLog(".old file already exists");
            std::exit(1);
        }
        auto result = HVTask::run(kPkexec, {HV_UPDATE_INSTALL_HELPER, running->path(), to});
        if (!result.launched) {
            HVUpdateLog("couldn't execute the install helper");
            std::exit(1);
        }
        if (result.status != 0) {
            HVUpdateLog(hv::format("Unable to move files; exit status was %d", result.status));
            std::exit(1);
        }
    }
    auto installed = HVUpdateBundle::open(to);
    if (!installed || !hv_update_launch_detached(installed->executablePath(), {})) {
        HVUpdateLog("HVUpdater: couldn't start the installed update");
        std::exit(1);
    }
    std::exit(0);
}
