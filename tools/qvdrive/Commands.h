// The driver's subcommands: one table, looked up by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DriveOptions {
    uint32_t blockSize = 512;  // block size of an image file
};

// Exit statuses.
enum { kExitOK = 0, kExitFailed = 1, kExitUsage = 2 };

struct DriveCommand {
    const char* name;
    const char* usage;   // the arguments after the name
    size_t minArgs;      // arguments after the name
    size_t maxArgs;
    int (*run)(const std::vector<std::string>& args, const DriveOptions& options);
};

const std::vector<DriveCommand>& driveCommands();

class PartMapController;
// Waits for the support objects' background analyses on the controller and
// runs what they hand to the main thread; true when any had run.
bool settleSupportJobs(PartMapController& controller);
