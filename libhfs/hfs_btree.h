// Binding of the volume's B-trees to its special files.
#pragma once

#include "libhfs/hfs_volume.h"

// Opens the extents overflow and catalog trees of a volume whose header is
// parsed and whose cache is set, with the key orders and printers of the
// volume's kind; the special files become writable with the volume.
// 0, or -1 with error 27 or 28.
int hfs_open_btrees(hfs_volume* vol);
void hfs_close_btrees(hfs_volume* vol);
