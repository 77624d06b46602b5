// The HFS, HFS+ and HFSX engine: C-style API over the volume handle.
#pragma once

#include "libhfs/hfs_compare.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"
