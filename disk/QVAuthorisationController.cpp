/*
 * Talks to diskgrant, a child process, over one socket pair that serves as the child's standard
 * input and output. A request is a text line, followed where needed by the raw bytes of an
 * authorization reference; the reply starts with a decimal status and may carry an open
 * descriptor. Replies do not say which request they answer, so lock_ is held from sending a
 * request until its reply is read. References are random byte strings, one for the program and one
 * per disk, made on first use and kept until read access is revoked. The helper must have been
 * started before any request is sent.
 */
#include "disk/QVAuthorisationController.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Format.h"

extern char** environ;

namespace {
// Guards the sink and is held while the sink runs, so a sink must not call log() or setLogSink()
// itself.
std::mutex gLogLock;
std::function<void(const std::string&)> gLogSink;

// Each marker is a whole line of the process listing, compared after its newline is removed. END
// makes the collected records valid, ABORT discards them.
const char* kEndMarker = "---com.halvorn.diskgrant.END---";
const char* kAbortMarker = "---com.halvorn.diskgrant.ABORT---";
}  // namespace

std::optional<QVAuthorizationRef> QVAuthorizationRef::create() {
    QVAuthorizationRef ref;
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from the
    // bytes it has. A result of 0 counts as failure, since it would otherwise repeat forever.
    while (got < ref.externalForm.size()) {
        const ssize_t n = getrandom(ref.externalForm.data() + got, ref.externalForm.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return ref;
}

void QVAuthorisationController::setLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard g(gLogLock);
    gLogSink = std::move(sink);
}

void QVAuthorisationController::log(const std::string& line) {
    std::lock_guard g(gLogLock);
    if (gLogSink)
        gLogSink(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

std::string QVAuthorisationController::defaultHelperPath() { return QV_DISKGRANT_PATH; }

// Yields an object only when both the main reference and the helper exist; otherwise the half-made
// controller is destroyed and the caller gets null.
std::unique_ptr<QVAuthorisationController> QVAuthorisationController::create(const std::string& helperPath) {
    auto c = std::make_unique<QVAuthorisationController>(helperPath);
    if (!c->init() || !c->startHelperTask()) return nullptr;
    return c;
}

QVAuthorisationController::QVAuthorisationController(std::string helperPath) : helperPath_(std::move(helperPath)) {}

QVAuthorisationController::~QVAuthorisationController() { stopHelper(); }

void QVAuthorisationController::stopHelper() {
    // Closing the socket ends diskgrant.
    if (helperPipe_ >= 0) close(helperPipe_);
    helperPipe_ = -1;
    // Waits without a time limit and collects the exit status, so no zombie stays behind. The
    // socket must be closed before this: a helper still waiting for requests would not exit, and
    // the wait would hang.
    if (helperPid_ > 0) waitpid(helperPid_, nullptr, 0);
    helperPid_ = -1;
}

// Fails only when no random reference can be made. A missing policy file is logged and the
// controller still starts.
bool QVAuthorisationController::init() {
    mainAuthRef_ = QVAuthorizationRef::create();
    if (!mainAuthRef_) return false;
    // The rights come with the package, in the folder polkit reads them
    // from; the program cannot install them, only notice they are missing.
    if (access(QV_POLKIT_POLICY_PATH, R_OK) != 0)
        log(hv::format("Authorization right installation failed (%d).", errno));
    return true;
}

bool QVAuthorisationController::startHelperTask() {
    std::lock_guard g(lock_);
    // With WNOHANG, 0 means the child is still running and nothing needs starting. Any other
    // result means it has ended, so a new one is started; calling this again is therefore
    // harmless.
    if (helperPid_ > 0 && waitpid(helperPid_, nullptr, WNOHANG) == 0) return true;
    helperPid_ = -1;
    if (helperPath_.empty() || access(helperPath_.c_str(), X_OK) != 0) {
        log("Unable to locate authorization helper");
        return false;
    }
    int sv[2];
    // Close-on-exec keeps both ends out of other programs started by this process. An inherited
    // copy of our end would keep the connection open after stopHelper closes it, and the helper
    // would not see the end of its input.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        log("Unable to create pipe for authorization helper");
        return false;
    }
    if (helperPipe_ >= 0) close(helperPipe_);
    helperPipe_ = -1;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates at 0 and 1 do not inherit close-on-exec, so they survive into the helper;
    // everything from 3 upwards is closed there.
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    char* argv[] = {helperPath_.data(), nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, helperPath_.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up the child's end, or a read after the helper's death would block
    // instead of reporting the end of the stream.
    close(sv[1]);
    if (rc != 0) {
        // posix_spawn returns its error number and does not report it through errno, hence rc
        // here.
        log(hv::format("Exception caught whilst trying to start authorization helper: %@", std::string(strerror(rc))));
        close(sv[0]);
        return false;
    }
    helperPid_ = pid;
    helperPipe_ = sv[0];
    return true;
}

// Only looks the disk up; unlike authorizationRefForDisk it creates no reference.
bool QVAuthorisationController::hasReferenceForDisk(const std::string& disk) const {
    return authorizationRefs_.count(disk) != 0;
}

// No disk selects the main reference. A disk gets its own, created at the first call and returned
// again later, so read and write requests for one disk share it. simpleCommand and fdCommand call
// this with lock_ already held, so lock_ has to let the same thread lock it twice.
std::optional<QVAuthorizationRef> QVAuthorisationController::authorizationRefForDisk(
    const std::optional<std::string>& disk) {
    std::lock_guard g(lock_);
    if (!disk) return mainAuthRef_;
    if (auto it = authorizationRefs_.find(*disk); it != authorizationRefs_.end()) return it->second->authRef();
    auto ref = QVAuthorizationRef::create();
    if (!ref) {
        log(hv::format("Unable to create authorization reference (error %d)", errno));
        return std::nullopt;
    }
    authorizationRefs_[*disk] = QVAuthorisationWrapper::wrapperFromAuthRef(*ref);
    return ref;
}

// Sends the line and the reference bytes as one message and returns 0 or an errno value. The
// caller holds lock_, so that no other request gets between the two parts.
int QVAuthorisationController::sendRequest(const std::string& line, const QVAuthorizationRef* ref) {
    struct iovec iov[2] = {{const_cast<char*>(line.data()), line.size()}, {nullptr, 0}};
    if (ref) iov[1] = {const_cast<uint8_t*>(ref->externalForm.data()), ref->externalForm.size()};
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = ref ? 2 : 1;
    const size_t total = line.size() + (ref ? ref->externalForm.size() : 0);
    ssize_t n;
    // MSG_NOSIGNAL turns a write to a dead helper into EPIPE; without it SIGPIPE could end the
    // whole program.
    do n = sendmsg(helperPipe_, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) != total) {
        // A stream socket may take part of it: the rest follows.
        std::string rest = line;
        if (ref) rest.append(reinterpret_cast<const char*>(ref->externalForm.data()), ref->externalForm.size());
        // Line and reference are joined in one string, so a single offset works wherever the first
        // send stopped. If 4 bytes of a 9-byte line went out, sending resumes at offset 4 and runs
        // on into the reference.
        for (size_t off = static_cast<size_t>(n); off < rest.size();) {
            const ssize_t m = send(helperPipe_, rest.data() + off, rest.size() - off, MSG_NOSIGNAL);
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) return m < 0 ? errno : EIO;
            off += static_cast<size_t>(m);
        }
    }
    return 0;
}

// Reads one reply with a single recvmsg and returns its leading number, so "13 refused" gives 13.
// It returns 5 when the connection has ended, the read fails or the text does not begin with a
// number. The text is cut to 255 characters. A descriptor stored in fd belongs to the caller; with
// a null fd, whatever was passed is closed.
int QVAuthorisationController::readStatus(int* fd, std::string* text) {
    if (fd) *fd = -1;
    char buf[256];
    alignas(struct cmsghdr) char control[256];
    struct iovec iov = {buf, sizeof buf};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    // Received descriptors are marked close-on-exec as they arrive, leaving no moment in which
    // another thread's spawn could inherit them.
    do n = recvmsg(helperPipe_, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return 5;
    buf[n == static_cast<ssize_t>(sizeof buf) ? sizeof buf - 1 : static_cast<size_t>(n)] = '\0';
    if (text) *text = buf;
    // One descriptor, in a rights message of exactly one int; any other
    // descriptor that came along is closed.
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        // The length check comes before the subtraction below, which is unsigned and would wrap to
        // a huge count for a header that is too short.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int passed;
            memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            if (fd && *fd < 0 && c->cmsg_len == CMSG_LEN(sizeof(int)))
                *fd = passed;
            else
                close(passed);
        }
    }
    char* end;
    errno = 0;
    const long status = strtol(buf, &end, 10);
    if (end == buf || errno != 0) return 5;
    return static_cast<int>(status);
}

// Returns the helper's status, where 0 is success, the errno value of a failed send, or -1 when no
// reference could be made. The command "authorise read" for disk "sdb" is sent as "authorise read
// sdb" and a newline; without a disk the command stands alone and the main reference goes with it.
int QVAuthorisationController::simpleCommand(const std::string& command, const std::optional<std::string>& disk,
                                             bool withAuth) {
    std::lock_guard g(lock_);
    const std::string line = disk ? hv::format("%@ %@\n", command, *disk) : hv::format("%@\n", command);
    std::optional<QVAuthorizationRef> ref;
    if (withAuth && !(ref = authorizationRefForDisk(disk))) return -1;
    if (const int err = sendRequest(line, ref ? &*ref : nullptr); err != 0) {
        log(hv::format("Error %d trying to write to diskgrant pipe", err));
        return err;
    }
    return readStatus(nullptr, nullptr);
}

// Returns a descriptor the caller must close, or -1. Works like simpleCommand, but the descriptor
// decides the outcome, not the status.
int QVAuthorisationController::fdCommand(const std::string& command, const std::string& disk, bool withAuth) {
    std::lock_guard g(lock_);
    const std::string line = hv::format("%@ %@\n", command, disk);
    std::optional<QVAuthorizationRef> ref;
    if (withAuth && !(ref = authorizationRefForDisk(disk))) return -1;
    if (const int err = sendRequest(line, ref ? &*ref : nullptr); err != 0) {
        log(hv::format("Error %d trying to write to diskgrant pipe", err));
        // Set after logging, because writing the log line may change errno.
        errno = err;
        return -1;
    }
    int fd;
    std::string text;
    const int status = readStatus(&fd, &text);
    if (fd >= 0) return fd;
    // A refusal with EACCES reaches the caller through errno only and leaves no log line here.
    if (status != 0 && status != EACCES && !text.empty()) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        log(hv::format("Error from diskgrant: %@", text));
    }
    // A status of 0 without a descriptor becomes EIO, so the caller does not see a failure with
    // errno 0.
    errno = status != 0 ? status : EIO;
    return -1;
}

// The word "interactive" in front of the command is the only difference allowInteraction makes:
// "interactive read sdb" against "read sdb".
int QVAuthorisationController::fdForReadAccessToDisk(const std::string& disk, bool allowInteraction) {
    return fdCommand(allowInteraction ? "interactive read" : "read", disk, true);
}

int QVAuthorisationController::fdForWriteAccessToDisk(const std::string& disk, bool allowInteraction) {
    return fdCommand(allowInteraction ? "interactive write" : "write", disk, true);
}

int QVAuthorisationController::fdForExclusiveAccessToDisk(const std::string& disk) {
    return fdCommand("claim", disk, true);
}

bool QVAuthorisationController::authoriseReadAccessForDisk(const std::string& disk, bool allowInteraction) {
    const int status = simpleCommand(allowInteraction ? "interactive authorise read" : "authorise read", disk, true);
    if (status == 0) return true;
    log(hv::format("Error %d trying to authorise read access for \"%@\".", status, disk));
    return false;
}

bool QVAuthorisationController::authoriseWriteAccessForDisk(const std::string& disk, bool allowInteraction) {
    const int status = simpleCommand(allowInteraction ? "interactive authorise write" : "authorise write", disk, true);
    if (status == 0) return true;
    log(hv::format("Error %d trying to authorise write access for \"%@\".", status, disk));
    return false;
}

// Passes no disk, so the request carries the main reference. Unlike the authorisations for one
// disk, a refusal is not logged.
bool QVAuthorisationController::authoriseAccessForEverythingAllowingInteraction(bool interactive) {
    // polkit decides inside diskgrant, for the process the socket names.
    return simpleCommand(interactive ? "interactive authorise admin" : "authorise admin", std::nullopt, true) == 0;
}

void QVAuthorisationController::revokeReadAccessForDisk(const std::string& disk) {
    const int status = simpleCommand("revoke read", disk, false);
    if (status == 0) {
        std::lock_guard g(lock_);
        // Forgets the reference only after the helper has confirmed. Write requests use the same
        // entry, so the next request of either kind for this disk starts with a new reference.
        authorizationRefs_.erase(disk);
    } else {
        log(hv::format("Error %d trying to revoke read access for \"%@\".", status, disk));
    }
}

// Keeps the cached reference, which read requests for the disk still use.
void QVAuthorisationController::revokeWriteAccessForDisk(const std::string& disk) {
    const int status = simpleCommand("revoke write", disk, false);
    if (status != 0) log(hv::format("Error %d trying to revoke write access for \"%@\".", status, disk));
}

// Returns the complete list or nothing: an error, an abort or an early end discards what was
// collected. The reply is a status line, then three lines per process, then a marker. The
// reference is made for this call and not cached, and lock_ is held until the listing ends, so
// other requests wait meanwhile.
std::optional<std::vector<QVDiskProcess>> QVAuthorisationController::processesUsingDisk(const std::string& disk) {
    std::lock_guard g(lock_);
    auto ref = QVAuthorizationRef::create();
    if (!ref) return std::nullopt;
    if (sendRequest(hv::format("list processes using disk %@\n", disk), &*ref) != 0) {
        log("Problem getting communicating with diskgrant");
        return std::nullopt;
    }
    std::vector<QVDiskProcess> records;
    QVDiskProcess record;
    bool dropped = false;
    int field = 0;
    bool haveStatus = false;
    // Holds text received but not yet processed. A line may be split between two reads, as "ro"
    // and "ot", and is taken out only once its newline has arrived.
    std::string pending;
    char buf[4096];
    for (;;) {
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Blank lines are skipped without advancing field, and they must be: substr(1) below
            // would throw on a line of no characters only if it were longer than the line, but the
            // marker and field logic counts on real lines.
            if (line.empty()) continue;
            if (!haveStatus) {
                char* end;
                const long status = strtol(line.c_str(), &end, 10);
                if (end == line.c_str()) {
                    log("Problem communicating with diskgrant");
                    return std::nullopt;
                }
                if (status != 0) {
                    log(hv::format("diskgrant returned %@ to list processes using disk %@", line, disk));
                    return std::nullopt;
                }
                haveStatus = true;
                continue;
            }
            // Markers are tested before the first character is cut off, since they carry no
            // prefix.
            if (line == kEndMarker) return records;
            if (line == kAbortMarker) return std::nullopt;
            // The first character of each line is a prefix and is dropped. With "x" as prefix, the
            // lines "x812", "xbash" and "xroot" make the record 812, bash, root.
            const std::string value = line.substr(1);
            if (field == 0) {
                record = QVDiskProcess{value, {}, {}};
                dropped = false;
            } else if (field == 1) {
                record.processName = value;
                // Processes with exactly these names are left out of the result. Their third line
                // must still be read to keep the count of fields in step, so they are only marked
                // here.
                for (const char* own : {"coreservicesd", "Finder", "mds", "fseventsd", "notifyd"})
                    if (value == own) dropped = true;
            } else {
                record.user = value;
                if (!dropped) records.push_back(record);
            }
            field = (field + 1) % 3;
        }
        ssize_t n;
        do n = recv(helperPipe_, buf, sizeof buf - 1, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            log("Problem communicating with diskgrant");
            return std::nullopt;
        }
        // The stream ended before a marker came, so the list may be incomplete and is not
        // returned.
        if (n == 0) {
            log(hv::format("diskgrant ended the listing of %@ before its end", disk));
            return std::nullopt;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}
