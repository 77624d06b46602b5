// The main window's device opener: a disk is opened directly where its
// permissions allow, else through diskgrant. A busy device is tried again
// after a pause of one second, at most four times, with one count for the
// direct and the diskgrant attempts together (five opens in all). Claims
// disks (exclusive opens) the same way. Keeps the set of disks the user has
// authorised.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

class QVAuthorisationController;

class QVDiskOpener {
public:
    // open(2) of a path with flags: a descriptor, or -1 with errno.
    using OpenFunction = std::function<int(const std::string& path, int flags)>;
    using PauseFunction = std::function<void()>;
    static constexpr int kBusyRetries = 4;

    // controller may be null (no diskgrant: only direct opens).
    explicit QVDiskOpener(QVAuthorisationController* controller, OpenFunction open = {}, PauseFunction pause = {});

    // A descriptor of the raw device, or -1 with errno. identity names the
    // disk in the authorised set.
    int authOpenDisk(const std::string& rawDevice, const std::string& identity, bool writable, bool interactive);
    int authOpenDisk(const std::string& rawDevice, const std::string& identity, bool writable) {
        return authOpenDisk(rawDevice, identity, writable, true);
    }
    // The claim of a whole disk: an exclusive read-write descriptor, opened
    // directly, else through diskgrant when the direct open is refused for
    // lack of permission (no retries: a busy disk is busy). -1 with errno.
    int claimDisk(const std::string& rawDevice, const std::string& identity);
    bool authoriseAccessTo(const std::string& rawDevice, const std::string& identity, bool forWriting,
                           bool interactive = true);
    // Writing only lowers the right to reading; otherwise the disk's access
    // is forgotten and flushMaps (the operations controller's drop of the
    // disk's maps) is run. Answers true.
    bool deauthoriseAccessTo(const std::string& rawDevice, const std::string& identity, bool forWritingOnly,
                             const std::function<void()>& flushMaps = {});
    bool haveAuthorisedAccessFor(const std::string& identity) const;

private:
    QVAuthorisationController* controller_;
    OpenFunction open_;
    PauseFunction pause_;
    mutable std::mutex lock_;
    std::set<std::string> authorizedDisks_;
};
