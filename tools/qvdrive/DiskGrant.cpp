#include "tools/qvdrive/DiskGrant.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "disk/QVAuthorisationController.h"
#include "disk/QVDiskOpener.h"

namespace {

// The helper and its opener, made once; null when no helper starts.
QVDiskOpener* diskOpener() {
    static std::once_flag once;
    static std::unique_ptr<QVAuthorisationController> controller;
    static std::unique_ptr<QVDiskOpener> opener;
    std::call_once(once, [] {
        const char* path = getenv("QVDRIVE_DISKGRANT");
        controller = QVAuthorisationController::create(path && *path ? path
                                                                      : QVAuthorisationController::defaultHelperPath());
        if (controller) opener = std::make_unique<QVDiskOpener>(controller.get());
    });
    return opener.get();
}

}  // namespace

int qvdrive_open_disk(const std::string& path, bool writable, bool exclusive) {
    const int flags = (writable || exclusive ? O_RDWR : O_RDONLY) | (exclusive ? O_EXCL : 0) | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags);
    if (fd >= 0) return fd;
    const int err = errno;
    struct stat st {};
    if ((err != EACCES && err != EPERM) || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        errno = err;
        return -1;
    }
    QVDiskOpener* opener = diskOpener();
    if (!opener) {
        errno = err;
        return -1;
    }
    // The claim is asked without interaction: the write right comes first,
    // with it.
    if (exclusive) {
        if (!opener->authoriseAccessTo(path, path, true, true)) {
            errno = EACCES;
            return -1;
        }
        return opener->claimDisk(path, path);
    }
    return opener->authOpenDisk(path, path, writable, true);
}
