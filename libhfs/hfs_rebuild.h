// Rebuilding one of a volume's B-trees: every leaf record copied through the
// caller's callbacks into a new tree grown in space of its own (a handle no
// catalog record names, its blocks in its fork record), made durable, then
// named by the header in the tree file's place, so the tree file keeps its
// catalog node ID and its place in the volume header and no cut ever leaves
// a tree half changed; the old tree's blocks are freed after the switch.
#pragma once

#include <cstdint>

#include "libhfs/btree/btree.h"
#include "libhfs/hfs_volume.h"

// `tree` is the open tree of `treeFile`; on success it is replaced by the
// new tree (the old handle is gone). The context and callbacks go to
// bt_clone unchanged. 0 / -1; a failed or stopped copy leaves the old tree
// in use, unchanged, and the new one's blocks free.
int hfs_rebuild_btree(hfs_file* treeFile, BTree** tree, uint8_t keyCompareType, bt_key_compare_fn compare,
                      void* context, bt_clone_filter_fn filter, bt_clone_rekey_fn rekey, bt_clone_insert_fn insert,
                      bt_clone_progress_fn progress, int checkCounts);
