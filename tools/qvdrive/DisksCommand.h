#pragma once

#include <string>
#include <vector>

struct DriveOptions;

int cmdDisks(const std::vector<std::string>& args, const DriveOptions& options);
