// The disk list's rules that need no window: which disks the start-up-disc
// mode hides, which description changes keep a disk selected, and the text
// of a mount, unmount or eject failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QVDiskRules {

// A mount point of the running system's own: "/" and the system folders
// ("/usr", "/var", "/boot", "/boot/efi", "/home", ...) and the folders that
// hold other disks' mount points ("/media", "/mnt", "/run/media") are
// matched exactly; the live system's trees ("/run/live/...", "/lib/live/...")
// by their prefix. A disk mounted at "/media/stick" is the user's.
bool isSystemMountPoint(const std::string& path);

// Whether a change of these description keys leaves the selected disk as it
// is: only its volume name, media icon or volume path changed.
bool changeKeepsSelection(const std::vector<std::string>& changedKeys);

// The alert text of a failed mount, unmount or eject: the reason, or without
// one the error code in eight hexadecimal digits with the system's text for
// it; then the advice. The result is shown as it stands, never as a format.
std::string failureText(const std::string& reason, uint32_t errorCode, const std::string& codeText);

}  // namespace QVDiskRules
