// Shrinks run on a copy of a volume kept in memory: what would happen,
// answered before the first write. The copy is the volume seen through a
// cache of its own that keeps every write in memory and turns every block
// move into a mapping of the moved blocks onto their source (no data is
// copied), over the volume's cache, which it never writes. From it, the
// smallest size a shrink reaches.
#pragma once

#include <cstdint>

#include "libhfs/hfs_volume.h"

// Whether hfs_resize_plain of the volume (HFS+ or HFSX, no wrapper) to
// `newSize` bytes succeeds: 0, or -1 with the shrink's own errors recorded
// (153 or 52 above all; another when the copy cannot be opened for writing).
// Nothing is written through the volume's cache; pending node and record
// changes of a writable handle are flushed into it first.
int hfs_resize_dry_run(hfs_volume* vol, uint64_t newSize);

// The smallest block count, found by dry runs, that a shrink of the volume
// reaches (its total when none below it does); each answer is one a dry run
// reached. 0, or -1 when no dry run can be made (the volume cannot be
// opened for writing): the caller falls back to the blocks in use.
int hfs_reachable_minimum_blocks(hfs_volume* vol, uint32_t* blocks);
