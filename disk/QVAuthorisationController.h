// The program's side of diskgrant: starts the helper on a socket pair,
// speaks its request protocol (one line per request, the 32-byte form behind
// it, descriptors riding on replies as SCM_RIGHTS), keeps one reference per
// disk, and lists the processes that hold a disk.
//
// Requests are made one at a time (a lock keeps them apart); the socket
// carries one request and its reply at a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "disk/QVAuthorisationWrapper.h"

// One process of a disk listing.
struct QVDiskProcess {
    std::string processID;
    std::string processName;
    std::string user;
    bool operator==(const QVDiskProcess&) const = default;
};

class QVAuthorisationController {
public:
    // Where the installed diskgrant lives.
    static std::string defaultHelperPath();
    // The controller with diskgrant started, or null (logged).
    static std::unique_ptr<QVAuthorisationController> create(const std::string& helperPath = defaultHelperPath());
    explicit QVAuthorisationController(std::string helperPath);
    virtual ~QVAuthorisationController();
    QVAuthorisationController(const QVAuthorisationController&) = delete;
    QVAuthorisationController& operator=(const QVAuthorisationController&) = delete;

    // Sets up the main reference and checks that the all-disks right is
    // installed; false when no reference could be made.
    bool init();
    bool startHelperTask();
    // The status of a request (5 when no reply or no number came), or the
    // error of a failed send; -1 when no reference or form could be had.
    int simpleCommand(const std::string& command, const std::optional<std::string>& disk, bool withAuth);
    // The passed descriptor, or -1 with errno set to the status.
    int fdCommand(const std::string& command, const std::string& disk, bool withAuth);
    // The disk's reference, made on first use; no path: the main reference.
    std::optional<QVAuthorizationRef> authorizationRefForDisk(const std::optional<std::string>& disk);

    virtual int fdForReadAccessToDisk(const std::string& disk, bool allowInteraction);
    virtual int fdForWriteAccessToDisk(const std::string& disk, bool allowInteraction);
    // "claim": the write right (without interaction) and an exclusive
    // read-write descriptor, the disk's claim while it is open.
    virtual int fdForExclusiveAccessToDisk(const std::string& disk);
    bool authoriseReadAccessForDisk(const std::string& disk, bool allowInteraction);
    bool authoriseWriteAccessForDisk(const std::string& disk, bool allowInteraction);
    bool authoriseAccessForEverythingAllowingInteraction(bool interactive);
    virtual void revokeReadAccessForDisk(const std::string& disk);
    virtual void revokeWriteAccessForDisk(const std::string& disk);
    // The holders of a disk, without the platform's own services; none when
    // the listing failed or did not end with its end marker.
    std::optional<std::vector<QVDiskProcess>> processesUsingDisk(const std::string& disk);

    // The helper's process (-1 when none runs) and the program's end of the
    // socket (-1 when none).
    pid_t helperProcess() const { return helperPid_; }
    int helperPipe() const { return helperPipe_; }
    bool hasReferenceForDisk(const std::string& disk) const;

    // Log lines ("Error %d trying to ..."); standard error without a sink.
    static void setLogSink(std::function<void(const std::string&)> sink);
    static void log(const std::string& line);

protected:
    QVAuthorisationController() = default;  // a stand-in without a helper (tests)

private:
    // Sends the line, with the form behind it in the same message.
    int sendRequest(const std::string& line, const QVAuthorizationRef* ref);
    int readStatus(int* fd, std::string* text);
    void stopHelper();

    std::string helperPath_;
    pid_t helperPid_ = -1;
    int helperPipe_ = -1;
    std::map<std::string, std::shared_ptr<QVAuthorisationWrapper>> authorizationRefs_;
    std::optional<QVAuthorizationRef> mainAuthRef_;
    std::recursive_mutex lock_;
};
