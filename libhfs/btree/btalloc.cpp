// Node allocation through the tree's node map: the header node's map record
// and the map nodes chained from it, one bit per node, most significant
// first; bytes past a record's end count as in use.
#include <cstring>
#include <memory>

#include "libhfs/btree/btiter.h"
#include "libhfs/btree/btree.h"
#include "libhfs/btree/btree_bytes.h"
#include "libhfs/btree/btree_internal.h"
#include "libhfs/hfs_error.h"

using namespace btbytes;

namespace {

struct IteratorHolder {
    BTreeIterator* it;
    explicit IteratorHolder(BTree* tree) : it(bt_iterator(tree)) {}
    ~IteratorHolder() { bti_release(it); }
};

// Whether a node the map calls free holds records the tree still reaches:
// a leaf or index node whose first key, searched from the root, leads
// through it. A free node may hold anything, so its bytes are read raw and
// only shape-checked here, quietly.
bool reached_by_tree(BTree* tree, uint32_t node) {
    const uint32_t size = tree->header.nodeSize;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
    if (!bytes) return false;
    uint8_t* b = bytes.get();
    if (!bt_cached_node(tree, node, b) && hfs_btree_read(uint64_t(node) * size, b, size, tree->owner) != int64_t(size))
        return false;
    const BTNodeDescriptor d = bt_node_descriptor(b);
    if ((d.kind != BT_LEAF_NODE && d.kind != BT_INDEX_NODE) || d.numRecords == 0 || d.reserved) return false;
    if (uint64_t(d.numRecords) * 2 + 2 + BT_NODE_DESCRIPTOR_SIZE > size) return false;
    const uint32_t first = get16(b + size - 2), second = get16(b + size - 4);
    if (first != BT_NODE_DESCRIPTOR_SIZE || second <= first || second > size - 2 * (uint32_t(d.numRecords) + 1))
        return false;
    const bool big = tree->header.attributes & BT_BIG_KEYS;
    const uint32_t field = big ? 2 : 1;
    const uint32_t keyLength = big ? get16(b + first) : b[first];
    if (keyLength == 0 || keyLength > tree->header.maxKeyLength || first + field + keyLength > second) return false;
    IteratorHolder search(tree);
    if (!search.it) return false;
    BTreePathEntry path[BT_MAX_PATH] = {};
    if (bti_find_key(search.it, b + first + field, keyLength, path) != 0) return false;
    for (uint32_t h = 1; h <= tree->header.treeDepth && h < BT_MAX_PATH; ++h)
        if (path[h].node == node) return true;
    return false;
}

}  // namespace

uint64_t bt_map_boundary(const BTree* tree) {
    const uint32_t size = tree->header.nodeSize;
    uint64_t boundary = size * 8 - 2048;
    while (boundary < tree->header.totalNodes) boundary += size * 8 - 160;
    return boundary;
}

int bt_map_walk(BTreeIterator* map, const std::function<bool(uint8_t*, uint32_t, uint64_t)>& visit) {
    BTree* tree = map->tree;
    if (bti_goto_map_record(map) != 0) return -1;
    uint64_t first = 0;
    for (uint32_t steps = 0;; ++steps) {
        uint32_t length = 0;
        uint8_t* record = const_cast<uint8_t*>(bti_record(map, &length));
        if (!record) {
            map->error = BTI_ERR_READ;
            return -1;
        }
        if (visit(record, length, first)) return 1;
        first += uint64_t(length) * 8;
        const uint32_t link = bt_node_descriptor(map->buffer).fLink;
        if (!link) return 0;
        if (steps >= tree->header.totalNodes) {
            BT_LOG(tree, "map chain is longer than the tree's %u nodes\n", tree->header.totalNodes);
            map->error = BTI_ERR_READ;
            return -1;
        }
        if (bti_goto_record(map, link, 0) != 0) return -1;
        if (bti_node_type(map) != BT_MAP_NODE) {
            BT_LOG(tree, "node %u in the map chain has type %d\n", link, bti_node_type(map));
            map->error = BTI_ERR_KIND;
            return -1;
        }
    }
}

int bt_map_set(BTreeIterator* map, uint32_t node, bool value, int* old) {
    int bit = -1;
    const int r = bt_map_walk(map, [&](uint8_t* record, uint32_t length, uint64_t first) {
        if (node < first || node >= first + uint64_t(length) * 8) return false;
        const uint64_t at = node - first;
        const uint8_t mask = uint8_t(0x80 >> (at % 8));
        bit = (record[at / 8] & mask) ? 1 : 0;
        if (value)
            record[at / 8] |= mask;
        else
            record[at / 8] &= uint8_t(~mask);
        bti_mark_dirty(map);
        return true;
    });
    if (old) *old = bit;
    return r == 1 ? 0 : -1;
}

int bt_map_mark_node(BTreeIterator* map, uint32_t node) {
    if (map->tree->readOnly) {
        map->error = BTI_ERR_READ;
        return -1;
    }
    return bt_map_set(map, node, true, nullptr);
}

int bt_map_test_node(BTreeIterator* map, uint32_t node) {
    int bit = 0;
    const int r = bt_map_walk(map, [&](uint8_t* record, uint32_t length, uint64_t first) {
        if (node < first || node >= first + uint64_t(length) * 8) return false;
        const uint64_t at = node - first;
        bit = (record[at / 8] & (0x80 >> (at % 8))) ? 1 : 0;
        return true;
    });
    return r < 0 ? -1 : bit;
}

int bt_reserve_nodes(BTree* tree, uint32_t count) {
    if (tree->header.freeNodes > count) return 0;
    uint64_t total = uint64_t(tree->header.totalNodes) + count - tree->header.freeNodes;
    if (total > bt_map_boundary(tree)) ++total;
    if (total > 0xFFFFFFFFull) {
        tree->error = BT_ERR_EXTEND;
        return -1;
    }
    return bt_extend_tree(tree, uint32_t(total));
}

uint32_t bt_alloc_node(BTree* tree) {
    if (tree->readOnly) {
        tree->error = BT_ERR_EXTEND;
        return 0;
    }
    if (bt_reserve_nodes(tree, 1) != 0) return 0;
    IteratorHolder map(tree);
    if (!map.it) {
        tree->error = BT_ERR_EXTEND;
        return 0;
    }
    uint64_t found = ~0ull;
    const int r = bt_map_walk(map.it, [&](uint8_t* record, uint32_t length, uint64_t first) {
        for (uint32_t i = 0; i < length; i += 4) {
            uint32_t word = 0;
            for (uint32_t k = 0; k < 4; ++k) word = word << 8 | (i + k < length ? record[i + k] : 0xFFu);
            if (word == 0xFFFFFFFFu) continue;
            const uint32_t bit = uint32_t(__builtin_clz(~word));
            found = first + uint64_t(i) * 8 + bit;
            return true;
        }
        return false;
    });
    if (r != 1) {
        tree->error = BT_ERR_EXTEND;
        return 0;
    }
    if (found >= tree->header.totalNodes) {
        // The header counts free nodes that the map does not have.
        bti_dump_node(map.it);
        BT_LOG(tree, "free node %llu found in the map lies past the tree's %u nodes\n",
               static_cast<unsigned long long>(found), tree->header.totalNodes);
        tree->error = BT_ERR_EXTEND;
        return 0;
    }
    // A damaged map may call a live node free: it is never handed out.
    if (reached_by_tree(tree, uint32_t(found))) {
        BT_LOG(tree, "node %u is marked free in the b-tree map but holds records of the tree\n", uint32_t(found));
        tree->error = BT_ERR_EXTEND;
        return 0;
    }
    if (bt_map_set(map.it, uint32_t(found), true, nullptr) != 0) {
        tree->error = BT_ERR_EXTEND;
        return 0;
    }
    tree->header.freeNodes--;
    bt_write_header(tree);
    bt_flush_header(tree);
    return uint32_t(found);
}

int bt_free_node(BTree* tree, uint32_t node) {
    if (node == 0) return 0;
    if (node >= tree->header.totalNodes) {
        tree->error = BT_ERR_RANGE;
        return -1;
    }
    if (tree->readOnly) {
        tree->error = BT_ERR_WRITE;
        return -1;
    }
    IteratorHolder map(tree);
    int old = -1;
    if (!map.it || bt_map_set(map.it, node, false, &old) != 0) {
        tree->error = BT_ERR_RANGE;
        return -1;
    }
    // A node already free keeps the count as it was.
    if (old == 1) tree->header.freeNodes++;
    bt_write_header(tree);
    uint8_t* bytes = bt_get_empty_buffer(tree, node);
    if (!bytes) {
        tree->error = BT_ERR_WRITE;
        return -1;
    }
    std::memcpy(bytes, tree->zeroNode, tree->header.nodeSize);
    bt_mark_buffer_dirty(tree, bytes);
    bt_release_buffer(tree, bytes);
    return 0;
}
