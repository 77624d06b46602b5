// Trees made and edited on a volume made in memory: creation and its map
// nodes, growth, record edits inside a node, and the node cache's rules.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HfsSyntheticVolume.h"
#include "HfsTestSupport.h"
#include "base/HVException.h"
#include "base/engine_log.h"
#include "libhfs/hfs.h"

using namespace hfstest;

namespace {

struct QuietLog {
    QuietLog() {
        HVEngineLogHooks hooks;
        hooks.systemLog = [](const std::string&) {};
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
    }
    ~QuietLog() { hv_set_engine_log_hooks({}); }
};

TEST(HfsBTreeWrite, CreatePlacesMapNodesWhereTheHeaderMapEnds) {
    QuietLog quiet;
    struct Case {
        uint32_t nodeSize, count, totalNodes, freeNodes, mapNodes;
    };
    const Case cases[] = {
        {512, 0, 1, 0, 0},         // no count means one node
        {512, 2048, 2048, 2047, 0},
        {512, 10000, 10000, 9996, 3},  // ceil(7952 / 3936) map nodes
        {4096, 40, 40, 39, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nodeSize) + "/" + std::to_string(c.count));
        SyntheticVolume sv;
        ASSERT_TRUE(sv.ok());
        BTree* tree = bt_create(sv.catalog(), hfs_cat_key_compare_hfsplus, c.nodeSize, c.nodeSize == 512 ? 200 : 516, 0, c.count);
        ASSERT_NE(tree, nullptr) << hfs_last_error();
        EXPECT_EQ(tree->header.totalNodes, c.totalNodes);
        EXPECT_EQ(tree->header.freeNodes, c.freeNodes);
        EXPECT_EQ(tree->header.nodeSize, c.nodeSize);
        EXPECT_EQ(tree->header.attributes, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS);
        EXPECT_FALSE(tree->readOnly);
        // The growth made the file's logical size its allocated size.
        EXPECT_EQ(sv.catalog()->dataFork.logicalSize, uint64_t(SyntheticVolume::kCatalogBlocks) * SyntheticVolume::kBlock);
        EXPECT_EQ(bt_close(tree), 0);
        const std::vector<uint8_t> h = sv.catalog_bytes(0, c.nodeSize);
        EXPECT_EQ(be32(h.data()), c.mapNodes ? 1u : 0u);
        uint8_t expectedMap = 0x80;
        for (uint32_t i = 1; i <= c.mapNodes; ++i) expectedMap |= uint8_t(0x80 >> i);
        EXPECT_EQ(h[248], expectedMap);
        for (uint32_t i = 1; i <= c.mapNodes; ++i) {
            const std::vector<uint8_t> m = sv.catalog_bytes(uint64_t(i) * c.nodeSize, c.nodeSize);
            EXPECT_EQ(be32(m.data()), i == c.mapNodes ? 0 : i + 1);
            EXPECT_EQ(int8_t(m[8]), BT_MAP_NODE);
            EXPECT_EQ(be16(m.data() + c.nodeSize - 4), c.nodeSize - 6);
        }
        // It opens again as made.
        BTree* again = bt_open(sv.catalog(), hfs_cat_key_compare_hfsplus);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->header.totalNodes, c.totalNodes);
        EXPECT_EQ(again->header.freeNodes, c.freeNodes);
        bt_close(again);
    }
}

TEST(HfsBTreeWrite, RecordEditsInsideALeaf) {
    QuietLog quiet;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    BTree* tree = bt_create(sv.catalog(), hfs_ext_key_compare_hfsplus, 512, 10, BT_BIG_KEYS, 16);
    ASSERT_NE(tree, nullptr);
    BTreeIterator* it = bt_iterator(tree);
    ASSERT_EQ(bti_init_node(it, 1, BT_LEAF_NODE, 1), 0);
    tree->header.rootNode = tree->header.firstLeafNode = tree->header.lastLeafNode = 1;
    tree->header.treeDepth = 1;
    bt_write_header(tree);
    EXPECT_EQ(bti_free_space(it), 512u - 14 - 2);
    // A 5-byte key and 3 bytes of data with big keys: 2 + 5 -> 8, + 3 -> 12.
    const uint8_t key5[] = {0, 0, 0, 0, 9};
    const uint8_t data3[] = {7, 8, 9};
    ASSERT_EQ(bti_ll_insert_key_and_data(it, key5, 5, data3, 3), 0);
    EXPECT_EQ(bti_record_len(it, 0), 12u);
    EXPECT_EQ(bti_free_space(it), 512u - 14 - 4 - 12);
    uint32_t len = 0;
    EXPECT_EQ(bti_key(it, &len)[4], 9);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(bti_data(it, &len)[0], 7);
    EXPECT_EQ(len, 4u);  // the data with its pad byte
    EXPECT_EQ(tree->header.leafRecords, 1u);
    // Records go in before the current one, so filling from the front keeps
    // the order when keys are inserted in descending order.
    for (uint8_t k = 8; k >= 1; --k) {
        const uint8_t key[] = {0, 0, 0, 0, k};
        bti_first_in_node(it);
        ASSERT_EQ(bti_ll_insert_key_and_data(it, key, 5, data3, 3), 0);
    }
    EXPECT_EQ(tree->header.leafRecords, 9u);
    // Full: each record needs 12 bytes and one offset.
    uint32_t inserted = 0;
    for (;;) {
        bti_last_in_node(it);
        const uint8_t key[] = {0, 0, 0, 1, uint8_t(inserted)};
        if (bti_ll_insert_key_and_data(it, key, 5, data3, 3) != 0) break;
        ++inserted;
    }
    EXPECT_EQ(bti_error(it), uint32_t(BTI_ERR_SPACE));
    EXPECT_LT(bti_free_space(it), 14u);
    EXPECT_EQ(9 + inserted, (512u - 14 - 2) / 14);
    // Delete the first record; the rest move down.
    bti_first_in_node(it);
    bti_ll_delete_record(it);
    EXPECT_EQ(bti_key(it, &len)[4], 2);
    EXPECT_EQ(tree->header.leafRecords, 8 + inserted);
    bti_release(it);
    EXPECT_EQ(bt_flush_all(tree), 0);
    EXPECT_EQ(bt_close(tree), 0);

    // Read back from the volume: the same records, in order, found by search.
    BTree* again = bt_open(sv.catalog(), hfs_ext_key_compare_hfsplus);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->header.leafRecords, 8 + inserted);
    it = bt_iterator(again);
    const uint8_t wanted[] = {0, 0, 0, 0, 5};
    ASSERT_EQ(bti_find_key(it, wanted, 5, nullptr), 0);
    EXPECT_EQ(it->record, 3u);
    EXPECT_EQ(bti_key(it, &len)[4], 5);
    bti_release(it);
    bt_close(again);
}

TEST(HfsBTreeWrite, NodeDumps) {
    QuietLog quiet;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    BTree* tree = bt_create(sv.catalog(), hfs_ext_key_compare_hfsplus, 512, 10, BT_BIG_KEYS, 8);
    ASSERT_NE(tree, nullptr);
    BTreeIterator* it = bt_iterator(tree);
    ASSERT_EQ(bti_init_node(it, 2, BT_LEAF_NODE, 1), 0);
    const uint8_t key[] = {0xFF, 0, 0, 0, 0, 7, 0, 0, 0, 3};
    const uint8_t data[] = {0xAB, 0xCD};
    ASSERT_EQ(bti_ll_insert_key_and_data(it, key, sizeof key, data, sizeof data), 0);
    bt_set_printers(tree, hfs_ext_key_print_hfsplus, nullptr);
    testing::internal::CaptureStdout();
    bti_dump_node(it);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "node 2 {\n  fLink = 0\n  bLink = 0\n  kind = -1\n  height = 1\n  numRecords = 1\n  reserved = 0\n"
              "  (free = 480)\n     0: key = { forkType 0xff, fileID 7, startBlock 3 }\n        data = ab cd \n}");
    ASSERT_EQ(bti_init_node(it, 3, BT_INDEX_NODE, 2), 0);
    const uint8_t child[] = {0, 0, 0, 2};
    ASSERT_EQ(bti_ll_insert_key_and_data(it, key, sizeof key, child, sizeof child), 0);
    bt_set_printers(tree, nullptr, nullptr);
    testing::internal::CaptureStdout();
    bti_dump_node(it);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "node 3 {\n  fLink = 0\n  bLink = 0\n  kind = 0\n  height = 2\n  numRecords = 1\n  reserved = 0\n"
              "  (free = 478)\n     0: key = ff 00 00 00 00 07 00 00 00 03 \n        target = 2\n}");
    bti_release(it);
    bt_close(tree);
}

TEST(HfsBTreeWrite, EmptyTreesAndFixedLengthIndexKeys) {
    QuietLog quiet;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    // Without variable-length index keys (maximum key length 10, not past 40).
    BTree* tree = bt_create(sv.catalog(), hfs_ext_key_compare_hfsplus, 512, 10, BT_BIG_KEYS, 8);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->header.attributes, BT_BIG_KEYS);
    BTreeIterator* it = bt_iterator(tree);
    const uint8_t key[] = {0, 0, 0, 0, 0, 9};
    EXPECT_EQ(bti_find_key(it, key, sizeof key, nullptr), -1);
    EXPECT_EQ(bti_error(it), uint32_t(BTI_ERR_EMPTY));
    hfs_fs_lock(sv.vol());
    EXPECT_EQ(bti_goto_first_record_unsafe(it), -1);
    EXPECT_EQ(bti_error(it), uint32_t(BTI_ERR_EMPTY));
    hfs_fs_unlock(sv.vol());
    // An index key takes the maximum length whatever its own: 2 + 10, + 4.
    ASSERT_EQ(bti_init_node(it, 1, BT_INDEX_NODE, 2), 0);
    const uint8_t child[] = {0, 0, 0, 5};
    ASSERT_EQ(bti_ll_insert_key_and_data(it, key, sizeof key, child, sizeof child), 0);
    EXPECT_EQ(bti_record_len(it, 0), 16u);
    uint32_t len = 0;
    bti_key(it, &len);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(tree->header.leafRecords, 0u);  // index records are not leaf records
    // A leaf key keeps its own length.
    ASSERT_EQ(bti_init_node(it, 2, BT_LEAF_NODE, 1), 0);
    ASSERT_EQ(bti_ll_insert_key_and_data(it, key, sizeof key, child, sizeof child), 0);
    EXPECT_EQ(bti_record_len(it, 0), 12u);
    bti_release(it);
    bt_close(tree);
}

TEST(HfsBTreeWrite, ExtendAddsMapNodesPastTheHeaderMap) {
    QuietLog quiet;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    BTree* tree = bt_create(sv.catalog(), hfs_cat_key_compare_hfsplus, 512, 200, 0, 100);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(bt_extend_tree(tree, 1000), 0);
    // The owner answers what the file holds: all of its allocated bytes.
    const uint32_t all = SyntheticVolume::kCatalogBlocks * SyntheticVolume::kBlock / 512;
    EXPECT_EQ(tree->header.totalNodes, all);
    // 2048 nodes in the header map, then one map node per 3936.
    const uint32_t mapNodes = (all - 2048 + 3935) / 3936;
    EXPECT_EQ(tree->header.freeNodes, all - 1 - mapNodes);
    EXPECT_EQ(be32(tree->headerNode), 2048u);
    bt_close(tree);
    const std::vector<uint8_t> m = sv.catalog_bytes(2048ull * 512, 512);
    EXPECT_EQ(int8_t(m[8]), BT_MAP_NODE);
    EXPECT_EQ(m[14], 0x80);  // its own bit
    EXPECT_EQ(be32(m.data()), mapNodes > 1 ? 2048u + 3936 : 0u);
    // Past what the fork owns, growth fails (the allocator's part).
    BTree* again = bt_open(sv.catalog(), hfs_cat_key_compare_hfsplus);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(bt_extend_tree(again, all + 1), -1);
    EXPECT_EQ(bt_error(again), uint32_t(BT_ERR_EXTEND));
    EXPECT_EQ(hfs_last_error(), 74u);
    bt_close(again);
}

TEST(HfsBTreeWrite, CacheRules) {
    QuietLog quiet;
    SyntheticVolume sv;
    ASSERT_TRUE(sv.ok());
    BTree* tree = bt_create(sv.catalog(), hfs_cat_key_compare_hfsplus, 512, 200, 0, 400);
    ASSERT_NE(tree, nullptr);
    // A dirty node at or past the node count is dropped unwritten.
    const size_t writes = sv.memory()->blocks.size();
    uint8_t* past = bt_get_empty_buffer(tree, tree->header.totalNodes + 3);
    ASSERT_NE(past, nullptr);
    past[0] = 0x55;
    bt_release_buffer(tree, past);
    EXPECT_EQ(bt_flush_all(tree), 0);
    EXPECT_EQ(sv.memory()->blocks.size(), writes);
    // Unreferenced nodes are trimmed to 128, reading every node of the tree.
    for (uint32_t n = 200; n < 400; ++n) {
        uint8_t* b = bt_get_empty_buffer(tree, n);
        ASSERT_NE(b, nullptr);
        b[8] = uint8_t(BT_LEAF_NODE);
        b[9] = 1;
        b[511] = 14;
        bt_release_buffer(tree, b);
    }
    EXPECT_LE(tree->lruCount, BT_CACHE_LIMIT);
    EXPECT_LE(tree->freeCount, BT_CACHE_LIMIT);
    EXPECT_EQ(bt_flush_all(tree), 0);
    for (uint32_t n = 200; n < 400; ++n) {
        uint8_t* b = bt_get_buffer(tree, n);
        ASSERT_NE(b, nullptr) << n;
        EXPECT_EQ(int8_t(b[8]), BT_LEAF_NODE);
        bt_release_buffer(tree, b);
    }
    EXPECT_LE(tree->lruCount, BT_CACHE_LIMIT);
    // Releasing an unreferenced element is a broken invariant.
    uint8_t* b = bt_get_buffer(tree, 300);
    bt_release_buffer(tree, b);
    EXPECT_THROW(bt_release_buffer(tree, b), HVException);
    // A leaked iterator is reported and freed at close.
    BTreeIterator* leaked = bt_iterator(tree);
    ASSERT_EQ(bti_goto_record(leaked, 300, 0), 0);
    EXPECT_EQ(bt_close(tree), 0);
}

}  // namespace
