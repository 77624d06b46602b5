// Locates the program's bundle resources (resources/ of the source tree).
#pragma once

#include <string>

// The path of resource "name.ext", or an empty string when it is missing.
// Looked for, in order, in $QV_RESOURCE_DIR, in the build's resource folder,
// in $QV_SOURCE_DIR/resources and in the source tree's resources folder.
std::string qv_resource_path(const std::string& name, const std::string& ext);
