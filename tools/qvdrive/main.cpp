// qvdrive: the headless driver of the partition model (see tools/README.md).
#include <charconv>
#include <cstring>
#include <iostream>

#include "shared/controller/PartMapController.h"
#include "tools/qvdrive/Commands.h"

namespace {
int usage() {
    std::cerr << "usage: qvdrive [--block-size N] COMMAND ARGS...\n";
    for (const auto& c : driveCommands()) std::cerr << "  qvdrive " << c.name << " " << c.usage << "\n";
    return kExitUsage;
}

// Options are read only before the command name; whatever follows the name, even with leading
// dashes, goes to the command as an argument.
int runCommand(int argc, char** argv) {
    DriveOptions options;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i++) {
        if (std::strcmp(argv[i], "--block-size") == 0 && i + 1 < argc) {
            const char* s = argv[++i];
            auto [p, ec] = std::from_chars(s, s + std::strlen(s), options.blockSize);
            // The number must use up the whole value: 512 passes, while 512k stops at the k and
            // gets the usage text.
            if (ec != std::errc() || *p != '\0') return usage();
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();
    const std::string name = argv[i++];
    std::vector<std::string> args(argv + i, argv + argc);
    for (const auto& c : driveCommands()) {
        if (name != c.name) continue;
        if (args.size() < c.minArgs || args.size() > c.maxArgs) return usage();
        const int status = c.run(args, options);
        // A command reports bad arguments by returning kExitUsage, and the usage text is printed
        // here for it.
        return status == kExitUsage ? usage() : status;
    }
    return usage();
}
}  // namespace

int main(int argc, char** argv) {
    // Parsing sits in its own function so that its early returns, usage errors included, still
    // reach the shutdown below.
    const int status = runCommand(argc, argv);
    // No thread posts to what the exit takes down.
    PartMapController::shutDownAtQuit();
    return status;
}
