// The authority that decides whether the caller may have a right. The
// installed tool asks polkit; the test build links a table of its own
// instead (chosen when the program is linked, never at run time).
#pragma once

#include "authorization/dg_caller.h"
#include "authorization/dg_device.h"

// polkit actions: one disk for reading, one disk for writing (the disk in the
// detail "device"), every disk.
inline constexpr const char* kDGActionReadDisk = "com.halvorn.readpartitionmap.disk";
inline constexpr const char* kDGActionWriteDisk = "com.halvorn.repartition.disk";
inline constexpr const char* kDGActionAllDisks = "com.halvorn.repartition";

enum dg_verdict { DG_GRANTED, DG_REFUSED, DG_DISMISSED, DG_FAILED };

// Called first thing in main, before the environment is cleared.
void dg_authority_init(void);
// device is the resolved device for the per-disk actions, null for all disks.
dg_verdict dg_authority_check(const dg_caller* caller, const char* action, const dg_device* device, int interactive);
