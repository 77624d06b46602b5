// Inserts and deletes at random against std::map, for each node size with
// and without big keys and variable-length index keys: after every batch the
// structure check passes, the map rebuilt from the nodes reached equals the
// one kept by allocation, and the records equal the model's; the tree is
// emptied and grown again, and reopened at the end.
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "BTreeModel.h"
#include "HfsSyntheticVolume.h"
#include "libhfs/hfs.h"

using namespace hfstest;

namespace {

struct Shape {
    const char* name;
    uint32_t maxKeyLength;
    uint32_t attributes;
    uint32_t minKey, maxKey;  // payload lengths
    uint32_t maxData;
    uint32_t keySpace;
    uint32_t minDepth;  // the depth the model reaches at its fullest
};

void run_model(uint32_t nodeSize, const Shape& shape, uint32_t operations, uint32_t seed) {
    SCOPED_TRACE(std::string(shape.name) + " with " + std::to_string(nodeSize) + "-byte nodes");
    LogLines log;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    BTree* tree = bt_create(sv.catalog(), model_key_compare, nodeSize, shape.maxKeyLength, shape.attributes, 2);
    ASSERT_NE(tree, nullptr);
    const uint32_t expectAttributes =
        shape.attributes | (shape.maxKeyLength > 40 ? BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS : 0);
    ASSERT_EQ(tree->header.attributes, expectAttributes);
    std::mt19937 rng(seed);
    std::map<Key, Data> model;
    uint32_t version = 0, emptied = 0, maxDepth = 0;
    bool growing = true;
    const uint32_t batch = 1000;
    const size_t target = shape.keySpace / 2;
    for (uint32_t done = 0; done < operations;) {
        for (uint32_t i = 0; i < batch; ++i, ++done) {
            Key k = random_key(rng, shape.keySpace, shape.minKey, shape.maxKey);
            const bool doInsert = std::uniform_int_distribution<int>(0, 99)(rng) < (growing ? 75 : 20);
            if (doInsert) {
                const uint32_t length = std::uniform_int_distribution<uint32_t>(0, shape.maxData)(rng);
                Data d = std::to_string(++version) + ":" + k;
                d.resize(length, '#');
                const int r = insert(tree, k, d);
                if (model.count(k)) {
                    ASSERT_EQ(r, -1) << k;
                    ASSERT_EQ(bt_error(tree), BT_ERR_INSERT_BASE + BTI_ERR_EXISTS);
                } else {
                    ASSERT_EQ(r, 0) << k << " error " << bt_error(tree) << "\n" << log.all();
                    model[k] = stored_data(d);
                }
            } else {
                // Mostly keys the tree holds, so that it empties.
                if (!model.empty() && std::uniform_int_distribution<int>(0, 9)(rng)) {
                    auto at = model.lower_bound(k);
                    k = at == model.end() ? model.begin()->first : at->first;
                }
                uint32_t error = 0;
                const int r = remove(tree, k, &error);
                ASSERT_EQ(r, model.count(k) ? 0 : 1) << k << " error " << error << "\n" << log.all();
                model.erase(k);
            }
            if (growing && model.size() >= target) growing = false;
            if (!growing && model.empty()) {
                ++emptied;
                growing = true;
                EXPECT_EQ(tree->header.rootNode, 0u);
                EXPECT_EQ(tree->header.treeDepth, 0u);
                EXPECT_EQ(tree->header.firstLeafNode, 0u);
                EXPECT_EQ(tree->header.lastLeafNode, 0u);
            }
        }
        maxDepth = std::max<uint32_t>(maxDepth, tree->header.treeDepth);
        ASSERT_EQ(tree->header.leafRecords, model.size());
        ASSERT_EQ(bt_check_consistency(tree, 0, nullptr), 0) << log.all();
        // Allocation kept the map exact: a rebuild changes nothing.
        const uint32_t freeNodes = tree->header.freeNodes;
        ASSERT_EQ(bt_check_consistency(tree, 1, nullptr), 0) << log.all();
        ASSERT_EQ(tree->header.freeNodes, freeNodes);
        uint32_t walkError = 0;
        const std::map<Key, Data> seen = tree_records(tree, &walkError);
        ASSERT_EQ(seen, model);
        if (!model.empty()) {
            ASSERT_EQ(walkError, uint32_t(BTI_ERR_NO_NEXT));
        }
    }
    // The shapes make trees deep enough to split and collapse index levels,
    // and the walk reaches an empty tree at least once.
    EXPECT_GE(maxDepth, shape.minDepth);
    EXPECT_GE(emptied, 1u);
    // Emptying the tree at the end gives every node back.
    for (auto it = model.begin(); it != model.end();) {
        ASSERT_EQ(remove(tree, it->first), 0);
        it = model.erase(it);
    }
    const uint32_t headerMap = nodeSize * 8 - 2048, perMap = nodeSize * 8 - 160;
    const uint32_t total = tree->header.totalNodes;
    const uint32_t mapNodes = total > headerMap ? (total - headerMap + perMap - 1) / perMap : 0;
    EXPECT_EQ(tree->header.freeNodes + 1 + mapNodes, tree->header.totalNodes) << "nodes leaked";
    EXPECT_EQ(bt_check_consistency(tree, 0, nullptr), 0);
    // Grown again, closed and opened: the records are on disk.
    for (uint32_t i = 0; i < 300; ++i) {
        const Key k = random_key(rng, shape.keySpace, shape.minKey, shape.maxKey);
        const Data d = "again " + k;
        if (insert(tree, k, d) == 0) model[k] = stored_data(d);
    }
    EXPECT_EQ(bt_close(tree), 0);
    tree = bt_open(sv.catalog(), model_key_compare);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(bt_check_consistency(tree, 0, nullptr), 0) << log.all();
    EXPECT_EQ(tree_records(tree), model);
    bt_close(tree);
}

// Payload lengths up to the maximum less the two length bytes. One case per
// shape, so that they run side by side.
TEST(HfsBTreeModel, Nodes512FixedIndexKeys) {
    run_model(512, {"fixed index keys, 1-byte key lengths", 36, 0, 4, 34, 24, 6000, 4}, 100000, 1);
}
TEST(HfsBTreeModel, Nodes512BigKeys) {
    run_model(512, {"fixed index keys, 2-byte key lengths", 36, BT_BIG_KEYS, 4, 34, 40, 6000, 4}, 100000, 2);
}
TEST(HfsBTreeModel, Nodes512VariableIndexKeys) {
    run_model(512, {"variable index keys", 36, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 1, 34, 40, 6000, 4}, 100000, 3);
}
// Keys so big that an index node holds two records.
TEST(HfsBTreeModel, Nodes512HugeKeys) {
    run_model(512, {"big variable keys", 200, 0, 8, 198, 60, 1500, 5}, 100000, 4);
}
TEST(HfsBTreeModel, Nodes4096FixedIndexKeys) {
    run_model(4096, {"fixed index keys", 36, 0, 4, 34, 400, 8000, 3}, 100000, 5);
}
TEST(HfsBTreeModel, Nodes4096CatalogKeys) {
    run_model(4096, {"catalog-sized keys", 516, 0, 8, 514, 300, 3000, 3}, 100000, 6);
}
TEST(HfsBTreeModel, Nodes8192ExtentsKeys) {
    run_model(8192, {"extents-sized keys", 10, BT_BIG_KEYS, 8, 8, 400, 6000, 2}, 100000, 7);
}
TEST(HfsBTreeModel, Nodes8192CatalogKeys) {
    run_model(8192, {"catalog-sized keys", 516, 0, 8, 514, 1500, 3000, 3}, 100000, 8);
}

}  // namespace
