/*
 * Collects the facts about the process in one function and judges them in another, so decide
 * depends on nothing but its argument.
 */
#include "gui/app/QVStartupDiscMode.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace QVStartupDiscMode {

bool decide(const QVStartupDiscFacts& facts) {
    if (facts.chosen) return *facts.chosen;
    return facts.uid == 0 && (!facts.rootExamined || facts.rootReadOnly);
}

QVStartupDiscFacts factsOfThisProcess(int argc, const char* const* argv) {
    QVStartupDiscFacts f;
    f.uid = ::getuid();
    struct statvfs st;
    if (::statvfs("/", &st) != 0)
        f.rootExamined = false;
    else
        f.rootReadOnly = (st.f_flag & ST_RDONLY) != 0;
    // Read before the arguments, so a switch overrides the environment. Values other than "1" and
    // "0" leave the choice open.
    if (const char* env = std::getenv("QUORVANE_STARTUP_DISC_MODE"); env && *env) {
        if (std::strcmp(env, "1") == 0) f.chosen = true;
        if (std::strcmp(env, "0") == 0) f.chosen = false;
    }
    for (int i = 1; i < argc; ++i) {
        // The loop does not stop at a match: of several switches, the last one counts.
        if (std::strcmp(argv[i], "--startup-disc-mode") == 0) f.chosen = true;
        if (std::strcmp(argv[i], "--no-startup-disc-mode") == 0) f.chosen = false;
    }
    return f;
}

}  // namespace QVStartupDiscMode
