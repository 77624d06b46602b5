// The B-tree library of the HFS engine: trees in the HFS+ node format, kept
// in a file of an owner (the HFS special file that holds the tree). Every
// read, write, growth, lock and log line goes through the owner operations
// at the end of this header, which the engine's glue provides.
//
// Everything read from a tree file is checked before use: node size and
// header at open, every node when read (kinds, heights, links inside the
// tree, record offsets increasing and inside the node, keys inside their
// records and within the tree's maximum), node numbers past the tree refused,
// and walks along the leaf chain bounded by the tree's node count.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct BTreeIterator;

// (search key, its length, record key, its length, owner) -> <0, 0, >0.
typedef int (*bt_key_compare_fn)(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB, void* owner);
typedef void (*bt_print_fn)(const void* bytes, uint32_t length);

// Node kinds.
inline constexpr int8_t BT_LEAF_NODE = -1;
inline constexpr int8_t BT_INDEX_NODE = 0;
inline constexpr int8_t BT_HEADER_NODE = 1;
inline constexpr int8_t BT_MAP_NODE = 2;

// Header attribute bits.
inline constexpr uint32_t BT_BIG_KEYS = 2;
inline constexpr uint32_t BT_VARIABLE_INDEX_KEYS = 4;

inline constexpr uint32_t BT_NODE_DESCRIPTOR_SIZE = 14;
inline constexpr uint32_t BT_NODE0_SIZE = 250;  // descriptor, header, user data, first map bytes
inline constexpr uint32_t BT_MIN_NODE_SIZE = 512;
inline constexpr uint32_t BT_MAX_NODE_SIZE = 32768;
inline constexpr uint32_t BT_HASH_CHAINS = 1024;
inline constexpr uint32_t BT_CACHE_LIMIT = 128;
inline constexpr uint32_t BT_NO_NODE = ~0u;

// Tree error codes (bt_error).
enum {
    BT_ERR_WRITE = 1,
    BT_ERR_READ = 2,
    BT_ERR_RELEASE = 3,
    BT_ERR_EXTEND = 4,
    BT_ERR_RANGE = 5,
    BT_ERR_CHECK = 6,
    BT_ERR_COUNT_DIFFERS = 8,   // clone: leaf record counts differ afterwards
    BT_ERR_CHAIN_LONGER = 9,    // the leaf chain holds more records than the header says
    BT_ERR_CHAIN_KIND = 10,     // a node in the leaf chain is no leaf
    BT_ERR_STOPPED = 11,        // a callback asked to stop
    BT_ERR_SCAN_READ = 12,      // the scan's reader failed
    BT_ERR_SCAN_STRUCTURE = 13, // a child out of range or referenced twice, or map and tree differ
};
// Added to an iterator error to give the tree error of an insert or a clone.
inline constexpr uint32_t BT_ERR_INSERT_BASE = 0x1000;
inline constexpr uint32_t BT_ERR_CLONE_BASE = 0x5000;

// Iterator error codes (bti_error).
enum {
    BTI_ERR_READ = 1,
    BTI_ERR_EMPTY = 3,
    BTI_ERR_HEIGHT = 4,
    BTI_ERR_SPACE = 5,
    BTI_ERR_NO_NEXT = 6,
    BTI_ERR_NO_PREV = 7,
    BTI_ERR_ZERO_CHILD = 8,
    BTI_ERR_KIND = 9,
    BTI_ERR_EXISTS = 10,
    BTI_ERR_DELETE_EMPTY = 11,
    BTI_ERR_PARENT = 12,
};

// Host-order node descriptor.
struct BTNodeDescriptor {
    uint32_t fLink;
    uint32_t bLink;
    int8_t kind;
    uint8_t height;
    uint16_t numRecords;
    uint16_t reserved;
};

// Host-order header record.
struct BTreeHeader {
    uint16_t treeDepth;
    uint32_t rootNode;
    uint32_t leafRecords;
    uint32_t firstLeafNode;
    uint32_t lastLeafNode;
    uint16_t nodeSize;
    uint16_t maxKeyLength;
    uint32_t totalNodes;
    uint32_t freeNodes;
    uint16_t reserved1;
    uint32_t clumpSize;
    uint8_t btreeType;
    uint8_t keyCompareType;
    uint32_t attributes;
    uint32_t reserved3[16];
};

// Buffer element flags.
inline constexpr uint32_t BTB_FREE = 2;
inline constexpr uint32_t BTB_LOADING = 4;
inline constexpr uint32_t BTB_LOAD_FAILED = 8;
inline constexpr uint32_t BTB_WRITE_FAILED = 16;  // dirty, its last write failed: never evicted

// One cached node; its bytes follow the element.
struct bt_buffer {
    bt_buffer* next;          // hash chain
    bt_buffer** prevLink;
    bt_buffer* dirtyNext;     // null when clean
    bt_buffer* dirtyPrev;
    bt_buffer* lruNext;       // itself when not in the LRU list
    bt_buffer* lruPrev;
    uint32_t node;
    uint32_t flags;
    uint32_t refcnt;
    BTreeIterator* iterators;
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    static bt_buffer* of(const void* bytes) {
        return reinterpret_cast<bt_buffer*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(bytes))) - 1;
    }
};

struct BTree {
    uint8_t* headerNode;      // node 0, referenced while open
    BTreeHeader header;
    uint32_t error;
    void* owner;
    bt_key_compare_fn compare;
    bt_print_fn keyPrinter;
    bt_print_fn dataPrinter;
    bool readOnly;            // nothing is ever marked dirty or written
    bool writeFailed;         // a node write failed: sticky until close, which answers -1
    std::recursive_mutex cacheLock;
    std::mutex loadLock;
    std::condition_variable loadCond;
    std::recursive_mutex iterLock;
    std::condition_variable_any iterCond;
    bt_buffer* spare;         // node ~0: where iterators on no node hang
    bt_buffer* freeHead;
    uint32_t freeCount;
    bt_buffer* hash[BT_HASH_CHAINS];
    bt_buffer lru;            // sentinel
    uint32_t lruCount;
    bt_buffer dirty;          // sentinel
    std::thread::id ownerThread;
    uint8_t* zeroNode;
};

// Opening, creating, closing, growing.
BTree* bt_open(void* owner, bt_key_compare_fn compare);
BTree* bt_create(void* owner, bt_key_compare_fn compare, uint32_t nodeSize, uint32_t maxKeyLength,
                 uint32_t attributes, uint32_t nodeCount);
// Writes every dirty node and releases the tree. 0, or -1 when any node
// write of the tree failed since it was opened (the tree error is 1).
int bt_close(BTree* tree);
int bt_extend_tree(BTree* tree, uint32_t nodes);
uint32_t bt_error(const BTree* tree);
void bt_set_error(BTree* tree, uint32_t code);
void bt_set_printers(BTree* tree, bt_print_fn keyPrinter, bt_print_fn dataPrinter);

// Node buffers.
uint8_t* bt_get_buffer(BTree* tree, uint32_t node);
uint8_t* bt_get_empty_buffer(BTree* tree, uint32_t node);
int bt_release_buffer(BTree* tree, uint8_t* bytes);
void bt_mark_buffer_dirty(BTree* tree, uint8_t* bytes);
void bt_clear_buffer_dirty(BTree* tree, uint8_t* bytes);
int bt_flush_buffer(BTree* tree, uint8_t* bytes);
// 0, or -1 when a write failed now or earlier (sticky).
int bt_flush_all(BTree* tree);
int bt_flush_header(BTree* tree);
void bt_write_header(BTree* tree);
int bt_check_node_internal(BTree* tree, const uint8_t* bytes, uint32_t node);

// Inserting a record where a search finds its key (the caller holds the
// owner's volume lock). 0, or -1 with the iterator error plus 0x1000 as the
// tree error; a failed insert leaves the tree as it was.
int bt_insert_record_unsafe(BTree* tree, const void* key, uint32_t keyLength, const void* data, uint32_t dataLength);

// Node allocation. bt_reserve_nodes makes sure more than `count` nodes are
// free, growing the tree file when needed; bt_alloc_node answers a node
// taken from the map (0 on failure, tree error 4); bt_free_node gives one
// back and zeroes it (node 0 is ignored).
int bt_reserve_nodes(BTree* tree, uint32_t count);
uint32_t bt_alloc_node(BTree* tree);
int bt_free_node(BTree* tree, uint32_t node);

// Copying every leaf record of `source` into `destination`. Callbacks take
// the caller's context first:
// - progress (leaf records of the source, records done) -> 0 to stop;
// - filter (destination, source, key, key length, data, data length) -> 0 to skip the record;
// - rekey (in/out key buffer, from malloc, in/out buffer size) -> new key
//   length, 0 to fail: called when the destination already holds the key;
// - insert (iterator on the new record, key, key length, data, data length)
//   -> negative to fail: called after every insert, may edit the record.
typedef int (*bt_clone_progress_fn)(void* context, uint32_t leafRecords, uint32_t done);
typedef int (*bt_clone_filter_fn)(void* context, BTree* destination, BTree* source, const void* key,
                                  uint32_t keyLength, const void* data, uint32_t dataLength);
typedef uint32_t (*bt_clone_rekey_fn)(void* context, uint8_t** key, uint32_t* size);
typedef int (*bt_clone_insert_fn)(void* context, BTreeIterator* it, const void* key, uint32_t keyLength,
                                  const void* data, uint32_t dataLength);
int bt_clone(BTree* source, BTree* destination, void* context, bt_clone_filter_fn filter, bt_clone_rekey_fn rekey,
             bt_clone_insert_fn insert, bt_clone_progress_fn progress, int checkCounts);
uint32_t bt_clone_estimate_nodes(BTree* source);

// The structure check: 0 consistent, 1 inconsistent, 2 the check could not
// be completed; one log line per finding. With `rebuildMap` the node map is
// rebuilt in memory from the nodes reached and written only when the whole
// check passed. Progress gets (nodes checked, nodes in use). Besides the
// structure, keys must rise strictly within each node and along the leaf
// chain, the leaves must hold the header's leaf record count, and the file
// every node the header counts. With `rebuildMap` and `mapMatches`, a tree
// found consistent also answers whether the map on disk and the header's
// free count say what the nodes reached say (1, else 0; -1 when not asked).
typedef void (*bt_check_progress_fn)(uint32_t checked, uint32_t inUse);
int bt_check_consistency(BTree* tree, int rebuildMap, bt_check_progress_fn progress, int* mapMatches = nullptr);

// Every leaf record in file order, read by a thread of its own in pieces of
// up to 16 MiB; the caller keeps the tree unchanged meanwhile and holds no
// volume lock the reader could need. The callback answers nonzero to stop
// (tree error 11). Unless `skipStructureCheck`, every node the map holds
// must be referenced exactly once (error 13). A failed read gives error 12
// and, in `failure`, the first argument and the code of the reader's newest
// HFS error.
typedef int (*bt_scan_fn)(const void* key, uint32_t keyLength, const void* data, uint32_t dataLength,
                          void* context);
int bt_scan_leaf_records(BTree* tree, bt_scan_fn callback, void* context, uint32_t failure[2],
                         int skipStructureCheck);

// Node bytes in host order.
BTNodeDescriptor bt_node_descriptor(const uint8_t* bytes);
uint16_t bt_record_offset(const BTree* tree, const uint8_t* bytes, uint32_t index);

// Owner operations, provided by the engine (libhfs/hfs_btree.cpp). Reads
// and writes answer the bytes moved or -1.
int64_t hfs_btree_read(uint64_t offset, void* buffer, uint32_t length, void* owner);
int64_t hfs_btree_write(uint64_t offset, const void* buffer, uint32_t length, void* owner);
int hfs_btree_extend(uint32_t* nodes, uint32_t nodeSize, void* owner);
int hfs_btree_close(void* owner);
int hfs_btree_writable(void* owner);
uint64_t hfs_btree_last_error();
void hfs_btree_log(void* owner, const char* path, uint32_t line, void* caller, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void hfs_btree_lock(void* owner);
int hfs_btree_trylock(void* owner);
void hfs_btree_unlock(void* owner);

#define BT_LOG(tree, ...) \
    hfs_btree_log((tree)->owner, __FILE__, static_cast<uint32_t>(__LINE__), __builtin_return_address(0), __VA_ARGS__)
#define BT_ASSERT(e) \
    ((e) ? (void)0 : bt_assert_failed(#e, __func__, static_cast<uint32_t>(__LINE__), __FILE__))
