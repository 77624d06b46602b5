// A mount namespace of the test process's own. What the test mounts there
// is seen only by the process and its children, and goes with the last of
// them, however they end (a loop device under such a mount is let go with
// it). With fresh tmpfs on /tmp and /dev/shm besides, what a test makes
// there (set-uid copies, rule files, images, links) goes too, and nothing of
// it reaches the system's /tmp or /dev.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testkit {

// Enters the namespace once per process, from the thread that starts the
// test's programs and mounts (threads started before keep the system's
// mounts); answers empty when it holds, else why not. Paths stay as they
// are, so it may come at any point of a test.
inline const std::string& private_mount_namespace() {
    static const std::string why = []() -> std::string {
        if (geteuid() != 0) return "a mount namespace of its own needs root";
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making the mounts private: ") + strerror(errno);
        return {};
    }();
    return why;
}

// The namespace with its own /tmp and /dev/shm. It must come before the test
// makes anything in either; answers empty when it holds, else why not.
inline const std::string& enter_private_mounts() {
    static const std::string why = []() -> std::string {
        if (const std::string& ns = private_mount_namespace(); !ns.empty()) return ns;
        // /tmp keeps set-uid files working (the set-uid tests run copies
        // there); /dev/shm is mounted as the system mounts it.
        if (mount("qvtest", "/tmp", "tmpfs", MS_NODEV, "mode=0711") != 0)
            return std::string("a tmpfs on /tmp: ") + strerror(errno);
        if (mount("qvtest", "/dev/shm", "tmpfs", MS_NODEV | MS_NOSUID, "mode=1777") != 0)
            return std::string("a tmpfs on /dev/shm: ") + strerror(errno);
        return {};
    }();
    return why;
}

}  // namespace testkit
