// How the driver opens a disk its user may not open: through diskgrant, as
// the main window's device opener does, started on first need (the
// environment variable QVDRIVE_DISKGRANT names another copy of the helper,
// such as a test's). The requests may ask the user through polkit's agent.
#pragma once

#include <string>

// Opens a path read-only or read-write (`exclusive`: read-write with
// O_EXCL, the disk's claim); a block device whose open is refused for lack
// of permission is opened through diskgrant. A descriptor, or -1 with errno.
int qvdrive_open_disk(const std::string& path, bool writable, bool exclusive);
