#pragma once

#include <string>
#include <vector>

struct DriveOptions;

// qvdrive ntfs info|ls|cat|put|check|used IMAGE ...
int cmdNtfs(const std::vector<std::string>& args, const DriveOptions& options);
