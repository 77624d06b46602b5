// Driver-workaround decision of the raw device handle: the version-list
// grammar and matcher, and the lookup of a block device's driver version.
#pragma once

#include <cstdint>
#include <string>

struct hv_version {
    unsigned a = 0, b = 0, c = 0;
};

// Matches a version against a comma-separated list of items "a.b.c",
// "a.b.c-x.y.z" (inclusive range) or "a.b.c-" (that version and above).
// A malformed item ends the scan with no match.
bool hv_version_list_matches(const char* list, hv_version version);

// Looks up the driver serving block device major:minor under a sysfs tree:
// resolves <root>/dev/block/M:m and walks up the device's ancestors to the
// first with a driver named "ahci"; its version is the module's "version"
// attribute, <root>/module/ahci/version, parsed as "%u.%u.%u". Answers false
// when there is no such driver or its version does not parse.
bool hv_ahci_driver_version(const std::string& sysfs_root, unsigned major, unsigned minor,
                            hv_version* out);
