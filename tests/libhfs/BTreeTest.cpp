// The B-tree library over the catalogs of xorriso and hformat volumes with
// hundreds of files in nested folders: leaf walks count leafRecords, every
// name fls and hls list is found by a search, keys come out strictly
// increasing, and a read-only open, walk and close leaves the image as it was.
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HfsTestSupport.h"
#include "HfsVolumeFixture.h"
#include "base/engine_log.h"
#include "base/text_conv.h"
#include "libhfs/hfs.h"

using namespace hfstest;

namespace {

struct QuietLog {
    std::vector<std::string> lines;
    QuietLog() {
        HVEngineLogHooks hooks;
        hooks.systemLog = [this](const std::string& l) { lines.push_back(l); };
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
    }
    ~QuietLog() { hv_set_engine_log_hooks({}); }
    bool saw(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

std::vector<uint8_t> plus_key(uint32_t parent, const std::string& utf8) {
    std::vector<uint16_t> units(utf8.size() + 1);
    const uint32_t n = utf8_to_utf16(reinterpret_cast<const uint8_t*>(utf8.data()), uint32_t(utf8.size()),
                                     units.data(), uint32_t(units.size()), 0);
    std::vector<uint8_t> k(6 + 2 * size_t(n));
    const uint8_t head[] = {uint8_t(parent >> 24), uint8_t(parent >> 16), uint8_t(parent >> 8), uint8_t(parent),
                            uint8_t(n >> 8), uint8_t(n)};
    std::memcpy(k.data(), head, 6);
    std::memcpy(k.data() + 6, units.data(), 2 * size_t(n));
    return k;
}

std::vector<uint8_t> hfs_key(uint32_t parent, const std::string& macroman) {
    std::vector<uint8_t> k(6 + macroman.size());
    const uint8_t head[] = {0, uint8_t(parent >> 24), uint8_t(parent >> 16), uint8_t(parent >> 8), uint8_t(parent),
                            uint8_t(macroman.size())};
    std::memcpy(k.data(), head, 6);
    if (!macroman.empty()) std::memcpy(k.data() + 6, macroman.data(), macroman.size());
    return k;
}

// Searches `key`; answers the CNID of the file or folder record found with
// an equal key, or 0.
uint32_t find_cnid(BTree* tree, const std::vector<uint8_t>& key, bool hfs) {
    BTreeIterator* it = bt_iterator(tree);
    uint32_t cnid = 0;
    if (bti_find_key(it, key.data(), uint32_t(key.size()), nullptr) == 0) {
        uint32_t kl = 0, dl = 0;
        const uint8_t* k = bti_key(it, &kl);
        const uint8_t* d = bti_data(it, &dl);
        if (k && tree->compare(key.data(), uint32_t(key.size()), k, kl, tree->owner) == 0 && d) {
            if (hfs && dl >= 24 && (d[0] == 1 || d[0] == 2)) cnid = be32(d + (d[0] == 1 ? 6 : 20));
            if (!hfs && dl >= 12 && (be16(d) == 1 || be16(d) == 2)) cnid = be32(d + 8);
        }
    }
    bti_release(it);
    return cnid;
}

void expect_increasing(BTree* tree, const Walk& w) {
    for (size_t i = 1; i < w.keys.size(); ++i)
        ASSERT_LT(tree->compare(w.keys[i - 1].data(), uint32_t(w.keys[i - 1].size()), w.keys[i].data(),
                                uint32_t(w.keys[i].size()), tree->owner),
                  0)
            << "keys " << i - 1 << " and " << i;
}

// Hundreds of names in nested folders: case, accents and ignorables.
std::vector<std::string> many_names() {
    std::vector<std::string> names;
    const char* stems[] = {"file", "Data", "\xc3\xa9t\xc3\xa9", "Zebra", "a\xe2\x80\x8c" "b", "Case", "case_",
                           "\xce\xa3\xce\xb9", "mixed Name", "x"};
    for (int d = 0; d < 6; ++d) {
        const std::string dir = d == 0 ? "" : "dir" + std::to_string(d) + (d % 2 ? "/sub/" : "/");
        for (int i = 0; i < 55; ++i) names.push_back(dir + stems[i % 10] + std::to_string(i));
    }
    return names;
}

TEST(HfsBTree, XorrisoCatalogWalkSearchAndOrder) {
    if (!have_tool("fls")) return;
    QuietLog log;
    TempDir dir;
    const std::string img = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, img, "TREES", many_names());
    ASSERT_GE(part.start, 0);
    const std::vector<uint8_t> before = read_file(img);
    {
        OpenVolume v;
        ASSERT_EQ(v.open_file(img, uint64_t(part.start) * 512, uint64_t(part.length) * 512), 0);
        BTree* tree = v.catalog();
        EXPECT_TRUE(tree->readOnly);
        const Walk w = walk_leaves(tree);
        EXPECT_EQ(w.error, uint32_t(BTI_ERR_NO_NEXT));
        EXPECT_EQ(w.keys.size(), tree->header.leafRecords);
        EXPECT_GT(w.keys.size(), 600u);
        expect_increasing(tree, w);

        // Every path fls lists is found, with the CNID fls gives it.
        const RunResult fls = run("fls -r -p -o " + std::to_string(part.start) + " " + quote(img));
        ASSERT_EQ(fls.status, 0) << fls.out;
        std::map<std::string, uint32_t> folders = {{"", 2}};
        size_t found = 0;
        std::istringstream lines(fls.out);
        for (std::string line; std::getline(lines, line);) {
            const size_t colon = line.find(":\t");
            if (colon == std::string::npos) continue;
            const uint32_t cnid = uint32_t(std::stoul(line.substr(4, colon - 4)));
            const std::string path = line.substr(colon + 2);
            if (cnid < 16) continue;  // special files
            const size_t slash = path.rfind('/');
            const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
            const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            if (line[0] == 'd') folders[path] = cnid;
            ASSERT_TRUE(folders.count(parent)) << path;
            EXPECT_EQ(find_cnid(tree, plus_key(folders[parent], name), false), cnid) << path;
            ++found;
        }
        EXPECT_GT(found, 330u);
    }
    EXPECT_TRUE(read_file(img) == before) << "a read-only open, walk and close changed the image";
}

TEST(HfsBTree, HformatCatalogWalkSearchAndOrder) {
    if (!have_tool("hls")) return;
    QuietLog log;
    TempDir dir;
    const std::string img = dir.file("h.img");
    std::vector<std::string> names = {"Top:", "Top:Mid:", "Top:Mid:Low:"};
    const char* stems[] = {"file", "Data", "\x8et\x8e", "Zebra", "caf\x8e", "Case", "\x80rger", "x y", "\xa7s", "z"};
    for (int i = 0; i < 220; ++i) {
        const std::string folder = i % 4 == 0 ? "" : i % 4 == 1 ? "Top:" : i % 4 == 2 ? "Top:Mid:" : "Top:Mid:Low:";
        names.push_back(folder + stems[i % 10] + std::to_string(i));
    }
    ASSERT_TRUE(make_hformat_image(dir, img, 8ull << 20, "Trees", names));
    const std::vector<uint8_t> before = read_file(img);
    {
        OpenVolume v;
        ASSERT_EQ(v.open_file(img, 0, before.size()), 0);
        BTree* tree = v.catalog();
        const Walk w = walk_leaves(tree);
        EXPECT_EQ(w.error, uint32_t(BTI_ERR_NO_NEXT));
        EXPECT_EQ(w.keys.size(), tree->header.leafRecords);
        EXPECT_GT(w.keys.size(), 220u);
        expect_increasing(tree, w);

        ASSERT_EQ(run(dir.env() + "hmount " + quote(img)).status, 0);
        const RunResult hls = run(dir.env() + "hls -R -i -a");
        run(dir.env() + "humount");
        ASSERT_EQ(hls.status, 0) << hls.out;
        std::map<std::string, uint32_t> folders = {{":", 2}};
        std::string current = ":";
        size_t found = 0;
        std::istringstream lines(hls.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            if (line[0] == ':' && line.back() == ':') {
                current = line;
                continue;
            }
            char* end = nullptr;
            const uint32_t cnid = uint32_t(std::strtoul(line.c_str(), &end, 10));
            const std::string name = std::string(end + 1);
            folders[current + name + ":"] = cnid;
            ASSERT_TRUE(folders.count(current)) << current;
            EXPECT_EQ(find_cnid(tree, hfs_key(folders[current], name), true), cnid) << current << name;
            ++found;
        }
        EXPECT_EQ(found, names.size());
    }
    EXPECT_TRUE(read_file(img) == before);
}

// Threads walking one tree side by side share its node cache; each sees
// every record, in order.
TEST(HfsBTree, ThreadsWalkOneTreeTogether) {
    QuietLog log;
    TempDir dir;
    const std::string img = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, img, "THREADS", many_names());
    ASSERT_GE(part.start, 0);
    OpenVolume v;
    ASSERT_EQ(v.open_file(img, uint64_t(part.start) * 512, uint64_t(part.length) * 512), 0);
    BTree* tree = v.catalog();
    const Walk alone = walk_leaves(tree);
    std::vector<std::vector<std::vector<uint8_t>>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            BTreeIterator* it = bt_iterator(tree);
            hfs_btree_lock(tree->owner);
            int r = bti_goto_first_record_unsafe(it);
            hfs_btree_unlock(tree->owner);
            while (r == 0) {
                uint32_t kl = 0;
                const uint8_t* k = bti_key(it, &kl);
                if (k) seen[size_t(t)].emplace_back(k, k + kl);
                hfs_btree_lock(tree->owner);
                r = bti_next_unsafe(it);
                hfs_btree_unlock(tree->owner);
            }
            bti_release(it);
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& s : seen) EXPECT_TRUE(s == alone.keys);
    EXPECT_LE(tree->lruCount, BT_CACHE_LIMIT);
}

TEST(HfsBTree, IteratorEdges) {
    QuietLog log;
    TempDir dir;
    const std::string img = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, img, "EDGES", {"a", "b", "c"});
    ASSERT_GE(part.start, 0);
    OpenVolume v;
    ASSERT_EQ(v.open_file(img, uint64_t(part.start) * 512, uint64_t(part.length) * 512), 0);
    BTree* tree = v.catalog();
    BTreeIterator* it = bt_iterator(tree);
    hfs_btree_lock(tree->owner);
    // Past every key: after the last record of the last leaf.
    const std::vector<uint8_t> last = plus_key(0xFFFFFFF0u, "zzz");
    ASSERT_EQ(bti_find_key_unsafe(it, last.data(), uint32_t(last.size()), nullptr), 0);
    EXPECT_EQ(it->node, tree->header.lastLeafNode);
    EXPECT_EQ(bti_record(it, nullptr), nullptr);
    EXPECT_EQ(bti_next_unsafe(it), -1);
    EXPECT_EQ(bti_error(it), uint32_t(BTI_ERR_NO_NEXT));
    EXPECT_EQ(it->record, uint32_t(be16(bti_buffer(it) + 10)));
    // Before every key: the first leaf's first record, and nothing before it.
    const std::vector<uint8_t> first = plus_key(0, "");
    BTreePathEntry path[BT_MAX_PATH] = {};
    ASSERT_EQ(bti_find_key_unsafe(it, first.data(), uint32_t(first.size()), path), 0);
    EXPECT_EQ(it->node, tree->header.firstLeafNode);
    EXPECT_EQ(it->record, 0u);
    EXPECT_EQ(path[1].node, tree->header.firstLeafNode);
    EXPECT_EQ(path[tree->header.treeDepth].node, tree->header.rootNode);
    EXPECT_EQ(bti_prev_unsafe(it), -1);
    EXPECT_EQ(bti_error(it), uint32_t(BTI_ERR_NO_PREV));
    // -1 stands after the last record; stepping back gives the last one.
    ASSERT_EQ(bti_goto_record(it, tree->header.lastLeafNode, -1), 0);
    EXPECT_EQ(it->record, uint32_t(be16(bti_buffer(it) + 10)));
    ASSERT_EQ(bti_prev_unsafe(it), 0);
    EXPECT_NE(bti_record(it, nullptr), nullptr);
    // A node past the tree is refused at read.
    EXPECT_EQ(bti_goto_record(it, tree->header.totalNodes, 0), -1);
    EXPECT_EQ(bti_error(it), uint32_t(BTI_ERR_READ));
    EXPECT_TRUE(log.saw("lies past the tree"));
    hfs_btree_unlock(tree->owner);
    bti_release(it);
}

TEST(HfsBTree, OwnerLogLinesNameTheOwnerAsData) {
    QuietLog log;
    hfs_volume* vol = hfs_volume_alloc();
    hfs_file odd = vol->catalogFile;
    odd.name = "100%s %n";
    hfs_btree_log(&odd, "/x/y/btree.cpp", 12, nullptr, "node %u\n", 7u);
    hfs_btree_log(nullptr, "btiter.cpp", 3, nullptr, "plain %d\n", -1);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "HFS error: btree.cpp:12 (from (nil)): (100%s %n) node 7\n");
    EXPECT_EQ(log.lines[1], "HFS error: btiter.cpp:3 (from (nil)): plain -1\n");
    EXPECT_EQ(hfs_btree_last_error() >> 32, hfs_last_error());
    hfs_volume_free(vol);
}

}  // namespace
