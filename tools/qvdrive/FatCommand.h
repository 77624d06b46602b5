#pragma once

#include <string>
#include <vector>

struct DriveOptions;

// qvdrive fat info|cat|put|format|resize|limits IMAGE ...
int cmdFat(const std::vector<std::string>& args, const DriveOptions& options);
