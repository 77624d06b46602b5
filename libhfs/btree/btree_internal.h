// Library-internal helpers shared by the tree, cache and iterator sources.
#pragma once

#include "libhfs/btree/btree.h"

// Frees every cached element and the handle (no writes).
void bt_destroy(BTree* tree);
void bt_cache_release_all(BTree* tree);
// At close: waits for other threads' iterators to leave, reports and frees
// the closing thread's, and reports buffers still referenced.
void bt_detach_iterators_at_close(BTree* tree);
void bt_report_leaks(BTree* tree);
