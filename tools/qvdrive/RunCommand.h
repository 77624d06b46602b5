// `qvdrive run`: hands a list of operations to the operations controller as
// the main window would, prints the map after the queue and, with --commit,
// performs the queue.
#pragma once

#include <string>
#include <vector>

#include "tools/qvdrive/Commands.h"

int cmdRun(const std::vector<std::string>& args, const DriveOptions& options);
// `qvdrive repair`: commits the repair of a disk whose move was interrupted.
int cmdRepair(const std::vector<std::string>& args, const DriveOptions& options);
