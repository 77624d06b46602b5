// Library-internal helpers shared by the tree, cache, iterator, allocation,
// record-edit, check and scan sources.
#pragma once

#include <functional>

#include "libhfs/btree/btiter.h"
#include "libhfs/btree/btree.h"

// Frees every cached element and the handle (no writes).
void bt_destroy(BTree* tree);
void bt_cache_release_all(BTree* tree);
// At close: waits for other threads' iterators to leave, reports and frees
// the closing thread's, and reports buffers still referenced.
void bt_detach_iterators_at_close(BTree* tree);
void bt_report_leaks(BTree* tree);
// Copies the cached bytes of a node into `out` (nodeSize bytes); false when
// the node is not cached.
bool bt_cached_node(BTree* tree, uint32_t node, uint8_t* out);

// Moves the iterator onto no node (the spare buffer).
void bti_detach(BTreeIterator* it);

// The first node number past the nodes the tree's map covers today.
uint64_t bt_map_boundary(const BTree* tree);

// Visits the map records in chain order (the header node's map record, then
// each map node's along the fLink chain, bounded by the node count) with the
// record's bytes, its length and the first node it covers; the iterator
// stands on the record's node during the call. `visit` answers true to stop.
// 1 stopped, 0 walked to the end, -1 the map could not be reached (a chain
// node unreadable or not a map node).
int bt_map_walk(BTreeIterator* map, const std::function<bool(uint8_t* record, uint32_t length, uint64_t first)>& visit);

// Sets or clears one node's bit; the old bit in *old. 0, or -1 when the node
// lies past the map or the map cannot be reached.
int bt_map_set(BTreeIterator* map, uint32_t node, bool value, int* old);

// Waits, holding `lock` on the tree's iterator mutex, until no iterator of
// another thread stands on any of the nodes.
void bt_wait_foreign_iterators(BTree* tree, std::unique_lock<std::recursive_mutex>& lock, const uint8_t* const* nodes,
                               uint32_t count);

// The piece size of the bulk scan (16 MiB; smaller in tests).
extern uint32_t bt_scan_piece_limit;
