// The structure check of a tree: header sanity, the map chain, and every
// node reached from the root (heights, kinds, keys matching their parents'
// records, sibling links, the first and last leaf); optionally the node map
// rebuilt from the nodes reached. Nothing is written unless the whole check
// passed.
#include <cstring>
#include <memory>
#include <vector>

#include "libhfs/btree/btiter.h"
#include "libhfs/btree/btree.h"
#include "libhfs/btree/btree_bytes.h"
#include "libhfs/btree/btree_internal.h"
#include "libhfs/hfs_error.h"

using namespace btbytes;

// One log line per finding; answers the check's result.
#define REPORT(result, format, ...) (BT_LOG(tree_, format "\n" __VA_OPT__(, ) __VA_ARGS__), (result))

namespace {

struct Iter {
    BTreeIterator* it;
    explicit Iter(BTree* tree) : it(bt_iterator(tree)) {}
    ~Iter() { bti_release(it); }
};

class Checker {
public:
    Checker(BTree* tree, bool rebuild, bt_check_progress_fn progress)
        : tree_(tree), rebuild_(rebuild), progress_(progress), seen_((uint64_t(tree->header.totalNodes) + 7) / 8) {}

    // After a rebuild that passed: whether the map on disk and its free count
    // say what the nodes reached say. One log line per difference found.
    bool map_matches() {
        const uint32_t total = tree_->header.totalNodes;
        uint32_t used = 0;
        bool same = true;
        for (uint32_t n = 0; n < total && uint64_t(n) < uint64_t(built_.size()) * 8; ++n) {
            const bool reached = built_[n / 8] & (0x80 >> (n % 8));
            if (reached) ++used;
            if (reached != test(n) && same) {
                BT_LOG(tree_, "node %u is %s in the b-tree map\n", n,
                       reached ? "in use but marked free" : "marked in use but not in the tree");
                same = false;
            }
        }
        if (total - used != tree_->header.freeNodes) {
            BT_LOG(tree_, "b-tree header counts %u free nodes, the map %u\n", tree_->header.freeNodes, total - used);
            same = false;
        }
        return same;
    }

    int run() {
        BTree* t = tree_;
        const BTreeHeader& h = t->header;
        Iter a(t), b(t);
        if (!a.it || !b.it) return 2;
        inUse_ = h.freeNodes < h.totalNodes ? h.totalNodes - h.freeNodes : h.totalNodes;
        if (!rebuild_) {
            if (h.freeNodes >= h.totalNodes) return REPORT(1, "more free nodes than total nodes in b-tree");
            // One node per level and the header at the least.
            if (h.treeDepth < 32 && inUse_ < uint32_t(h.treeDepth) + 1)
                return REPORT(1, "wrong number of nodes for b-tree depth");
        }
        const bool anyZero = !h.rootNode || !h.firstLeafNode || !h.lastLeafNode || !h.leafRecords;
        const bool anySet = h.rootNode || h.firstLeafNode || h.lastLeafNode || h.leafRecords;
        if (anyZero && anySet)
            return REPORT(1,
                          "bad pointers in header node (root = %u, firstLeaf = %u, lastLeaf = %u, leafRecords = %u); "
                          "should be all zero or all non-zero",
                          h.rootNode, h.firstLeafNode, h.lastLeafNode, h.leafRecords);
        if (h.treeDepth > 31) return REPORT(1, "b-tree too deep (%u levels, should be <32)", unsigned(h.treeDepth));
        if (uint32_t(h.nodeSize) - 20 < 2 * ((uint32_t(h.maxKeyLength) + 1) & ~1u))
            return REPORT(1, "b-tree nodes are too small (%u bytes, keys are %u bytes)", unsigned(h.nodeSize),
                          unsigned(h.maxKeyLength));
        if (h.rootNode && !h.treeDepth) return REPORT(1, "b-tree has root node, but depth is zero");
        {
            // The file must hold every node the header counts.
            uint8_t byte = 0;
            const uint64_t last = uint64_t(h.totalNodes) * h.nodeSize - 1;
            if (hfs_btree_read(last, &byte, 1, t->owner) != 1)
                return REPORT(1, "b-tree counts %u nodes of %u bytes, more than its file holds", h.totalNodes,
                              unsigned(h.nodeSize));
        }

        // The map as it stands, and the chain of nodes that hold it.
        std::vector<uint32_t> chain;
        const int walked = bt_map_walk(a.it, [&](uint8_t* record, uint32_t length, uint64_t) {
            chain.push_back(a.it->node);
            map_.insert(map_.end(), record, record + length);
            return false;
        });
        if (walked < 0) {
            if (rebuild_) return REPORT(2, "unable to clear b-tree map for map rebuild");
            return REPORT(2, "unable to find first b-tree map record (error %u)", bti_error(a.it));
        }
        if (rebuild_) {
            built_.assign(map_.size(), 0);
        }
        for (uint32_t node : chain) {
            if (rebuild_) {
                if (!mark(node)) return REPORT(2, "unable to mark map node %u as allocated in b-tree map (error %u)", node, 0u);
            } else if (!test(node)) {
                return REPORT(1, "map node %u is not marked allocated in b-tree map", node);
            }
            step();
        }
        if (bti_goto_first_index_record_unsafe(a.it) != 0) {
            if (bti_error(a.it) == BTI_ERR_EMPTY) return finish(0);
            return REPORT(1, "cannot locate first index record in b-tree (error %u)", bti_error(a.it));
        }
        int r = subtree(a.it, true, true, h.treeDepth);
        if (r == 0 && leafRecords_ != h.leafRecords)
            r = REPORT(1, "b-tree header counts %u leaf records, the leaves hold %llu", h.leafRecords,
                       static_cast<unsigned long long>(leafRecords_));
        return finish(r);
    }

private:
    // The copied map holds the records in chain order, so node n is bit n.
    bool test(uint32_t node) const { return uint64_t(node) < uint64_t(map_.size()) * 8 && (map_[node / 8] & (0x80 >> (node % 8))); }

    bool mark(uint32_t node) {
        if (uint64_t(node) >= uint64_t(built_.size()) * 8) return false;
        built_[node / 8] |= uint8_t(0x80 >> (node % 8));
        return true;
    }

    void step() {
        ++checked_;
        if (progress_) progress_(checked_, inUse_);
    }

    bool first_visit(uint32_t node) {
        if (node >= tree_->header.totalNodes) return false;
        uint8_t& byte = seen_[node / 8];
        const uint8_t bit = uint8_t(0x80 >> (node % 8));
        if (byte & bit) return false;
        byte |= bit;
        return true;
    }

    // A node failing its own check when read is damage, not a failed check.
    int finish(int result) {
        if (result == 2 && tree_->error == BT_ERR_CHECK) result = 1;
        if (result == 0 && rebuild_) write_map();
        return result;
    }

    // Writes the rebuilt map where it differs from the one on disk.
    void write_map() {
        if (tree_->readOnly) return;
        Iter w(tree_);
        if (!w.it) return;
        uint64_t at = 0;
        bt_map_walk(w.it, [&](uint8_t* record, uint32_t length, uint64_t) {
            if (at + length <= built_.size() && std::memcmp(record, built_.data() + at, length) != 0) {
                std::memcpy(record, built_.data() + at, length);
                bti_mark_dirty(w.it);
            }
            at += length;
            return false;
        });
        uint32_t used = 0;
        for (uint32_t n = 0; n < tree_->header.totalNodes && uint64_t(n) < uint64_t(built_.size()) * 8; ++n)
            if (built_[n / 8] & (0x80 >> (n % 8))) ++used;
        const uint32_t free = tree_->header.totalNodes - used;
        if (free != tree_->header.freeNodes) {
            tree_->header.freeNodes = free;
            bt_write_header(tree_);
        }
    }

    int subtree(BTreeIterator* it, bool leftmost, bool rightmost, uint32_t expected) {
        BTree* t = tree_;
        const uint32_t node = it->node;
        const uint32_t savedRecord = it->record;
        if (!first_visit(node)) return REPORT(1, "node %u is reached more than once in b-tree", node);
        if (rebuild_) {
            if (!mark(node)) return REPORT(2, "unable to mark node %u as allocated in b-tree map", node);
        } else if (!test(node)) {
            return REPORT(1, "node %u is not market allocated in b-tree map", node);
        }
        const BTNodeDescriptor d = bt_node_descriptor(it->buffer);
        if (d.height != expected)
            return REPORT(1, "node %u contains incorrect node height (%u, should be %u)", node, unsigned(d.height),
                          expected);
        if (expected == 1 && d.kind != BT_LEAF_NODE) return REPORT(1, "node %u at depth 1 is not a leaf node", node);
        if (d.numRecords == 0) (void)REPORT(0, "not enough records in node %u (found %u)", node, unsigned(d.numRecords));
        if (d.kind != BT_LEAF_NODE && d.kind != BT_INDEX_NODE)
            return REPORT(1, "node %u is neither a leaf node nor an index node (kind %u)", node, unsigned(uint8_t(d.kind)));
        if (d.kind == BT_LEAF_NODE) {
            if (leftmost && node != t->header.firstLeafNode)
                return REPORT(1, "%s leaf node %u does not match b-tree header (which says node %u)", "leftmost", node,
                              t->header.firstLeafNode);
            if (rightmost && node != t->header.lastLeafNode)
                return REPORT(1, "%s leaf node %u does not match b-tree header (which says node %u)", "rightmost", node,
                              t->header.lastLeafNode);
        }
        step();
        if (const int r = keys_in_order(it, node, d); r != 0) return r;
        if (d.kind == BT_LEAF_NODE) return 0;

        bti_goto_record_in_node(it, 0);
        uint32_t length = 0;
        const uint8_t* data = bti_data(it, &length);
        if (!data) return REPORT(1, "unable to read first record in b-tree index node %u", node);
        if (length != 4) return REPORT(1, "invalid child pointer length %u in b-tree index node %u", length, node);
        uint32_t child = get32(data);
        Iter c(t);
        if (!c.it) return REPORT(2, "couldn't get b-tree iterator");
        if (bti_goto_record(c.it, child, 0) != 0)
            return REPORT(2, "unable to read child node %u (error %u)", child, bti_error(c.it));
        for (uint32_t i = 0; i < d.numRecords; ++i) {
            uint32_t childKeyLength = 0, keyLength = 0;
            bti_goto_record_in_node(c.it, 0);
            const uint8_t* childKey = bti_key(c.it, &childKeyLength);
            if (!childKey)
                return REPORT(1, "unable to read record %u in b-tree child node %u (error %u)", 0u, child,
                              bti_error(c.it));
            bti_goto_record_in_node(it, i);
            const uint8_t* key = bti_key(it, &keyLength);
            if (!key)
                return REPORT(1, "unable to read record %u in b-tree parent node %u (error %u)", i, node, bti_error(it));
            if (t->compare(key, keyLength, childKey, childKeyLength, t->owner) != 0)
                return REPORT(1, "key mismatch for b-tree parent record %u:%u and child record %u:%u", node, i, child,
                              0u);
            data = bti_data(it, &length);
            if (!data) return REPORT(1, "unable to read record %u in b-tree index node %u", i, node);
            if (length != 4) return REPORT(1, "invalid child pointer length %u in b-tree index node %u", length, node);
            if (get32(data) != child)
                return REPORT(1, "child pointer %u in b-tree index node %u should point to node %u, but it points instead to node %u",
                              i, node, child, get32(data));
            const BTNodeDescriptor cd = bt_node_descriptor(c.it->buffer);
            const int r = subtree(c.it, leftmost && !cd.bLink, rightmost && !cd.fLink, expected - 1);
            if (r != 0) return r;
            const uint32_t next = cd.fLink;
            if (i + 1 == d.numRecords) {
                if (!d.fLink) {
                    if (next != 0)
                        return REPORT(1,
                                      "fewer records in b-tree index node %u than there are children (last child in "
                                      "node is %u, next child is %u)",
                                      node, child, next);
                } else {
                    Iter s(t);
                    if (!s.it) return REPORT(2, "unable to get b-tree iterator for sibling");
                    if (bti_goto_record(s.it, d.fLink, 0) != 0)
                        return REPORT(2, "unable to locate b-tree sibling node %u (error %u)", d.fLink, bti_error(s.it));
                    const uint8_t* sd = bti_data(s.it, &length);
                    if (!sd) return REPORT(1, "unable to read first record in b-tree sibling node %u", d.fLink);
                    if (length != 4)
                        return REPORT(1, "invalid child pointer length %u in b-tree sibling node %u", length, d.fLink);
                    if (get32(sd) != next)
                        return REPORT(1,
                                      "child pointer %u in b-tree sibling node %u should point to node %u, but it "
                                      "points instead to node %u",
                                      0u, d.fLink, next, get32(sd));
                }
            } else {
                if (next == 0)
                    return REPORT(1, "more records in b-tree index node %u than there are children (last child is %u)",
                                  node, child);
                if (bti_goto_record(c.it, next, 0) != 0)
                    return REPORT(2, "unable to locate b-tree child node %u (error %u)", next, bti_error(c.it));
                child = next;
            }
        }
        bti_goto_record(it, node, int32_t(savedRecord));
        return 0;
    }

    // Keys rise strictly within the node and, for leaves, from the last key
    // of the leaf before it (leaves are reached in key order).
    int keys_in_order(BTreeIterator* it, uint32_t node, const BTNodeDescriptor& d) {
        BTree* t = tree_;
        const uint8_t* previous = nullptr;
        uint32_t previousLength = 0;
        if (d.kind == BT_LEAF_NODE && haveLastLeafKey_) {
            previous = lastLeafKey_.data();
            previousLength = uint32_t(lastLeafKey_.size());
        }
        for (uint32_t i = 0; i < d.numRecords; ++i) {
            bti_goto_record_in_node(it, i);
            uint32_t length = 0;
            const uint8_t* key = bti_key(it, &length);
            if (!key) return REPORT(1, "unable to read record %u in b-tree node %u (error %u)", i, node, bti_error(it));
            if (previous && t->compare(previous, previousLength, key, length, t->owner) >= 0)
                return i == 0 ? REPORT(1, "first key of b-tree leaf node %u does not follow the last key of the leaf before it", node)
                              : REPORT(1, "keys out of order in b-tree node %u (record %u)", node, i);
            previous = key;
            previousLength = length;
        }
        if (d.kind == BT_LEAF_NODE) {
            leafRecords_ += d.numRecords;
            if (previous && previous != lastLeafKey_.data()) {
                lastLeafKey_.assign(previous, previous + previousLength);
                haveLastLeafKey_ = true;
            }
        }
        return 0;
    }

    BTree* tree_;
    bool rebuild_;
    bt_check_progress_fn progress_;
    uint32_t inUse_ = 0, checked_ = 0;
    std::vector<uint8_t> seen_;
    std::vector<uint8_t> map_;    // the map records' bytes in chain order
    std::vector<uint8_t> built_;  // the rebuilt map, laid out like map_
    std::vector<uint8_t> lastLeafKey_;
    bool haveLastLeafKey_ = false;
    uint64_t leafRecords_ = 0;
};

}  // namespace

int bt_check_consistency(BTree* tree, int rebuildMap, bt_check_progress_fn progress, int* mapMatches) {
    tree->error = 0;
    Checker checker(tree, rebuildMap != 0, progress);
    const int r = checker.run();
    if (mapMatches) *mapMatches = r == 0 && rebuildMap ? (checker.map_matches() ? 1 : 0) : -1;
    return r;
}
