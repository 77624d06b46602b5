/*
 * Starts a child process with its output on two pipes, drains them, and records how the child
 * ended. The calls have an order: launch sets pid_ and the two read ends, waitUntilExit reads
 * until both pipes close, reaps the child and sets reason_ and status_. The static run does the
 * whole sequence on a local task and moves the captured text into its Result. A descriptor of -1
 * means closed, and reason_ stays NotTerminated until the child is reaped.
 */
#include "base/HVTask.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Ties the spawn structures to a scope, so they are destroyed on each way out of launch.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// The pointers lead into the caller's strings, which must stay alive and unchanged until the spawn
// is done. The closing null marks the end of the list, as argv and envp require.
std::vector<char*> c_vector(std::vector<std::string>& strings) {
    std::vector<char*> v;
    for (auto& s : strings) v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

}  // namespace

HVTask::~HVTask() {
    closePipes();
    if (pid_ > 0 && reason_ == NotTerminated) {
        int st;
        // WNOHANG collects a child that has already ended without making the destructor wait for
        // one still running.
        waitpid(pid_, &st, WNOHANG);
    }
}

void HVTask::closePipes() {
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
    // Resetting to -1 makes a second call harmless.
    outFd_ = errFd_ = -1;
}

bool HVTask::launch(HVError* error) {
    // pid_ stays set after the child ends, so an object launches one child only.
    if (pid_ > 0) return hv_set_error(error, HVPOSIXErrorDomain, EBUSY, "task already launched");
    if (launchPath_.empty()) {
        if (error) *error = hv_posix_error(ENOENT);
        return false;
    }
    int outPipe[2], errPipe[2];
    // Close-on-exec is set as the pipe is created, so a program started from another thread cannot
    // inherit a write end and hold the pipe open.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        if (error) *error = hv_posix_error(errno);
        return false;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        const int e = errno;
        close(outPipe[0]);
        close(outPipe[1]);
        if (error) *error = hv_posix_error(e);
        return false;
    }

    SpawnSetup s;
    // The child performs these actions in the order they are added. The pipe ends must be
    // duplicated onto 1 and 2 before everything from 3 up is closed, and the duplicates do not
    // carry close-on-exec.
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&s.actions, errPipe[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    if (!cwd_.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, cwd_.c_str());
    // The child starts with default signal handling and an empty mask.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    // Without these flags the mask and default set above would be ignored.
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStrings{launchPath_};
    argStrings.insert(argStrings.end(), arguments_.begin(), arguments_.end());
    auto argv = c_vector(argStrings);
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    // An environment set to an empty list gives the child no variables, unlike one never set,
    // which passes on environ.
    if (environment_) {
        envStrings = *environment_;
        envp = c_vector(envStrings);
    }

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, launchPath_.c_str(), &s.actions, &s.attr, argv.data(),
                               environment_ ? envp.data() : environ);
    // The parent must give up its write ends, or the reads in waitUntilExit would never see the
    // end of the output.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        // posix_spawn returns its error number, so rc is used and not errno.
        if (error) *error = hv_posix_error(rc);
        return false;
    }
    pid_ = pid;
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    return true;
}

void HVTask::waitUntilExit() {
    if (pid_ <= 0 || reason_ != NotTerminated) return;
    char buf[65536];
    // Both pipes are watched together: a child blocked on a full error pipe would never finish if
    // only its output were being read. The loop ends when the pipes close, which may be later than
    // the child's exit if a process it started still holds them.
    while (outFd_ >= 0 || errFd_ >= 0) {
        pollfd fds[2];
        int n = 0;
        if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
        if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
        if (poll(fds, nfds_t(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; i++) {
            // A hang-up sets revents without POLLIN, so anything reported leads to a read, which
            // then returns 0 and closes that end.
            if (!fds[i].revents) continue;
            // The entry is matched by descriptor, not index, since the error pipe moves to index 0
            // once the output pipe is closed.
            int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
            std::string& sink = fds[i].fd == outFd_ ? out_ : err_;
            const ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
    }
    closePipes();
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    // Exit code 3 gives Exit with 3, and death by SIGKILL gives UncaughtSignal with 9. If waitpid
    // itself fails, the result is Exit with -1.
    if (r == pid_ && WIFSIGNALED(st)) {
        reason_ = UncaughtSignal;
        status_ = WTERMSIG(st);
    } else {
        reason_ = Exit;
        status_ = r == pid_ ? WEXITSTATUS(st) : -1;
    }
}

HVTask::Result HVTask::run(const std::string& launchPath, const std::vector<std::string>& arguments,
                           const std::optional<std::vector<std::string>>& environment,
                           const std::string& currentDirectory) {
    Result result;
    HVTask task(launchPath, arguments);
    if (environment) task.setEnvironment(*environment);
    if (!currentDirectory.empty()) task.setCurrentDirectoryPath(currentDirectory);
    if (!task.launch(&result.error)) return result;
    result.launched = true;
    task.waitUntilExit();
    if (task.terminationReason() == UncaughtSignal) {
        // The status keeps its initial -1 here, so it cannot be mistaken for an exit code.
        result.signal = task.terminationStatus();
    } else {
        result.status = task.terminationStatus();
    }
    result.standardOutput = std::move(task.out_);
    result.standardError = std::move(task.err_);
    return result;
}
