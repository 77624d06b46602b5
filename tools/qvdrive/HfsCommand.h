#pragma once

#include <string>
#include <vector>

struct DriveOptions;

// qvdrive hfs header|ls IMAGE ...
int cmdHfs(const std::vector<std::string>& args, const DriveOptions& options);
