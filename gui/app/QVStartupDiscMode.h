// The start-up-disc mode: the program runs as root from a read-only
// start-up disc. Detected as the process running as root while the root
// folder cannot be examined or is mounted read-only. Live systems usually
// run "/" on a writable overlay, so a launcher (and a test) can also choose
// the mode: the switch "--startup-disc-mode" (or "--no-startup-disc-mode"),
// or QUORVANE_STARTUP_DISC_MODE=1 (or 0) in the environment.
#pragma once

#include <optional>
#include <sys/types.h>

struct QVStartupDiscFacts {
    uid_t uid = 0;
    bool rootExamined = true;   // the file-system statistics of "/" could be read
    bool rootReadOnly = false;  // "/" is mounted read-only
    std::optional<bool> chosen; // the switch, else the environment
};

namespace QVStartupDiscMode {

// The mode the facts give: a choice wins, else the detection.
bool decide(const QVStartupDiscFacts& facts);
// The facts of this process: its user, "/", its arguments and environment.
QVStartupDiscFacts factsOfThisProcess(int argc, const char* const* argv);

}  // namespace QVStartupDiscMode
