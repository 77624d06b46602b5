// Child processes started from an argument vector with posix_spawn, never
// through a shell. Standard output and standard error are captured through
// pipes; standard input is /dev/null; descriptors above 2 are not inherited.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/HVError.h"

class HVTask {
public:
    enum TerminationReason { NotTerminated, Exit, UncaughtSignal };

    HVTask() = default;
    HVTask(std::string launchPath, std::vector<std::string> arguments)
        : launchPath_(std::move(launchPath)), arguments_(std::move(arguments)) {}
    ~HVTask();
    HVTask(const HVTask&) = delete;
    HVTask& operator=(const HVTask&) = delete;

    // The program's full path; argv[0] is the launch path, then the arguments.
    void setLaunchPath(std::string path) { launchPath_ = std::move(path); }
    void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
    // "NAME=value" entries; without a call the child gets this process's environment.
    void setEnvironment(std::vector<std::string> environment) { environment_ = std::move(environment); }
    // Without a call the child starts in this process's working folder.
    void setCurrentDirectoryPath(std::string path) { cwd_ = std::move(path); }

    // Starts the child; false with a POSIX error (ENOENT for a missing
    // program, EACCES, ...) when it could not be started.
    bool launch(HVError* error = nullptr);
    // Reads both pipes to their end and reaps the child.
    void waitUntilExit();

    bool isRunning() const { return pid_ > 0 && reason_ == NotTerminated; }
    pid_t processIdentifier() const { return pid_; }
    TerminationReason terminationReason() const { return reason_; }
    // The exit code, or the signal number for an uncaught signal.
    int terminationStatus() const { return status_; }
    // The read ends of the pipes while the child runs, for a caller that
    // streams the output; waitUntilExit collects whatever it leaves unread.
    int standardOutputFileDescriptor() const { return outFd_; }
    int standardErrorFileDescriptor() const { return errFd_; }
    const std::string& standardOutput() const { return out_; }
    const std::string& standardError() const { return err_; }

    struct Result {
        bool launched = false;
        HVError error;       // why it did not start
        int status = -1;     // exit code; -1 when it did not start or died of a signal
        int signal = 0;      // the uncaught signal, or 0
        std::string standardOutput, standardError;
    };
    // Runs a program to its end and answers its exit status and output.
    static Result run(const std::string& launchPath, const std::vector<std::string>& arguments,
                      const std::optional<std::vector<std::string>>& environment = std::nullopt,
                      const std::string& currentDirectory = {});

private:
    void closePipes();

    std::string launchPath_;
    std::vector<std::string> arguments_;
    std::optional<std::vector<std::string>> environment_;
    std::string cwd_;
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    TerminationReason reason_ = NotTerminated;
    int status_ = 0;
    std::string out_, err_;
};
