// The cursor of the B-tree library: it stands on one record of one node,
// keeps that node referenced, reads keys and data, walks the leaf chain,
// searches, and edits records inside one node. Operations ending in _unsafe
// expect the caller to hold the owner's volume lock.
#pragma once

#include <cstdint>
#include <thread>

#include "libhfs/btree/btree.h"

struct BTreeIterator {
    BTreeIterator* next;       // in the iterator list of its node's buffer
    BTreeIterator* prev;
    BTree* tree;
    uint32_t node;             // BT_NO_NODE while on no node
    uint32_t record;           // may equal numRecords: after the last record
    uint32_t error;
    uint8_t* buffer;           // the referenced node bytes
    std::thread::id ownerThread;
    uint32_t linkSteps;        // nodes entered along links since the last positioning
};

// One level of a search path: the node and record taken at that height.
struct BTreePathEntry {
    uint32_t node;
    uint32_t record;
};
// A path has room for every level of the deepest tree that opens.
inline constexpr uint32_t BT_MAX_PATH = 34;

BTreeIterator* bt_iterator(BTree* tree);
int bti_release(BTreeIterator* it);
uint32_t bti_error(const BTreeIterator* it);
void bti_set_error(BTreeIterator* it, uint32_t code);
int bti_node_type(const BTreeIterator* it);
uint32_t bti_node_height(const BTreeIterator* it);
uint8_t* bti_buffer(const BTreeIterator* it);
void bti_mark_dirty(BTreeIterator* it);
int bti_init_node(BTreeIterator* it, uint32_t node, int kind, uint32_t height);
int bti_goto_record(BTreeIterator* it, uint32_t node, int32_t record);
int bti_goto_first_record_unsafe(BTreeIterator* it);
int bti_goto_first_index_record_unsafe(BTreeIterator* it);
int bti_goto_map_record(BTreeIterator* it);
void bti_first_in_node(BTreeIterator* it);
void bti_goto_record_in_node(BTreeIterator* it, uint32_t index);
void bti_last_in_node(BTreeIterator* it);
int bti_next_in_node(BTreeIterator* it);
int bti_next_unsafe(BTreeIterator* it);
int bti_prev_unsafe(BTreeIterator* it);
const uint8_t* bti_record(BTreeIterator* it, uint32_t* length);
uint32_t bti_record_len(BTreeIterator* it, uint32_t index);
const uint8_t* bti_key(BTreeIterator* it, uint32_t* length);
const uint8_t* bti_data(BTreeIterator* it, uint32_t* length);
uint32_t bti_free_space(BTreeIterator* it);
int bti_find_key_unsafe(BTreeIterator* it, const void* key, uint32_t keyLength, BTreePathEntry* path);
int bti_find_key(BTreeIterator* it, const void* key, uint32_t keyLength, BTreePathEntry* path);
int bti_ll_insert_record(BTreeIterator* it, const void* record, uint32_t length);
int bti_ll_insert_key_and_data(BTreeIterator* it, const void* key, uint32_t keyLength, const void* data,
                               uint32_t dataLength);
void bti_ll_delete_record(BTreeIterator* it);
void bti_dump_node(BTreeIterator* it);

// The node map through an iterator: set a node's bit (0 / -1), or read it
// (the bit, 0 past the map, -1 when the map cannot be reached).
int bt_map_mark_node(BTreeIterator* map, uint32_t node);
int bt_map_test_node(BTreeIterator* map, uint32_t node);

// Inserting at the place a search left `location` (with the search's path);
// deleting the record `it` stands on (with the path of the search that found
// it). Both reserve every node they need and read every node they change
// before they change any, so a failure leaves the tree as it was. Iterator
// errors: 5 no room, 10 the key exists, 11 no record to delete, 12 the path
// does not lead to the node, 1 a node unreadable.
int bti_insert_record_unsafe(BTreeIterator* location, BTreePathEntry* path, const void* key, uint32_t keyLength,
                             const void* data, uint32_t dataLength);
int bti_delete_record_unsafe(BTreeIterator* it, BTreePathEntry* path);
