// The B-tree's edits and whole-tree operations on trees made in memory:
// splits, new roots and root collapse; allocation failures injected at every
// node an insert takes; the structure check on damaged trees (results, log
// lines, no writes); clone with its callbacks; the bulk scan.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BTreeModel.h"
#include "HfsSyntheticVolume.h"
#include "HfsTestSupport.h"
#include "HfsVolumeFixture.h"
#include "libfsutils/cache.h"
#include "libhfs/btree/btree_internal.h"
#include "libhfs/hfs.h"
#include "testkit/Wait.h"

using namespace hfstest;

namespace {

using Blocks = decltype(fattest::MemCache::blocks);

Key numbered(uint32_t n, uint32_t length = 20) {
    char head[16];
    std::snprintf(head, sizeof head, "%08u", n);
    Key k(head);
    k.resize(std::max<uint32_t>(length, 8), '.');
    return k;
}

// A tree of `count` records with keys 0, 2, 4, ... (so odd keys fall between).
BTree* make_tree(SyntheticVolume& sv, uint32_t nodeSize, uint32_t maxKey, uint32_t count, uint32_t keyLength,
                 uint32_t dataLength, std::map<Key, Data>* model) {
    BTree* tree = bt_create(sv.catalog(), model_key_compare, nodeSize, maxKey, 0, 2);
    if (!tree) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const Key k = numbered(2 * i, keyLength);
        Data d = "d" + std::to_string(i);
        d.resize(dataLength, '-');
        if (insert(tree, k, d) != 0) {
            ADD_FAILURE() << "insert " << k << " error " << bt_error(tree);
            return tree;
        }
        if (model) (*model)[k] = stored_data(d);
    }
    return tree;
}

uint32_t child_of(BTree* tree, uint32_t node, uint32_t record) {
    BTreeIterator* it = bt_iterator(tree);
    bti_goto_record(it, node, int32_t(record));
    uint32_t len = 0;
    const uint8_t* d = bti_data(it, &len);
    const uint32_t child = d && len >= 4 ? be32(d) : 0;
    bti_release(it);
    return child;
}

Key first_key_of(BTree* tree, uint32_t node) {
    BTreeIterator* it = bt_iterator(tree);
    bti_goto_record(it, node, 0);
    uint32_t len = 0;
    const uint8_t* k = bti_key(it, &len);
    const Key key = k ? Key(reinterpret_cast<const char*>(k) + 2, payload_length(k, len)) : Key();
    bti_release(it);
    return key;
}

TEST(HfsBTreeEdit, SplitsNewRootsAndCollapse) {
    LogLines log;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    BTree* tree = bt_create(sv.catalog(), model_key_compare, 512, 36, 0, 2);
    ASSERT_NE(tree, nullptr);
    // The first insert makes a one-leaf tree.
    ASSERT_EQ(insert(tree, numbered(10), "x"), 0);
    const uint32_t leaf = tree->header.rootNode;
    EXPECT_EQ(tree->header.treeDepth, 1u);
    EXPECT_NE(leaf, 0u);
    EXPECT_EQ(tree->header.firstLeafNode, leaf);
    EXPECT_EQ(tree->header.lastLeafNode, leaf);
    // A key already there: error 10, nothing changes.
    ASSERT_EQ(insert(tree, numbered(10), "y"), -1);
    EXPECT_EQ(bt_error(tree), BT_ERR_INSERT_BASE + BTI_ERR_EXISTS);
    EXPECT_EQ(tree->header.leafRecords, 1u);
    EXPECT_EQ(tree_records(tree)[numbered(10)], stored_data("x"));
    // Filling the leaf splits it: the new node goes to the left, the full
    // one stays last, and the new root holds two records, the left's first.
    uint32_t n = 11;
    while (tree->header.treeDepth == 1) ASSERT_EQ(insert(tree, numbered(n++), "x"), 0);
    EXPECT_EQ(tree->header.treeDepth, 2u);
    EXPECT_EQ(tree->header.lastLeafNode, leaf);
    const uint32_t left = tree->header.firstLeafNode;
    EXPECT_NE(left, leaf);
    const uint32_t root = tree->header.rootNode;
    uint8_t* rb = bt_get_buffer(tree, root);
    EXPECT_EQ(be16(rb + 10), 2u);
    bt_release_buffer(tree, rb);
    EXPECT_EQ(child_of(tree, root, 0), left);
    EXPECT_EQ(child_of(tree, root, 1), leaf);
    EXPECT_EQ(first_key_of(tree, root), first_key_of(tree, left));
    EXPECT_EQ(bt_check_consistency(tree, 0, nullptr), 0) << log.all();
    // Deleting the first record of the right leaf replaces its parent's key.
    const Key rightFirst = first_key_of(tree, leaf);
    ASSERT_EQ(remove(tree, rightFirst), 0);
    const Key newFirst = first_key_of(tree, leaf);
    EXPECT_NE(newFirst, rightFirst);
    {
        BTreeIterator* it = bt_iterator(tree);
        bti_goto_record(it, root, 1);
        uint32_t len = 0;
        const uint8_t* k = bti_key(it, &len);
        EXPECT_EQ(Key(reinterpret_cast<const char*>(k) + 2, payload_length(k, len)), newFirst);
        bti_release(it);
    }
    EXPECT_EQ(bt_check_consistency(tree, 0, nullptr), 0) << log.all();
    // Emptying the left leaf unlinks it and collapses the root onto the right.
    const std::map<Key, Data> all = tree_records(tree);
    for (const auto& r : all)
        if (r.first < newFirst) {
            ASSERT_EQ(remove(tree, r.first), 0);
        }
    EXPECT_EQ(tree->header.treeDepth, 1u);
    EXPECT_EQ(tree->header.rootNode, leaf);
    EXPECT_EQ(tree->header.firstLeafNode, leaf);
    EXPECT_EQ(bt_check_consistency(tree, 0, nullptr), 0) << log.all();
    // Deleting the last record empties the tree and gives its nodes back.
    for (const auto& r : tree_records(tree)) ASSERT_EQ(remove(tree, r.first), 0);
    EXPECT_EQ(tree->header.rootNode, 0u);
    EXPECT_EQ(tree->header.treeDepth, 0u);
    EXPECT_EQ(tree->header.firstLeafNode, 0u);
    EXPECT_EQ(tree->header.lastLeafNode, 0u);
    EXPECT_EQ(tree->header.leafRecords, 0u);
    EXPECT_EQ(bt_check_consistency(tree, 0, nullptr), 0);
    // A record that cannot fit an empty node is refused before anything.
    const Data huge(600, 'h');
    EXPECT_EQ(insert(tree, numbered(1), huge), -1);
    EXPECT_EQ(bt_error(tree), BT_ERR_INSERT_BASE + BTI_ERR_SPACE);
    bt_close(tree);
}

TEST(HfsBTreeEdit, AllocationEdgeCases) {
    LogLines log;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    // With exactly one free node, allocation first grows the tree.
    BTree* tree = bt_create(sv.catalog(), model_key_compare, 512, 36, 0, 2);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->header.freeNodes, 1u);
    EXPECT_EQ(bt_alloc_node(tree), 1u);
    EXPECT_GT(tree->header.totalNodes, 2u);
    EXPECT_EQ(bt_free_node(tree, 0), 0);  // ignored
    EXPECT_EQ(bt_free_node(tree, tree->header.totalNodes), -1);
    EXPECT_EQ(bt_error(tree), uint32_t(BT_ERR_RANGE));
    const uint32_t freeBefore = tree->header.freeNodes;
    EXPECT_EQ(bt_free_node(tree, 1), 0);
    EXPECT_EQ(tree->header.freeNodes, freeBefore + 1);
    EXPECT_EQ(bt_free_node(tree, 1), 0);  // already free: the count stays
    EXPECT_EQ(tree->header.freeNodes, freeBefore + 1);
    bt_close(tree);

    // A 3-byte map record: bytes past it count as in use.
    SyntheticVolume small;
    ASSERT_TRUE(small.ok());
    tree = bt_create(small.catalog(), model_key_compare, 512, 36, 0, 24);
    ASSERT_NE(tree, nullptr);
    struct Case {
        uint8_t bytes[3];
        uint32_t node;  // 0: none
    };
    for (const Case& c : {Case{{0xFF, 0xFF, 0xFF}, 0}, Case{{0xFF, 0xFF, 0xFE}, 23}, Case{{0xFF, 0x7F, 0xFF}, 8}}) {
        uint8_t* h = tree->headerNode;
        h[512 - 8] = 0x00;
        h[512 - 7] = 248 + 3;
        std::memcpy(h + 248, c.bytes, 3);
        EXPECT_EQ(bt_alloc_node(tree), c.node);
        if (!c.node) {
            EXPECT_EQ(bt_error(tree), uint32_t(BT_ERR_EXTEND));
        }
    }
    bt_close(tree);
}

// Marks every free node but the first `keep` as used; answers them.
std::vector<uint32_t> exhaust_map(BTree* tree, uint32_t keep) {
    std::vector<uint32_t> marked;
    BTreeIterator* map = bt_iterator(tree);
    uint32_t kept = 0;
    for (uint32_t n = 1; n < tree->header.totalNodes; ++n) {
        if (bt_map_test_node(map, n) != 0) continue;
        if (kept < keep) {
            ++kept;
            continue;
        }
        bt_map_mark_node(map, n);
        marked.push_back(n);
    }
    bti_release(map);
    return marked;
}

void unmark(BTree* tree, const std::vector<uint32_t>& nodes) {
    BTreeIterator* map = bt_iterator(tree);
    for (uint32_t n : nodes) bt_map_set(map, n, false, nullptr);
    bti_release(map);
}

TEST(HfsBTreeEdit, AllocationFailureAtEveryNodeOfASplitLeavesTheTreeAsItWas) {
    LogLines log;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    // Big keys in small nodes: an insert can split every level up to a new root.
    std::map<Key, Data> model;
    BTree* tree = make_tree(sv, 512, 200, 160, 150, 20, &model);
    ASSERT_NE(tree, nullptr);
    ASSERT_GE(tree->header.treeDepth, 4u);
    ASSERT_EQ(bt_close(tree), 0);
    const Blocks before = sv.memory()->blocks;
    // The insert that takes the most nodes.
    Key chosen;
    uint32_t most = 0;
    for (uint32_t i = 0; i < 160; ++i) {
        sv.memory()->blocks = before;
        tree = bt_open(sv.catalog(), model_key_compare);
        ASSERT_NE(tree, nullptr);
        const uint32_t free = tree->header.freeNodes;
        const Key k = numbered(2 * i + 1, 150);
        ASSERT_EQ(insert(tree, k, "new"), 0);
        if (free - tree->header.freeNodes > most) {
            most = free - tree->header.freeNodes;
            chosen = k;
        }
        bt_close(tree);
    }
    ASSERT_GE(most, 3u) << "no insert splits more than two levels";
    // Fail the allocation of each node in turn: through a map that runs out,
    // and through a tree file that cannot grow.
    for (int fileFull = 0; fileFull < 2; ++fileFull) {
        for (uint32_t k = 0; k < most; ++k) {
            SCOPED_TRACE(std::string(fileFull ? "file full" : "map exhausted") + " after " + std::to_string(k));
            sv.memory()->blocks = before;
            tree = bt_open(sv.catalog(), model_key_compare);
            ASSERT_NE(tree, nullptr);
            const uint32_t trueFree = tree->header.freeNodes;
            std::vector<uint32_t> marked;
            if (fileFull)
                tree->header.freeNodes = k;
            else
                marked = exhaust_map(tree, k);
            const uint32_t freeNodes = tree->header.freeNodes;
            const uint32_t depth = tree->header.treeDepth, root = tree->header.rootNode;
            EXPECT_EQ(insert(tree, chosen, "new"), -1);
            EXPECT_EQ(bt_error(tree), BT_ERR_INSERT_BASE + BTI_ERR_SPACE);
            EXPECT_EQ(tree->header.freeNodes, freeNodes);
            EXPECT_EQ(tree->header.treeDepth, depth);
            EXPECT_EQ(tree->header.rootNode, root);
            EXPECT_EQ(tree->header.leafRecords, model.size());
            EXPECT_EQ(tree_records(tree), model);
            if (fileFull) {
                tree->header.freeNodes = trueFree;
                bt_write_header(tree);
            } else {
                unmark(tree, marked);
            }
            EXPECT_EQ(bt_check_consistency(tree, 0, nullptr), 0) << log.all();
            // The map is as exact as before: nothing was leaked.
            EXPECT_EQ(bt_check_consistency(tree, 1, nullptr), 0);
            EXPECT_EQ(tree->header.freeNodes, trueFree);
            // And the same insert works once the nodes are there.
            EXPECT_EQ(insert(tree, chosen, "new"), 0);
            EXPECT_EQ(bt_check_consistency(tree, 0, nullptr), 0) << log.all();
            EXPECT_EQ(tree->header.leafRecords, model.size() + 1);
            bt_close(tree);
        }
    }
}

// Where a tree lies in the image, for edits of its bytes on disk.
struct Disk {
    SyntheticVolume& sv;
    uint32_t nodeSize;
    std::vector<uint8_t> node(uint32_t n) const { return sv.catalog_bytes(uint64_t(n) * nodeSize, nodeSize); }
    void put(uint32_t n, const std::vector<uint8_t>& bytes) const {
        cache_write(sv.memory(), uint64_t(SyntheticVolume::kCatalogStart) * SyntheticVolume::kBlock + uint64_t(n) * nodeSize,
                    bytes.data(), nodeSize);
    }
    void edit(uint32_t n, const std::function<void(uint8_t*)>& f) const {
        std::vector<uint8_t> b = node(n);
        f(b.data());
        put(n, b);
    }
};

void set32(uint8_t* p, uint32_t v) { SyntheticVolume::put32(p, v); }
void set16(uint8_t* p, uint32_t v) { SyntheticVolume::put16(p, v); }

// Offset of record i in a node.
uint32_t record_at(const uint8_t* b, uint32_t nodeSize, uint32_t i) { return be16(b + nodeSize - 2 * (i + 1)); }

TEST(HfsBTreeEdit, CheckOfDamagedTreesAnswersWithoutWriting) {
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    std::map<Key, Data> model;
    BTree* tree = make_tree(sv, 512, 36, 400, 20, 8, &model);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->header.treeDepth, 3u);
    const BTreeHeader h = tree->header;
    const uint32_t root = h.rootNode, firstLeaf = h.firstLeafNode, lastLeaf = h.lastLeafNode;
    const uint32_t index0 = child_of(tree, root, 0);
    const uint32_t leaf1 = child_of(tree, index0, 1);
    ASSERT_EQ(bt_close(tree), 0);
    const Disk disk{sv, 512};
    const Blocks sound = sv.memory()->blocks;
    // Header record fields at their offsets in node 0.
    auto header = [&](uint32_t offset, uint32_t value, int width) {
        return [=](const Disk& d) { d.edit(0, [&](uint8_t* b) { width == 2 ? set16(b + offset, value) : set32(b + offset, value); }); };
    };
    // Clears node n's bit in the header node's map record.
    auto clear_bit = [](uint32_t n) {
        return [=](const Disk& d) {
            const uint32_t mapNode = n < 2048 ? 0 : 2048;
            const uint32_t at = n < 2048 ? 248 + n / 8 : 14 + (n - 2048) / 8;
            d.edit(mapNode, [&](uint8_t* b) { b[at] &= uint8_t(~(0x80 >> (n % 8))); });
        };
    };
    struct Damage {
        const char* what;
        std::function<void(const Disk&)> edit;
        int result;
        const char* logged;
        int rebuildResult;  // a rebuild recomputes the map and the free count
    };
    const Damage cases[] = {
        {"sound", [](const Disk&) {}, 0, "", 0},
        {"more free nodes than nodes", header(40, h.totalNodes, 4), 1, "more free nodes than total nodes in b-tree", 0},
        {"too few nodes for the depth",
         [&](const Disk& d) {
             header(40, h.totalNodes - 5, 4)(d);
             header(14, 10, 2)(d);
         },
         1, "wrong number of nodes for b-tree depth", 1},
        {"no leaf records with a root", header(20, 0, 4), 1, "bad pointers in header node (root = ", 1},
        {"32 levels", header(14, 32, 2), 1, "b-tree too deep (32 levels, should be <32)", 1},
        {"root without depth", header(14, 0, 2), 1, "b-tree has root node, but depth is zero", 1},
        {"leaf not in the map", clear_bit(leaf1), 1, "is not market allocated in b-tree map", 0},
        {"map node not in the map", clear_bit(2048), 1, "map node 2048 is not marked allocated in b-tree map", 0},
        {"first leaf wrong", header(24, lastLeaf, 4), 1, "leftmost leaf node", 1},
        {"last leaf wrong", header(28, firstLeaf, 4), 1, "rightmost leaf node", 1},
        {"index key changed",
         [&](const Disk& d) { d.edit(root, [&](uint8_t* b) { b[record_at(b, 512, 1) + 1 + 2 + 3] ^= 0x01; }); }, 1,
         "keys out of order in b-tree node", 1},
        {"index key raised within its order",
         [&](const Disk& d) { d.edit(root, [&](uint8_t* b) { b[record_at(b, 512, 1) + 1 + 2 + 7] += 1; }); }, 1,
         "key mismatch for b-tree parent record", 1},
        {"two leaf records swapped",
         [&](const Disk& d) {
             d.edit(leaf1, [&](uint8_t* b) {
                 const uint32_t r0 = record_at(b, 512, 1), r1 = record_at(b, 512, 2), n = r1 - r0;
                 std::vector<uint8_t> first(b + r0, b + r1);
                 std::memmove(b + r0, b + r1, n);
                 std::memcpy(b + r1, first.data(), n);
             });
         },
         1, "keys out of order in b-tree node", 1},
        {"a leaf key twice",
         [&](const Disk& d) {
             d.edit(leaf1, [&](uint8_t* b) {
                 const uint32_t r0 = record_at(b, 512, 0), r1 = record_at(b, 512, 1);
                 std::memcpy(b + r1, b + r0, 1 + 20);
             });
         },
         1, "keys out of order in b-tree node", 1},
        {"a leaf's last key past the next leaf's first",
         [&](const Disk& d) {
             const std::vector<uint8_t> next = d.node(leaf1);
             d.edit(firstLeaf, [&](uint8_t* b) {
                 const uint32_t last = be16(b + 10) - 1;
                 std::memcpy(b + record_at(b, 512, last), next.data() + record_at(next.data(), 512, 0), 1 + 20);
             });
         },
         1, "does not follow the last key of the leaf before it", 1},
        {"leaf record count wrong", header(20, h.leafRecords + 1, 4), 1, "leaf records, the leaves hold", 1},
        {"two records name one child",
         [&](const Disk& d) {
             d.edit(root, [&](uint8_t* b) { set32(b + record_at(b, 512, 2) - 4, index0); });
         },
         1, "should point to node", 1},
        {"leaf chain skips a leaf",
         [&](const Disk& d) {
             const std::vector<uint8_t> l1 = d.node(leaf1);
             d.edit(firstLeaf, [&](uint8_t* b) { set32(b, be32(l1.data())); });
         },
         1, "key mismatch for b-tree parent record", 1},
        {"a leaf fails its own check", [&](const Disk& d) { d.edit(leaf1, [](uint8_t* b) { b[9] = 2; }); }, 1,
         "has height 2", 1},
        {"a child past the file",
         [&](const Disk& d) {
             header(36, h.totalNodes + 100, 4)(d);
             d.edit(index0, [&](uint8_t* b) { set32(b + record_at(b, 512, 1) - 4, h.totalNodes + 50); });  // the first child
         },
         1, "more than its file holds", 1},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        sv.memory()->blocks = sound;
        c.edit(disk);
        const Blocks damaged = sv.memory()->blocks;
        for (int rebuild = 0; rebuild < 2; ++rebuild) {
            LogLines log;
            tree = bt_open(sv.catalog(), model_key_compare);
            ASSERT_NE(tree, nullptr);
            const int r = bt_check_consistency(tree, rebuild, nullptr);
            EXPECT_EQ(r, rebuild ? c.rebuildResult : c.result) << rebuild << "\n" << log.all();
            if (!rebuild && *c.logged) {
                EXPECT_TRUE(log.holds(c.logged)) << log.all();
            }
            EXPECT_EQ(bt_close(tree), 0);
            // A failed check writes nothing.
            if (r != 0) {
                EXPECT_TRUE(sv.memory()->blocks == damaged);
            }
        }
    }
    // A rebuild mends a map that misses a node, and writes only the map.
    sv.memory()->blocks = sound;
    clear_bit(leaf1)(disk);
    tree = bt_open(sv.catalog(), model_key_compare);
    EXPECT_EQ(bt_check_consistency(tree, 1, nullptr), 0);
    bt_close(tree);
    EXPECT_TRUE(sv.memory()->blocks == sound);
    // A map that misses a node beside another fault: the rebuild fails and
    // the map stays as it was.
    clear_bit(leaf1)(disk);
    disk.edit(root, [&](uint8_t* b) { b[record_at(b, 512, 1) + 1 + 2 + 3] ^= 0x01; });
    const Blocks both = sv.memory()->blocks;
    tree = bt_open(sv.catalog(), model_key_compare);
    EXPECT_EQ(bt_check_consistency(tree, 1, nullptr), 1);
    bt_close(tree);
    EXPECT_TRUE(sv.memory()->blocks == both);
    // An empty tree with a sound header is consistent; progress counts nodes.
    SyntheticVolume empty;
    tree = bt_create(empty.catalog(), model_key_compare, 4096, 36, 0, 10);
    static uint32_t calls;
    calls = 0;
    EXPECT_EQ(bt_check_consistency(tree, 0, [](uint32_t, uint32_t) { ++calls; }), 0);
    EXPECT_EQ(calls, 1u);  // the header node
    bt_close(tree);
}

struct CloneContext {
    uint32_t progressCalls = 0, stopAt = ~0u, rekeys = 0, inserted = 0;
};

// Keeps keys whose tens digit is even.
bool kept(const char* payload) { return (payload[6] - '0') % 2 == 0; }

int even_keys(void*, BTree*, BTree*, const void* key, uint32_t, const void*, uint32_t) {
    return kept(static_cast<const char*>(key) + 2);
}

uint32_t add_tilde(void* c, uint8_t** key, uint32_t* size) {
    static_cast<CloneContext*>(c)->rekeys++;
    const uint32_t length = uint32_t((*key)[0] << 8 | (*key)[1]);
    if (length + 3 > *size) return 0;
    (*key)[2 + length] = '~';
    (*key)[0] = uint8_t((length + 1) >> 8);
    (*key)[1] = uint8_t(length + 1);
    return length + 3;
}

int mark_data(void* c, BTreeIterator* it, const void*, uint32_t, const void*, uint32_t dataLength) {
    static_cast<CloneContext*>(c)->inserted++;
    uint32_t length = 0;
    uint8_t* d = const_cast<uint8_t*>(bti_data(it, &length));
    if (!d || !length) return -1;
    d[0] = '!';
    bti_mark_dirty(it);
    return 0;
}

int count_progress(void* c, uint32_t, uint32_t done) {
    CloneContext* ctx = static_cast<CloneContext*>(c);
    ctx->progressCalls++;
    return done < ctx->stopAt;
}

int clone_locked(BTree* from, BTree* to, CloneContext* ctx, bt_clone_filter_fn filter, bt_clone_rekey_fn rekey,
                 bt_clone_insert_fn ins, int check) {
    hfs_btree_lock(from->owner);
    hfs_btree_lock(to->owner);
    const int r = bt_clone(from, to, ctx, filter, rekey, ins, count_progress, check);
    hfs_btree_unlock(to->owner);
    hfs_btree_unlock(from->owner);
    return r;
}

// A map that calls a live leaf free (its free count raised to match): the
// allocation that would hand that leaf to a split refuses, the insert fails
// with the tree's records as they were, and the leaf keeps its bytes. A
// free node holding an old copy of records no search reaches is taken.
TEST(HfsBTreeEdit, AllocationNeverHandsOutALiveNode) {
    LogLines log;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    std::map<Key, Data> model;
    BTree* tree = make_tree(sv, 512, 36, 200, 20, 8, &model);
    ASSERT_NE(tree, nullptr);
    const uint32_t leaf = tree->header.firstLeafNode;
    const uint32_t second = child_of(tree, child_of(tree, tree->header.rootNode, 0), 1);
    ASSERT_EQ(bt_close(tree), 0);
    const Disk disk{sv, 512};
    const Blocks sound = sv.memory()->blocks;
    auto mark_free = [&](uint32_t n) {
        disk.edit(0, [&](uint8_t* b) {
            b[248 + n / 8] &= uint8_t(~(0x80 >> (n % 8)));
            set32(b + 40, be32(b + 40) + 1);
        });
    };
    mark_free(leaf);
    tree = bt_open(sv.catalog(), model_key_compare);
    ASSERT_NE(tree, nullptr);
    int failed = 0;
    for (uint32_t i = 0; i < 400 && !failed; ++i) {
        const Key k = numbered(2 * i + 1);
        if (insert(tree, k, "new") != 0)
            failed = 1;
        else
            model[k] = stored_data("new");
    }
    EXPECT_EQ(failed, 1) << "no insert needed a node";
    EXPECT_TRUE(log.holds("is marked free in the b-tree map but holds records of the tree")) << log.all();
    EXPECT_EQ(bt_close(tree), 0);
    tree = bt_open(sv.catalog(), model_key_compare);
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(tree_records(tree) == model);
    bt_close(tree);

    // A stale copy: the second leaf's bytes in a node the map rightly calls free.
    sv.memory()->blocks = sound;
    tree = bt_open(sv.catalog(), model_key_compare);
    ASSERT_NE(tree, nullptr);
    const uint32_t spare = bt_alloc_node(tree);
    ASSERT_NE(spare, 0u);
    ASSERT_EQ(bt_free_node(tree, spare), 0);
    ASSERT_EQ(bt_close(tree), 0);
    disk.put(spare, disk.node(second));
    tree = bt_open(sv.catalog(), model_key_compare);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(bt_alloc_node(tree), spare);
    bt_close(tree);
}

TEST(HfsBTreeEdit, CloneWithFilterRekeyAndInsertCallbacks) {
    LogLines log;
    SyntheticVolume a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    std::map<Key, Data> model;
    BTree* source = make_tree(a, 512, 36, 300, 20, 6, &model);
    ASSERT_NE(source, nullptr);
    for (int i = 0; i < 128; ++i) source->headerNode[120 + i] = uint8_t(i ^ 0x5A);
    // Into a tree of another shape that already holds a few of the keys.
    BTree* destination = bt_create(b.catalog(), model_key_compare, 4096, 100, 0, 2);
    ASSERT_NE(destination, nullptr);
    std::map<Key, Data> expected;
    for (uint32_t i = 0; i < 20; ++i) {
        const Key k = numbered(4 * i, 20);
        ASSERT_EQ(insert(destination, k, "old"), 0);
        expected[k] = stored_data("old");
    }
    uint32_t rekeys = 0, keptCount = 0;
    for (const auto& r : model) {
        if (!kept(r.first.c_str())) continue;
        Data d = r.second;
        d[0] = '!';
        const bool there = expected.count(r.first) != 0;
        rekeys += there;
        ++keptCount;
        expected[there ? r.first + "~" : r.first] = d;
    }
    ASSERT_GT(rekeys, 0u);
    CloneContext ctx;
    ASSERT_EQ(clone_locked(source, destination, &ctx, even_keys, add_tilde, mark_data, 0), 0) << log.all();
    EXPECT_EQ(ctx.progressCalls, 300u);
    EXPECT_EQ(ctx.rekeys, rekeys);
    EXPECT_EQ(tree_records(destination), expected);
    EXPECT_EQ(std::memcmp(destination->headerNode + 120, source->headerNode + 120, 128), 0);
    EXPECT_EQ(bt_check_consistency(destination, 0, nullptr), 0) << log.all();
    bt_close(destination);

    // Without a rekey callback an existing key fails the clone.
    SyntheticVolume c;
    destination = bt_create(c.catalog(), model_key_compare, 4096, 100, 0, 2);
    ASSERT_EQ(insert(destination, model.begin()->first, "old"), 0);
    CloneContext plain;
    EXPECT_EQ(clone_locked(source, destination, &plain, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(bt_error(source), BT_ERR_CLONE_BASE);
    EXPECT_EQ(bt_error(destination), BT_ERR_CLONE_BASE + BTI_ERR_EXISTS);
    bt_close(destination);

    // A filter that skips records with counts checked: error 8 on both.
    SyntheticVolume e;
    destination = bt_create(e.catalog(), model_key_compare, 4096, 100, 0, 2);
    CloneContext counted;
    EXPECT_EQ(clone_locked(source, destination, &counted, even_keys, nullptr, nullptr, 1), -1);
    EXPECT_EQ(bt_error(source), uint32_t(BT_ERR_COUNT_DIFFERS));
    EXPECT_EQ(bt_error(destination), uint32_t(BT_ERR_COUNT_DIFFERS));
    EXPECT_TRUE(log.holds("Leaf record count differs after clone (from = 300, to = " + std::to_string(keptCount) + ")."))
        << log.all();
    // Progress answering 0 stops it: error 11.
    CloneContext stopping;
    stopping.stopAt = 10;
    SyntheticVolume f;
    BTree* third = bt_create(f.catalog(), model_key_compare, 4096, 100, 0, 2);
    EXPECT_EQ(clone_locked(source, third, &stopping, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(bt_error(third), uint32_t(BT_ERR_STOPPED));
    EXPECT_EQ(third->header.leafRecords, 10u);
    bt_close(third);
    bt_close(destination);

    // An empty source copies only its user data record.
    SyntheticVolume g, i;
    BTree* none = bt_create(g.catalog(), model_key_compare, 512, 36, 0, 2);
    for (int k = 0; k < 128; ++k) none->headerNode[120 + k] = uint8_t(k);
    BTree* target = bt_create(i.catalog(), model_key_compare, 512, 36, 0, 2);
    CloneContext idle;
    EXPECT_EQ(clone_locked(none, target, &idle, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(target->header.leafRecords, 0u);
    EXPECT_EQ(target->headerNode[120 + 77], 77);
    EXPECT_EQ(idle.progressCalls, 0u);
    bt_close(target);
    bt_close(none);
    // The estimate is the source's nodes in use.
    EXPECT_EQ(bt_clone_estimate_nodes(source), source->header.totalNodes - source->header.freeNodes);
    bt_close(source);
}

struct Scan {
    std::map<Key, Data> records;
    uint32_t stopAfter = ~0u;
};

int collect(const void* key, uint32_t keyLength, const void* data, uint32_t dataLength, void* context) {
    Scan* s = static_cast<Scan*>(context);
    const auto* k = static_cast<const uint8_t*>(key);
    s->records[Key(reinterpret_cast<const char*>(k) + 2, payload_length(k, keyLength))] =
        Data(static_cast<const char*>(data), dataLength);
    return s->records.size() >= s->stopAfter;
}

TEST(HfsBTreeEdit, BulkScanYieldsTheWalksRecords) {
    LogLines log;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    std::map<Key, Data> model;
    BTree* tree = make_tree(sv, 512, 36, 2000, 20, 10, &model);
    ASSERT_NE(tree, nullptr);
    // Some deletes leave free nodes between used ones.
    uint32_t n = 0;
    for (auto it = model.begin(); it != model.end(); ++n) {
        if (n % 3 == 0) {
            ASSERT_EQ(remove(tree, it->first), 0);
            it = model.erase(it);
        } else {
            ++it;
        }
    }
    ASSERT_EQ(tree_records(tree), model);
    const uint32_t pieceLimit = bt_scan_piece_limit;
    for (uint32_t piece : {pieceLimit, 3u * 512 + 100, 512u}) {
        SCOPED_TRACE(piece);
        bt_scan_piece_limit = piece;
        Scan s;
        uint32_t failure[2] = {9, 9};
        EXPECT_EQ(bt_scan_leaf_records(tree, collect, &s, failure, 0), 0) << log.all();
        EXPECT_EQ(s.records, model);
    }
    bt_scan_piece_limit = pieceLimit;
    // The callback stops it: error 11.
    Scan stop;
    stop.stopAfter = 5;
    EXPECT_EQ(bt_scan_leaf_records(tree, collect, &stop, nullptr, 1), -1);
    EXPECT_EQ(bt_error(tree), uint32_t(BT_ERR_STOPPED));
    // A reader failure: error 12 with the reader's newest HFS error.
    hfs_extent saved = sv.catalog()->dataFork.extents[0];
    sv.catalog()->dataFork.extents[0].startBlock = SyntheticVolume::kBlocks + 10;
    uint32_t failure[2] = {0, 0};
    Scan broken;
    EXPECT_EQ(bt_scan_leaf_records(tree, collect, &broken, failure, 0), -1);
    EXPECT_EQ(bt_error(tree), uint32_t(BT_ERR_SCAN_READ));
    EXPECT_EQ(failure[1], 86u);
    EXPECT_EQ(failure[0], sv.catalog()->fileID);
    sv.catalog()->dataFork.extents[0] = saved;
    // One that records no HFS error (the file ends early) fails the same way.
    const uint64_t logical = sv.catalog()->dataFork.logicalSize;
    sv.catalog()->dataFork.logicalSize = 512 * 100;
    failure[0] = failure[1] = 7;
    EXPECT_EQ(bt_scan_leaf_records(tree, collect, &broken, failure, 0), -1);
    EXPECT_EQ(bt_error(tree), uint32_t(BT_ERR_SCAN_READ));
    EXPECT_EQ(failure[1], 0u);
    sv.catalog()->dataFork.logicalSize = logical;
    // An index node naming one child twice fails the structure check: error 13.
    const uint32_t root = tree->header.rootNode;
    uint8_t* b = bt_get_buffer(tree, root);
    ASSERT_NE(b, nullptr);
    ASSERT_GE(be16(b + 10), 2u);
    const uint32_t child0 = child_of(tree, root, 0);
    set32(b + record_at(b, 512, 2) - 4, child0);
    bt_mark_buffer_dirty(tree, b);
    bt_release_buffer(tree, b);
    Scan twice;
    EXPECT_EQ(bt_scan_leaf_records(tree, collect, &twice, nullptr, 0), -1);
    EXPECT_EQ(bt_error(tree), uint32_t(BT_ERR_SCAN_STRUCTURE));
    // Skipping the structure check reads the leaves all the same.
    Scan skipped;
    EXPECT_EQ(bt_scan_leaf_records(tree, collect, &skipped, nullptr, 1), 0);
    EXPECT_EQ(skipped.records, model);
    bt_close(tree);
}

}  // namespace

namespace {

// Names in nested folders for an xorriso volume.
std::vector<std::string> judge_names() {
    std::vector<std::string> names;
    for (int d = 0; d < 5; ++d)
        for (int i = 0; i < 60; ++i)
            names.push_back((d ? "dir" + std::to_string(d) + "/" : std::string()) + "name" + std::to_string(i * 7 % 60) +
                            (i % 3 ? "" : "_longer_name_part"));
    return names;
}

// The image bytes as the cache over memory now holds them.
std::vector<uint8_t> image_of(fattest::MemCache* m, size_t size) {
    std::vector<uint8_t> out(size);
    cache_read(m, 0, out.data(), uint32_t(size));
    return out;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// An independent producer's trees pass the structure check and scan as the
// walk reads them; records deleted and inserted again in another order leave
// a catalog whose listing by fls is the same.
TEST(HfsBTreeEdit, XorrisoCatalogCheckedScannedAndRebuiltJudgedByFls) {
    if (!have_tool("fls")) return;
    LogLines log;
    TempDir dir;
    const std::string img = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, img, "EDITS", judge_names());
    ASSERT_GE(part.start, 0);
    const std::vector<uint8_t> image = read_file(img);
    const std::string at = " -o " + std::to_string(part.start) + " ";
    const RunResult listed = run("fls -r -p" + at + quote(img));
    ASSERT_EQ(listed.status, 0) << listed.out;
    OpenVolume v;
    ASSERT_EQ(v.open_memory(image, uint64_t(part.start) * 512, uint64_t(part.length) * 512, true), 0);
    BTree* catalog = v.catalog();
    EXPECT_EQ(bt_check_consistency(catalog, 0, nullptr), 0) << log.all();
    EXPECT_EQ(bt_check_consistency(v.get()->extentsTree, 0, nullptr), 0) << log.all();
    const Walk before = walk_leaves(catalog);
    ASSERT_EQ(before.keys.size(), catalog->header.leafRecords);
    struct Records {
        std::set<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> all;
    } scanned;
    ASSERT_EQ(bt_scan_leaf_records(
                  catalog,
                  [](const void* k, uint32_t kl, const void* d, uint32_t dl, void* c) {
                      const auto* kb = static_cast<const uint8_t*>(k);
                      const auto* db = static_cast<const uint8_t*>(d);
                      static_cast<Records*>(c)->all.emplace(std::vector<uint8_t>(kb, kb + kl),
                                                            std::vector<uint8_t>(db, db + dl));
                      return 0;
                  },
                  &scanned, nullptr, 0),
              0)
        << log.all();
    std::set<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> walked;
    for (size_t i = 0; i < before.keys.size(); ++i) walked.emplace(before.keys[i], before.data[i]);
    EXPECT_EQ(scanned.all, walked);
    // The catalog file has next to no free nodes: every other record that is
    // not first in its leaf goes out, then in again from the last to the
    // first, so each lands in the leaf it left.
    std::vector<size_t> moved;
    {
        BTreeIterator* it = bt_iterator(catalog);
        hfs_fs_lock(v.get());
        size_t i = 0;
        if (bti_goto_first_record_unsafe(it) == 0) do {
                if (it->record != 0 && i % 2) moved.push_back(i);
                ++i;
            } while (bti_next_unsafe(it) == 0);
        hfs_fs_unlock(v.get());
        bti_release(it);
    }
    ASSERT_GT(moved.size(), 100u);
    hfs_fs_lock(v.get());
    for (size_t i : moved) {
        BTreeIterator* it = bt_iterator(catalog);
        BTreePathEntry path[BT_MAX_PATH] = {};
        ASSERT_EQ(bti_find_key(it, before.keys[i].data(), uint32_t(before.keys[i].size()), path), 0);
        ASSERT_EQ(bti_delete_record_unsafe(it, path), 0) << log.all();
        bti_release(it);
    }
    EXPECT_EQ(bt_check_consistency(catalog, 0, nullptr), 0) << log.all();
    for (auto i = moved.rbegin(); i != moved.rend(); ++i) {
        ASSERT_EQ(bt_insert_record_unsafe(catalog, before.keys[*i].data(), uint32_t(before.keys[*i].size()),
                                          before.data[*i].data(), uint32_t(before.data[*i].size())),
                  0)
            << bt_error(catalog) << "\n" << log.all();
    }
    hfs_fs_unlock(v.get());
    EXPECT_EQ(bt_check_consistency(catalog, 0, nullptr), 0) << log.all();
    const Walk after = walk_leaves(catalog);
    EXPECT_EQ(after.keys, before.keys);
    EXPECT_EQ(after.data, before.data);
    ASSERT_EQ(bt_flush_all(catalog), 0);
    const std::string edited = dir.file("edited.iso");
    write_bytes(edited, image_of(v.memory(), image.size()));
    const RunResult again = run("fls -r -p" + at + quote(edited));
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out, listed.out);
}

}  // namespace

namespace {

// An insert that rearranges a node waits until another thread's iterator
// has left it.
TEST(HfsBTreeEdit, InsertWaitsForOtherThreadsIterators) {
    LogLines log;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    BTree* tree = make_tree(sv, 512, 36, 4, 20, 4, nullptr);
    ASSERT_NE(tree, nullptr);
    const uint32_t leaf = tree->header.rootNode;
    std::mutex m;
    std::condition_variable cv;
    bool standing = false, go = false;
    std::atomic<bool> left{false}, inserting{false};
    const pid_t inserter = testkit::thread_id();
    std::thread reader([&] {
        BTreeIterator* it = bt_iterator(tree);
        bti_goto_record(it, leaf, 0);
        {
            std::unique_lock<std::mutex> g(m);
            standing = true;
            cv.notify_all();
            cv.wait(g, [&] { return go; });
        }
        // The iterator leaves once the insert waits for it.
        testkit::wait_until_waiting(inserter, [&] { return inserting.load(); });
        left = true;
        bti_release(it);
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return standing; });
        go = true;
        cv.notify_all();
    }
    inserting = true;
    EXPECT_EQ(insert(tree, numbered(3), "new"), 0);
    EXPECT_TRUE(left.load()) << "the insert changed a node another thread's iterator stood on";
    reader.join();
    EXPECT_EQ(bt_check_consistency(tree, 0, nullptr), 0);
    bt_close(tree);
}

}  // namespace
