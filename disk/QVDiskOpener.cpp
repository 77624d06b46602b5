#include "disk/QVDiskOpener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/Format.h"
#include "disk/QVAuthorisationController.h"

QVDiskOpener::QVDiskOpener(QVAuthorisationController* controller, OpenFunction open, PauseFunction pause)
    : controller_(controller), open_(std::move(open)), pause_(std::move(pause)) {
    if (!open_) open_ = [](const std::string& path, int flags) { return ::open(path.c_str(), flags); };
    if (!pause_) pause_ = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
}

int QVDiskOpener::authOpenDisk(const std::string& rawDevice, const std::string& identity, bool writable,
                               bool interactive) {
    int retries = 0;
    for (;;) {
        const int fd = open_(rawDevice, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd >= 0) return fd;
        const int err = errno;
        if (err == EPERM || err == EACCES) break;
        if (err == EBUSY && retries < kBusyRetries) {
            retries++;
            pause_();
            continue;
        }
        QVAuthorisationController::log(
            hv::format("unexpected error %d whilst trying to open \"%s\".", err, rawDevice));
        errno = err;
        return -1;
    }
    if (!controller_) {
        errno = EACCES;
        return -1;
    }
    for (;;) {
        const int fd = writable ? controller_->fdForWriteAccessToDisk(rawDevice, interactive)
                                : controller_->fdForReadAccessToDisk(rawDevice, interactive);
        if (fd >= 0) {
            std::lock_guard g(lock_);
            authorizedDisks_.insert(identity);
            return fd;
        }
        const int err = errno;
        if (err == EBUSY && retries < kBusyRetries) {
            retries++;
            pause_();
            continue;
        }
        if (!interactive && err != EACCES)
            QVAuthorisationController::log(
                hv::format("unable to gain access to \"%s\" (error %d).", rawDevice, err));
        errno = err;
        return -1;
    }
}

int QVDiskOpener::claimDisk(const std::string& rawDevice, const std::string& identity) {
    int fd = open_(rawDevice, O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd >= 0) return fd;
    int err = errno;
    if ((err == EPERM || err == EACCES) && controller_) {
        fd = controller_->fdForExclusiveAccessToDisk(rawDevice);
        if (fd >= 0) {
            std::lock_guard g(lock_);
            authorizedDisks_.insert(identity);
            return fd;
        }
        err = errno;
    }
    errno = err;
    return -1;
}

bool QVDiskOpener::authoriseAccessTo(const std::string& rawDevice, const std::string& identity, bool forWriting,
                                     bool interactive) {
    {
        std::lock_guard g(lock_);
        authorizedDisks_.insert(identity);
    }
    if (!controller_) return false;
    return forWriting ? controller_->authoriseWriteAccessForDisk(rawDevice, interactive)
                      : controller_->authoriseReadAccessForDisk(rawDevice, interactive);
}

bool QVDiskOpener::deauthoriseAccessTo(const std::string& rawDevice, const std::string& identity, bool forWritingOnly,
                                       const std::function<void()>& flushMaps) {
    if (forWritingOnly) {
        if (controller_) controller_->revokeWriteAccessForDisk(rawDevice);
        return true;
    }
    if (controller_) controller_->revokeReadAccessForDisk(rawDevice);
    {
        std::lock_guard g(lock_);
        authorizedDisks_.erase(identity);
    }
    if (flushMaps) flushMaps();
    return true;
}

bool QVDiskOpener::haveAuthorisedAccessFor(const std::string& identity) const {
    std::lock_guard g(lock_);
    return authorizedDisks_.count(identity) != 0;
}
