// Damaged catalog trees, made from an xorriso volume: every damage gives an
// error, never a hang, a sanitizer report or a write.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HfsTestSupport.h"
#include "HfsVolumeFixture.h"
#include "base/engine_log.h"
#include "libhfs/hfs.h"

using namespace hfstest;

namespace {

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// Where the catalog's nodes lie in the image.
struct Geometry {
    uint64_t volume = 0, size = 0, catalog = 0;
    uint32_t nodeSize = 0, totalNodes = 0, root = 0, firstLeaf = 0, depth = 0;
    uint8_t* node(std::vector<uint8_t>& img, uint32_t n) const { return img.data() + catalog + uint64_t(n) * nodeSize; }
};

class DamagedTrees : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string img = dir_->file("x.iso");
        std::vector<std::string> names;
        for (int i = 0; i < 200; ++i) names.push_back((i % 3 ? "d" + std::to_string(i % 3) + "/" : "") + "name" + std::to_string(i));
        const Extent part = make_xorriso_image(*dir_, img, "DAMAGE", names);
        ASSERT_GE(part.start, 0);
        image_ = new std::vector<uint8_t>(read_file(img));
        Geometry& g = geometry_;
        g.volume = uint64_t(part.start) * 512;
        g.size = uint64_t(part.length) * 512;
        const uint8_t* h = image_->data() + g.volume + 1024;
        g.catalog = g.volume + uint64_t(be32(h + 272 + 16)) * be32(h + 40);
        const uint8_t* hn = image_->data() + g.catalog;
        g.depth = be16(hn + 14);
        g.root = be32(hn + 16);
        g.firstLeaf = be32(hn + 24);
        g.nodeSize = be16(hn + 32);
        g.totalNodes = be32(hn + 36);
    }
    static void TearDownTestSuite() {
        delete image_;
        delete dir_;
    }
    static TempDir* dir_;
    static std::vector<uint8_t>* image_;
    static Geometry geometry_;
};
TempDir* DamagedTrees::dir_ = nullptr;
std::vector<uint8_t>* DamagedTrees::image_ = nullptr;
Geometry DamagedTrees::geometry_;

struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&, const Geometry&)> edit;
    int openError;        // 0: the trees open
    bool walkFails;       // the leaf walk stops with an error before the end
    bool searchFails;     // a search for a name stops with an error
    const char* logged;   // a line the owner's log must hold ("" for none)
};

TEST_F(DamagedTrees, GiveErrorsWithoutHangsOrWrites) {
    const Geometry& g = geometry_;
    ASSERT_GE(g.depth, 2u) << "the fixture needs index nodes";
    auto leaf2 = [](std::vector<uint8_t>& img, const Geometry& g) { return be32(g.node(img, g.firstLeaf)); };
    const std::vector<Damage> cases = {
        {"sound tree", [](auto&, auto&) {}, 0, false, false, ""},
        {"leaf linked to itself", [](auto& img, auto& g) { put32(g.node(img, g.firstLeaf), g.firstLeaf); }, 0, true,
         false, "longer than the tree"},
        {"two leaves in a cycle",
         [&](auto& img, auto& g) { put32(g.node(img, leaf2(img, g)), g.firstLeaf); }, 0, true, false,
         "longer than the tree"},
        {"offsets out of order",
         [](auto& img, auto& g) {
             uint8_t* n = g.node(img, g.firstLeaf);
             uint8_t a[2] = {n[g.nodeSize - 4], n[g.nodeSize - 3]};
             std::memcpy(n + g.nodeSize - 4, n + g.nodeSize - 6, 2);
             std::memcpy(n + g.nodeSize - 6, a, 2);
         },
         0, true, true, "is damaged"},
        {"key longer than its record",
         [](auto& img, auto& g) {
             uint8_t* n = g.node(img, g.firstLeaf);
             put16(n + be16(n + g.nodeSize - 4), 400);
         },
         0, true, true, "Record 1 of node"},
        {"key longer than the tree allows",
         [](auto& img, auto& g) {
             uint8_t* hn = g.node(img, 0);
             put16(hn + 34, 6);  // maxKeyLength
         },
         0, true, true, "key length"},
        {"fLink equal to the node count",
         [](auto& img, auto& g) { put32(g.node(img, g.firstLeaf), g.totalNodes); }, 0, true, true,
         "fLink is out of range"},
        {"leaf of height 2", [](auto& img, auto& g) { g.node(img, g.firstLeaf)[9] = 2; }, 0, true, true,
         "has height"},
        {"record count past the node",
         [](auto& img, auto& g) { put16(g.node(img, g.firstLeaf) + 10, 0xFFFF); }, 0, true, true, "is damaged"},
        {"index record pointing at child 0",
         [](auto& img, auto& g) {
             uint8_t* n = g.node(img, g.root);
             const uint32_t off = be16(n + g.nodeSize - 2);
             const uint32_t keyLen = be16(n + off);
             put32(n + off + ((2 + keyLen + 1) & ~1u), 0);
         },
         0, false, true, "Bad (zero) next node"},
        {"index record pointing at its own node",
         [](auto& img, auto& g) {
             uint8_t* n = g.node(img, g.root);
             const uint32_t off = be16(n + g.nodeSize - 2);
             const uint32_t keyLen = be16(n + off);
             put32(n + off + ((2 + keyLen + 1) & ~1u), g.root);
         },
         0, false, true, "Incorrect node height"},
        {"index record pointing at node ~0",
         [](auto& img, auto& g) {
             uint8_t* n = g.node(img, g.root);
             const uint32_t off = be16(n + g.nodeSize - 2);
             const uint32_t keyLen = be16(n + off);
             put32(n + off + ((2 + keyLen + 1) & ~1u), 0xFFFFFFFF);
         },
         0, false, true, "lies past the tree"},
        {"root of the wrong height", [](auto& img, auto& g) { g.node(img, g.root)[9] = uint8_t(g.depth + 3); }, 0,
         false, true, "Incorrect node height"},
        {"node size 0", [](auto& img, auto& g) { put16(g.node(img, 0) + 32, 0); }, 28, false, false,
         "bad BTree header record"},
        {"node size 1000", [](auto& img, auto& g) { put16(g.node(img, 0) + 32, 1000); }, 28, false, false,
         "bad BTree header record"},
        {"no nodes", [](auto& img, auto& g) { put32(g.node(img, 0) + 36, 0); }, 28, false, false,
         "bad BTree header record"},
        {"root past the tree", [](auto& img, auto& g) { put32(g.node(img, 0) + 16, g.totalNodes + 5); }, 28, false,
         false, "bad BTree header record"},
        {"header node of the wrong kind", [](auto& img, auto& g) { g.node(img, 0)[8] = 0; }, 28, false, false,
         "bad BTree header node"},
        {"header node with two records", [](auto& img, auto& g) { put16(g.node(img, 0) + 10, 2); }, 28, false, false,
         "bad BTree header node"},
        {"unknown node kind", [](auto& img, auto& g) { g.node(img, g.firstLeaf)[8] = 7; }, 0, true, true,
         "Unknown node type"},
        {"first record not at 14",
         [](auto& img, auto& g) { put16(g.node(img, g.firstLeaf) + g.nodeSize - 2, 16); }, 0, true, true,
         "First record pointer"},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines;
        HVEngineLogHooks hooks;
        hooks.systemLog = [&](const std::string& l) { lines.push_back(l); };
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
        std::vector<uint8_t> img = *image_;
        c.edit(img, g);
        OpenVolume v;
        EXPECT_EQ(v.open_memory(img, g.volume, g.size), c.openError);
        if (c.openError == 0 && v.catalog()) {
            const Walk w = walk_leaves(v.catalog());
            if (c.walkFails) {
                EXPECT_NE(w.error, uint32_t(BTI_ERR_NO_NEXT));
            } else {
                EXPECT_EQ(w.error, uint32_t(BTI_ERR_NO_NEXT));
            }
            BTreeIterator* it = bt_iterator(v.catalog());
            // Sorts before every record: the search runs down the first index records to the first leaf.
            const uint8_t key[] = {0, 0, 0, 1, 0, 0};
            EXPECT_EQ(bti_find_key(it, key, sizeof key, nullptr) != 0, c.searchFails) << bti_error(it);
            bti_release(it);
        }
        v.close();
        bool logged = !*c.logged;
        for (const auto& l : lines) logged |= l.find(c.logged) != std::string::npos;
        EXPECT_TRUE(logged) << "no log line holds \"" << c.logged << "\"";
        hv_set_engine_log_hooks({});
    }
}

TEST_F(DamagedTrees, BadHeaderNodesFailWithEBADF) {
    struct Case {
        const char* what;
        void (*edit)(uint8_t* node0);
    };
    const Case cases[] = {
        {"height 1", [](uint8_t* n) { n[9] = 1; }},
        {"two records", [](uint8_t* n) { put16(n + 10, 2); }},
        {"an index node", [](uint8_t* n) { n[8] = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines;
        HVEngineLogHooks hooks;
        hooks.systemLog = [&](const std::string& l) { lines.push_back(l); };
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
        std::vector<uint8_t> img = *image_;
        c.edit(geometry_.node(img, 0));
        OpenVolume v;
        ASSERT_EQ(v.open_memory(img, geometry_.volume, geometry_.size), 28);
        errno = 0;
        EXPECT_EQ(bt_open(&v.get()->catalogFile, hfs_cat_key_compare_hfsplus), nullptr);
        EXPECT_EQ(errno, EBADF);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("(:/Catalog File/:) bad BTree header node { fLink = 0, bLink = 0, kind = "),
                  std::string::npos)
            << lines.back();
        hv_set_engine_log_hooks({});
    }
}

TEST_F(DamagedTrees, ReadOnlyTreesWriteNothing) {
    std::vector<std::string> quiet;
    HVEngineLogHooks hooks;
    hooks.systemLog = [&](const std::string& l) { quiet.push_back(l); };
    hooks.logFolder = [] { return std::string(); };
    hv_set_engine_log_hooks(hooks);
    OpenVolume v;
    ASSERT_EQ(v.open_memory(*image_, geometry_.volume, geometry_.size), 0);
    BTree* tree = v.catalog();
    BTreeIterator* it = bt_iterator(tree);
    hfs_btree_lock(tree->owner);
    ASSERT_EQ(bti_goto_first_record_unsafe(it), 0);
    // Edits of a read-only tree are refused and nothing is marked dirty.
    const uint8_t key[] = {0, 0, 0, 2, 0, 1, 0, 'q'};
    EXPECT_EQ(bti_ll_insert_key_and_data(it, key, sizeof key, key, 2), -1);
    bti_mark_dirty(it);
    bt_write_header(tree);
    EXPECT_EQ(tree->dirty.dirtyNext, &tree->dirty);
    hfs_btree_unlock(tree->owner);
    bti_release(it);
    EXPECT_EQ(bt_flush_all(tree), 0);
    v.close();
    EXPECT_TRUE(v.memory()->blocks.empty()) << "a read-only tree wrote to its volume";
    hv_set_engine_log_hooks({});
}

}  // namespace
