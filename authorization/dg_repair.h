// Repair of the installed file's owner and set-uid bit.
#pragma once

// Only for a process whose real user is root, and only through the running
// image itself (/proc/self/exe), never through a path: owner root, mode
// without group and other write, plus set-uid.
void dg_self_repair(void);
