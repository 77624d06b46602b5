// Start-up setting of the raw device layer: the driver-workaround version
// list from the application's information dictionary.
#pragma once

class Value;

// The information-dictionary key holding the version list.
inline constexpr const char* kHVAHCIDriverBugWorkaroundVersions = "HVAHCIDriverBugWorkaroundVersions";

// Hands the key's string value to hv_fd_set_ahci_workaround_versions; when
// the key is absent or not a string no list is set. Call once at start-up,
// before any device handle is made.
void HVApplyDriverWorkaroundVersions(const Value& infoDictionary);
