// The NTFS support object and the basic-data proxy on volumes made by
// mkntfs and filled by ntfscp: the background analysis against ntfsinfo and
// ntfsresize, dirty, hibernated and inconsistent volumes (their trees,
// warnings and refusals), the resize's failure texts, renames judged by
// ntfslabel, hidden sectors, rounding, the after-format answers, and the
// proxy's choice of FAT, NTFS or nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "base/HVUsedBitmap.h"
#include "disk/DiskCache.h"
#include "shared/model/PartitionMap.h"
#include "shared/support/FATSupportTestSupport.h"
#include "shared/support/MSDataPartitionSupportClass.h"
#include "shared/support/NTFSPartitionSupportClass.h"
#include "shared/support/SupportContext.h"

using namespace fattest;
using namespace gpttest;

namespace {

#define NTFS_REQUIRE_TOOLS(...)                                                                             \
    do {                                                                                                    \
        for (const char* t : {__VA_ARGS__})                                                                 \
            if (!haveTool(t)) GTEST_SKIP() << t << " is not installed (scripts/packages/support.txt lists it)"; \
    } while (0)

// An NTFS volume of `blocks` 512-byte blocks in a file of its own, made by
// mkntfs and given the files (volume path -> bytes).
std::string makeVolume(const TempDir& d, const std::string& name, uint64_t blocks, const std::string& label,
                       uint64_t hidden, const std::map<std::string, std::string>& files) {
    const std::string v = d.path(name);
    makeImage(v, blocks * 512);
    EXPECT_EQ(run("mkntfs -F -Q -q -L " + q(label) + " -s 512 -c 4096 -p " + std::to_string(hidden) + " " + q(v)), 0);
    int k = 0;
    for (const auto& [path, bytes] : files) {
        const std::string f = d.path(name + ".f" + std::to_string(k++));
        std::ofstream(f, std::ios::binary) << bytes;
        EXPECT_EQ(run("ntfscp -q " + q(v) + " " + q(f) + " " + q(path)), 0) << path;
    }
    return v;
}

void place(const std::string& volume, const std::string& img, uint64_t base) {
    ASSERT_EQ(run("dd if=" + q(volume) + " of=" + q(img) + " bs=512 seek=" + std::to_string(base) +
                  " conv=notrunc status=none"),
              0);
}

// A GUID (basic data) or PC (type 7) image with one NTFS volume per part.
struct Vol {
    uint64_t base, size;
    std::string label;
    std::map<std::string, std::string> files;
};
std::string makeDisk(const TempDir& d, bool gpt, const std::vector<Vol>& vols) {
    const std::string img = d.path("disk.img");
    std::vector<Part> parts;
    for (const Vol& v : vols) parts.push_back({v.base, v.size, "7", nullptr});
    makeFATImage(img, gpt, parts);
    for (const Vol& v : vols) place(makeVolume(d, "v" + std::to_string(v.base), v.size, v.label, v.base, v.files), img, v.base);
    return img;
}

// "Key: value" lines of ntfsinfo -m.
std::map<std::string, std::string> ntfsinfo(const std::string& volume) {
    std::string out;
    run("ntfsinfo -m " + q(volume), &out, false);
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const size_t start = line.find_first_not_of('\t');
        m[line.substr(start, colon - start)] = line.substr(colon + 2);
    }
    return m;
}

uint64_t resizeInfoMinimum(const std::string& volume) {
    std::string out;
    run("ntfsresize --info --force --no-action " + q(volume), &out, false);
    const size_t at = out.find("You might resize at ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 20));
}

uint64_t number(const PartitionObj& p, QVPropertyKey key) {
    const Value v = findPropertyValueForKey(p.filesystemProperties(), key);
    return v.isNumber() ? v.uint64Value() : ~0ull;
}
std::string text(const PartitionObj& p, QVPropertyKey key) {
    const Value v = findPropertyValueForKey(p.filesystemProperties(), key);
    return v.isString() ? v.string() : "(none)";
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The analysis on GUID (through the proxy) and PC: the tree and limits
// equal what ntfsinfo and ntfsresize say of the same volume; while it runs
// the minimum is 0 and the maximum the after-format one.
TEST(NTFSSupportObject, AnalysisAgreesWithNtfsinfoAndNtfsresize) {
    NTFS_REQUIRE_TOOLS("mkntfs", "ntfscp", "ntfsinfo", "ntfsresize", "sgdisk", "sfdisk");
    std::string noise;
    run("head -c 5000000 /dev/urandom", &noise, false);
    for (bool gpt : {true, false}) {
        SCOPED_TRACE(gpt ? "GUID" : "PC");
        TempDir d;
        const std::string img = makeDisk(d, gpt, {{2048, 100000, "Data", {{"/a.bin", noise}, {"/b.txt", "hi\n"}}},
                                                  {102400, 60000, "", {}}});
        Session s(img);
        PartitionObjRef p = s.partition(0);
        ASSERT_TRUE(p);
        EXPECT_EQ(PartitionSupportClass::supportObjectWithPartition(*p)->filesystemSupportClass().className(),
                  "NTFSPartitionSupportClass");
        EXPECT_EQ(p->name(), "Data");
        s.waitForJobs();
        for (size_t n : {0, 1}) {
            p = s.partition(n);
            const std::string v = d.path("v" + std::to_string(p->base()));
            auto info = ntfsinfo(v);
            EXPECT_EQ(std::to_string(number(*p, kPropClusterSize)), info["Cluster Size"]);
            EXPECT_EQ(std::to_string(number(*p, kPropSectorSize)), info["Sector Size"]);
            EXPECT_EQ(text(*p, kNTFSPropVersion), info["Volume Version"]);
            EXPECT_EQ("0x" + text(*p, kNTFSPropVolumeFlags), info["Volume Flags"]);
            const uint64_t freeClusters = std::stoull(info["Free Clusters"]);
            EXPECT_EQ(number(*p, kPropFreeCount), freeClusters * 4096);
            EXPECT_EQ(text(*p, kPropFSType), "NTFS");
            EXPECT_EQ(p->filesystemValidity(), 1);
            // Used clusters plus one sector, in whole blocks rounded down.
            const uint64_t used = std::stoull(info["Volume Size in Clusters"]) - freeClusters;
            EXPECT_EQ(p->minimumSize(), (used * 4096 + 512) / 512);
            EXPECT_LE(p->minimumSize() * 512, resizeInfoMinimum(v));
            EXPECT_GT(p->minimumSize(), 0u);
        }
        EXPECT_EQ(s.partition(1)->name(), "Untitled");
        EXPECT_EQ(s.controller->openHolderCount(), 0u);
    }
}

// Volumes that must keep their place and size: a log that is not empty, a
// hibernation file, a $Bitmap that disagrees with the files, and two the
// engine does not open (a log of version 2.0, a boot sector counting more
// sectors than the partition holds). Each gets its
// tree, its warning with the volume's name, is invalid with the reason,
// and is refused for resize (with a cache and without) and for a move.
TEST(NTFSSupportObject, DirtyHibernatedAndInconsistentVolumesKeepTheirPlace) {
    NTFS_REQUIRE_TOOLS("mkntfs", "ntfscp", "ntfsinfo", "sgdisk");
    struct Case {
        const char* what;
        const char* name;
        const char* warning;
        bool named;  // the warning gives the volume's name; else the partition's (the volume does not open)
    } cases[] = {
        {"log", "Volume dirty", "was not unmounted cleanly", true},
        {"hibernation", "Volume hibernated", "holds a hibernated Windows", true},
        {"bitmap", "Volume inconsistent", "is inconsistent", true},
        {"log of version 2.0", "Volume in use by Windows", "was left in use by Windows", false},
        {"boot sector larger than the partition", "Volume larger than its partition", "claims more sectors", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        std::map<std::string, std::string> files{{"/f.txt", "file\n"}};
        if (std::string(c.what) == "hibernation") files["/hiberfil.sys"] = "HIBR" + std::string(8188, '\0');
        const std::string img = makeDisk(d, true, {{2048, 100000, "Win", files}});
        auto runOf = [&](uint32_t record) {
            std::string out;
            run("ntfsinfo -i " + std::to_string(record) + " -v " + q(d.path("v2048")) + " 2>&1 | grep -A1 Runlist", &out,
                false);
            std::istringstream in(out.substr(out.find('\n') + 1));
            std::string vcn, lcn;
            in >> vcn >> lcn;
            return 2048 * 512 + std::stoull(lcn, nullptr, 16) * 4096;
        };
        if (std::string(c.what) == "log") writeBytes(img, runOf(2) + 8192, {'X'});
        if (std::string(c.what) == "bitmap") writeBytes(img, runOf(6), {0x00});  // boot and $MFT clusters "free"
        if (std::string(c.what) == "log of version 2.0") {
            writeBytes(img, runOf(2), {'R', 'S', 'T', 'R'});
            writeBytes(img, runOf(2) + 26, {0, 0, 2, 0});
        }
        if (std::string(c.what) == "boot sector larger than the partition")
            writeBytes(img, 2048 * 512 + 40, {0xF0, 0x49, 0x02, 0, 0, 0, 0, 0});
        const std::vector<uint8_t> before = readBytes(img, 0, 128 << 20);
        Session s(img);
        (void)s.partition(0);
        s.waitForJobs();
        PartitionObjRef p = s.partition(0);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->filesystemHoldReason(), std::optional<std::string>(c.name));
        EXPECT_EQ(p->filesystemValidity(), 2);
        const Value flag = findPropertyValueForKey(p->filesystemProperties(), kNTFSPropInconsistent);
        EXPECT_TRUE(flag.isNumber() && flag.boolValue());
        auto warnings = s.controller->warningsForDevice(s.device).value_or(std::vector<std::string>{});
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("NTFS volume '" + std::string(c.named ? "Win" : p->name()) + "' " + c.warning),
                  std::string::npos)
            << warnings[0];

        auto support = PartitionSupportClass::supportObjectWithPartition(*p);
        EXPECT_EQ(support->filesystemIsValid(nullptr), std::optional<bool>(false));
        EXPECT_EQ(support->failureReason(), c.name);
        std::shared_ptr<PartitionMap> copy = s.map().map->copy();
        PartitionObjRef q = copy->partitionByID(p->partitionID());
        auto onCopy = PartitionSupportClass::supportObjectWithPartition(*q);
        EXPECT_EQ(onCopy->resizeVolumeToSize(60000, nullptr, nullptr, 1), std::optional<bool>(false));
        EXPECT_EQ(q->size(), 100000u);
        EXPECT_EQ(onCopy->resizeVolumeToSize(60000, s.controller->diskCacheForDevice(s.device), nullptr, 1),
                  std::optional<bool>(false));
        EXPECT_NE(onCopy->failureReason().find(c.name), std::string::npos) << onCopy->failureReason();
        EXPECT_FALSE(s.controller->addMoveOperationForDevice(s.device, p->partitionID(), 4096));
        ASSERT_TRUE(s.controller->resetCachesCache());
        EXPECT_TRUE(readBytes(img, 0, 128 << 20) == before) << "the image changed";
    }
}

// Resizes at commit through the object: below the minimum the engine
// gives up with the defragmenter advice and the map keeps its size; a
// reachable size is resized in the map and on the disk.
TEST(NTFSSupportObject, CommittedResizeReportsFailureOrResizesMapAndVolume) {
    NTFS_REQUIRE_TOOLS("mkntfs", "ntfscp", "ntfsresize", "sgdisk");
    std::string noise;
    run("head -c 8000000 /dev/urandom", &noise, false);
    TempDir d;
    const std::string img = makeDisk(d, true, {{2048, 100000, "R", {{"/n.bin", noise}}}});
    Session s(img);
    (void)s.partition(0);
    s.waitForJobs();
    DiskCache* cache = s.controller->diskCacheForDevice(s.device);
    ASSERT_NE(cache, nullptr);
    struct Row {
        uint64_t blocks;
        bool ok;
        const char* reason;
    } rows[] = {{8000, false, "Try running a defragmenter"}, {70001, true, ""}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.blocks);
        std::shared_ptr<PartitionMap> copy = s.map().map->copy();
        PartitionObjRef p = copy->partitionByID(s.partition(0)->partitionID());
        auto support = PartitionSupportClass::supportObjectWithPartition(*p);
        EXPECT_EQ(support->resizeVolumeToSize(r.blocks, cache, nullptr, 1), std::optional<bool>(r.ok));
        EXPECT_EQ(p->size(), r.ok ? r.blocks : 100000u);
        EXPECT_NE(support->failureReason().find(r.reason), std::string::npos) << support->failureReason();
    }
    ASSERT_TRUE(s.controller->resetCachesCache());
    TempDir x;
    const std::string v = extract(img, 2048, 70001, x, "p.img");
    std::string out;
    EXPECT_EQ(run("ntfsresize --info --force --no-action " + q(v), &out), 0) << out;
    // ntfsresize counts the backup boot sector's block in.
    EXPECT_NE(out.find("Current volume size: " + std::to_string(70001 * 512) + " bytes"), std::string::npos) << out;
}

// Renames judged by ntfslabel, the hidden sectors written into both boot
// sectors before a map is written (also on a dirty volume, whose log stays
// as it is), the used-cluster bitmap, rounding and after-format answers.
TEST(NTFSSupportObject, RenameHiddenSectorsBitmapRoundingAndFormatAnswers) {
    NTFS_REQUIRE_TOOLS("mkntfs", "ntfscp", "ntfslabel", "ntfsinfo", "sgdisk");
    TempDir d;
    const std::string img = makeDisk(d, false, {{2048, 60000, "Old", {{"/x", "x"}}}, {63488, 60000, "Dirty", {}}});
    // The second volume's log says it was not shut down cleanly.
    {
        std::string out;
        run("ntfsinfo -i 2 -v " + q(d.path("v63488")) + " 2>&1 | grep -A1 Runlist", &out, false);
        std::istringstream in(out.substr(out.find('\n') + 1));
        std::string vcn, lcn;
        in >> vcn >> lcn;
        writeBytes(img, 63488ull * 512 + std::stoull(lcn, nullptr, 16) * 4096 + 8192, {'X'});
    }
    // Hidden sectors that a move left stale.
    for (uint64_t base : {2048ull, 63488ull}) writeBytes(img, base * 512 + 28, {1, 0, 0, 0});
    const std::vector<uint8_t> logBefore = readBytes(img, 63488ull * 512, 60000 * 512);
    Session s(img);
    (void)s.partition(0);
    s.waitForJobs();
    struct Name {
        const char* name;
        const char* shown;
    } names[] = {{"New name", "New name"}, {"Ünïcödé ✓", "Ünïcödé ✓"}, {"x", "x"}};
    for (const Name& n : names) {
        auto support = PartitionSupportClass::supportObjectWithPartition(*s.partition(0));
        ASSERT_TRUE(support->respondsToSetVolumeName());
        EXPECT_TRUE(support->setVolumeName(n.name, s.controller->diskCacheForDevice(s.device)));
        ASSERT_TRUE(s.controller->resetCachesCache());
        TempDir x;
        std::string out;
        run("ntfslabel " + q(extract(img, 2048, 60000, x, "p.img")), &out, false);
        EXPECT_EQ(firstLine(out), n.shown);
    }
    DiskCache* cache = s.controller->diskCacheForDevice(s.device);
    for (size_t k : {0, 1}) {
        PartitionObjRef p = s.partition(k);
        auto support = PartitionSupportClass::supportObjectWithPartition(*p);
        ASSERT_TRUE(support->respondsToWillWritePartitionTable());
        support->willWritePartitionTable(cache);
    }
    ASSERT_TRUE(s.controller->resetCachesCache());
    for (uint64_t base : {2048ull, 63488ull}) {
        auto le32 = [](const std::vector<uint8_t>& b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; };
        EXPECT_EQ(le32(readBytes(img, base * 512 + 28, 4)), base);
        EXPECT_EQ(le32(readBytes(img, (base + 60000 - 1) * 512 + 28, 4)), base) << "backup boot sector";
    }
    // Only the two boot sectors of the dirty volume changed.
    std::vector<uint8_t> after = readBytes(img, 63488ull * 512, 60000 * 512);
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); i++) changed += after[i] != logBefore[i];
    EXPECT_LE(changed, 8u);

    PartitionObjRef p = s.partition(0);
    cache = s.controller->diskCacheForDevice(s.device);
    auto bitmap = NTFSPartitionSupportClass::shared().usedBitmapForPartition(*p, cache);
    ASSERT_TRUE(bitmap);
    std::string out;
    TempDir x;
    auto info = ntfsinfo(extract(img, 2048, 60000, x, "p.img"));
    EXPECT_EQ(bitmap->usedBitmap()->length, std::stoull(info["Volume Size in Clusters"]));
    EXPECT_EQ(bitmap->usedBitmap()->free, std::stoull(info["Free Clusters"]));

    // size - ((size - sector) mod cluster), 4096 and 512 until known.
    struct Round {
        uint64_t in, out;
    } rounds[] = {{512, 512}, {4608, 4608}, {4609, 4608}, {30720000, 30716416}, {100, 100}};
    for (const Round& r : rounds) EXPECT_EQ(NTFSPartitionSupportClass::shared().roundSizeInBytes(r.in, *p), r.out) << r.in;

    auto support = PartitionSupportClass::supportObjectWithPartition(*p);
    const ValueDict ntfs{{kFormatFilesystemSupportClass, Value("NTFSPartitionSupportClass")},
                         {kFormatVolumeName, Value("Fresh")}};
    EXPECT_EQ(support->formatVolumeWithParameters(ntfs, nullptr, nullptr), std::optional<bool>(true));
    EXPECT_EQ(support->formatVolumeWithParameters({{kFormatFilesystemSupportClass, Value("FATPartitionSupportClass")}},
                                                  nullptr, nullptr),
              std::optional<bool>(false));
    EXPECT_EQ(support->minimumSizeAfterFormat(ntfs), 16384u);
    EXPECT_EQ(support->maximumSizeAfterFormat(ntfs), 0xFFFFFFFF200ull / 512);
    auto tree = support->filesystemPropertiesAfterFormat(ntfs).value_or(QVPropertyArray{});
    ASSERT_EQ(tree.size(), 5u);
    EXPECT_EQ(findPropertyValueForKey(tree, kPropVolumeName).string(), "Fresh");
    EXPECT_EQ(findPropertyValueForKey(tree, kNTFSPropVersion).string(), "3.1");
    EXPECT_EQ(NTFSPartitionSupportClass::shared().formattedParametersFromFormatParameters(ntfs),
              "Volume Name: \"Fresh\"");
    EXPECT_EQ(NTFSPartitionSupportClass::shared().mbrType(), std::optional<uint8_t>(7));
    EXPECT_EQ(NTFSPartitionSupportClass::shared().maximumNameLength(), std::optional<uint32_t>(32));
}

// The proxy on one GUID image of FAT, NTFS, ext4 and a dirty NTFS
// basic-data partition: FAT, NTFS, nothing, NTFS. Nothing leaves every
// operation missing; a queued format names the class at once.
TEST(MSDataProxy, PicksFATNTFSOrNothing) {
    NTFS_REQUIRE_TOOLS("mkntfs", "mkfs.fat", "mkfs.ext4", "ntfsinfo", "sgdisk");
    TempDir d;
    const std::string img = d.path("disk.img");
    makeFATImage(img, true,
                 {{2048, 40960, nullptr, "-F16 -n FATVOL"}, {43008, 40960, nullptr, nullptr},
                  {83968, 20480, nullptr, nullptr}, {104448, 20480, nullptr, nullptr}});
    place(makeVolume(d, "n", 40960, "NTFSVOL", 43008, {}), img, 43008);
    const std::string ext = d.path("ext.img");
    makeImage(ext, 20480ull * 512);
    ASSERT_EQ(run("mkfs.ext4 -q -F " + q(ext)), 0);
    place(ext, img, 83968);
    const std::string dirty = makeVolume(d, "dirty", 20480, "DIRTY", 104448, {});
    place(dirty, img, 104448);
    {
        std::string out;
        run("ntfsinfo -i 2 -v " + q(dirty) + " 2>&1 | grep -A1 Runlist", &out, false);
        std::istringstream in(out.substr(out.find('\n') + 1));
        std::string vcn, lcn;
        in >> vcn >> lcn;
        writeBytes(img, 104448ull * 512 + std::stoull(lcn, nullptr, 16) * 4096 + 8192, {'X'});
    }
    Session s(img);
    const char* expected[] = {"FATPartitionSupportClass", "NTFSPartitionSupportClass", nullptr,
                              "NTFSPartitionSupportClass"};
    for (size_t n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        PartitionObjRef p = s.partition(n);
        ASSERT_TRUE(p);
        EXPECT_EQ(PartitionSupportClass::supportClassForPartition(*p), &MSDataPartitionSupportClass::shared());
        const PartitionSupportClass* c = MSDataPartitionSupportClass::filesystemSupportClassForPartition(*p);
        EXPECT_EQ(c ? c->className() : std::string("none"), expected[n] ? expected[n] : "none");
        // The answer is remembered: an empty text for nothing.
        auto stored = s.controller->valueForKey(kProbedSupportClassKey, *p, s.device);
        ASSERT_TRUE(stored && stored->isString());
        EXPECT_EQ(stored->string(), expected[n] ? expected[n] : "");
        auto proxy = MSDataPartitionSupportClass::shared().makeSupportObject(*p);
        if (!expected[n]) {
            EXPECT_EQ(proxy->filesystemIsValid(nullptr), std::nullopt);
            EXPECT_EQ(proxy->minimumVolumeSize(), std::nullopt);
            EXPECT_FALSE(proxy->respondsToSetVolumeName());
            EXPECT_EQ(MSDataPartitionSupportClass::shared().roundSizeInBytes(4097, *p), std::optional<uint64_t>(4097));
            // A queued NTFS format decides the class before anything is written.
            std::shared_ptr<PartitionMap> copy = s.map().map->copy();
            PartitionObjRef q = copy->partitionByID(p->partitionID());
            q->setAttributeValue(Value("NTFSPartitionSupportClass"), "filesystemSupportClass");
            EXPECT_EQ(MSDataPartitionSupportClass::filesystemSupportClassForPartition(*q),
                      &NTFSPartitionSupportClass::shared());
        } else {
            EXPECT_EQ(proxy->filesystemSupportClass().className(), expected[n]);
        }
    }
    s.waitForJobs();
    EXPECT_EQ(s.partition(1)->name(), "NTFSVOL");
    EXPECT_EQ(s.partition(3)->filesystemHoldReason(), std::optional<std::string>("Volume dirty"));
}

// Mutated boot sectors and MFT records of NTFS volumes, read through the
// proxy (GUID) and the NTFS object (PC) under the sanitizers: the name, the
// background analysis, validity, the used bitmap and rounding never stop or
// misread, and the limits stay ordered.
TEST(NTFSSupportObject, MutatedVolumesAreReadSafely) {
    NTFS_REQUIRE_TOOLS("mkntfs", "ntfscp", "sgdisk", "sfdisk");
    for (bool gpt : {true, false}) {
        SCOPED_TRACE(gpt ? "GUID" : "PC");
        TempDir d;
        const std::string pristine = makeDisk(d, gpt, {{2048, 40960, "M", {{"/a.txt", "some text\n"}}}});
        const std::string img = d.path("img.img");
        // Boot sector, then $MFT's first records (mkntfs puts $MFT at cluster 4 here).
        const std::vector<uint8_t> boot = readBytes(pristine, 2048 * 512, 512);
        const std::vector<uint8_t> mft = readBytes(pristine, 2048 * 512 + 4 * 4096, 16384);
        std::mt19937 random(gpt ? 41 : 43);
        for (int round = 0; round < 40; round++) {
            run("cp --sparse=always " + q(pristine) + " " + q(img));
            std::vector<uint8_t> b = boot, m = mft;
            const int flips = 1 + random() % 10;
            for (int k = 0; k < flips; k++) {
                std::vector<uint8_t>& bytes = random() % 3 ? m : b;
                const size_t at = &bytes == &b ? random() % 90 : random() % bytes.size();
                bytes[at] = random() % 3 ? uint8_t(random()) : (random() % 2 ? 0xFF : 0x00);
            }
            writeBytes(img, 2048 * 512, b);
            writeBytes(img, 2048 * 512 + 4 * 4096, m);
            Session s(img);
            PartitionObjRef p = s.partition(0);
            ASSERT_TRUE(p);
            s.waitForJobs();
            p = s.partition(0);
            if (p->filesystemValidity() == 1) {
                EXPECT_LE(p->realMinimumSize(), p->realMaximumSize()) << round;
            }
            DiskCache* cache = s.controller->diskCacheForDevice(s.device);
            ASSERT_NE(cache, nullptr);
            (void)NTFSPartitionSupportClass::shared().usedBitmapForPartition(*p, cache);
            auto support = PartitionSupportClass::supportObjectWithPartition(*p);
            ASSERT_TRUE(support);
            (void)support->filesystemIsValid(cache);
            (void)support->volumeName();
            (void)p->roundSizeInBytes(p->sizeInBytes() - 4096);
            EXPECT_EQ(s.controller->openHolderCount(), 1u) << "only the controller's own descriptor";
        }
    }
}

}  // namespace
