// The FAT support object on volumes mkfs.fat made: what it reads (judged by
// mlabel and fsck.fat), its label form and codepage choice, renames judged
// by mlabel -s, the type fix-up after a format, the limits and the
// background minimum with its release of descriptor, cache and volume, a
// damaged volume, and the used-cluster bitmap against fsck.fat's count.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "base/HVUsedBitmap.h"
#include "disk/DiskCache.h"
#include "libfat/fat_codepage.h"
#include "shared/gpt/GPTPartitionObj.h"
#include "shared/model/PartitionMap.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/FATSupportTestSupport.h"
#include "shared/support/MSDataPartitionSupportClass.h"
#include "shared/support/SupportContext.h"
#include "shared/support/SupportProgress.h"
#include "shared/support/VolumeGeometry.h"
#include "shared/support/VolumeLease.h"
#include "testkit/Wait.h"

using namespace fattest;
using namespace gpttest;

namespace {

class CodepageEnvironment : public ::testing::Environment {
public:
    void SetUp() override { hv_set_fat_codepage_override(850); }
};
const auto* kEnvironment = ::testing::AddGlobalTestEnvironment(new CodepageEnvironment);

std::string label12(const std::string& name, const fat_codepage* cp) {
    char out[12];
    std::memset(out, 'X', sizeof out);
    FATPartitionSupportClass::convertVolumeName(name, cp, out);
    EXPECT_EQ(out[11], 0) << name;
    return std::string(out, 11);
}

TEST(FATLabelForm, NamesBecomeElevenCodepageBytes) {
    const fat_codepage* cp = hv_fat_codepage();
    ASSERT_NE(cp, nullptr) << "codepage 850 missing from resources/codepages";
    struct Row {
        const char* name;
        std::string label;
    } rows[] = {
        {"a/b", "A_B        "},
        {"Twelve chars", "TWELVE CHAR"},
        {"  x  ", "X          "},
        {"stra\xC3\x9F" "e", "STRASSE    "},
        {"e*+,.:;<=>?[\\]|\"", "E________________"},
        {"a\x01" "b", "A_B        "},
        {"\xC3\xB5x", "\x05X         "},         // U+00F5 upper-cases to U+00D5, byte 0xE5
        {"x\xC3\xB5", "X\xE5         "},         // 0xE5 only changes in the first byte
        {"\xC3\xA9t\xC3\xA9", "\x90T\x90        "},  // E acute in codepage 850
        {"\xE2\x82\xAC" "1", "_1         "},       // the euro sign is not in codepage 850
        {"", "           "},
        {"\xFF\xFE", "__         "},             // malformed UTF-8
    };
    for (const Row& r : rows) EXPECT_EQ(label12(r.name, cp), r.label.substr(0, 11)) << r.name;
    // Without a codepage only ASCII converts.
    EXPECT_EQ(label12("\xC3\xA9z", nullptr), "_Z         ");
}

TEST(FATCodepageChoice, LocaleTable) {
    struct Row {
        const char* locale;
        uint32_t codepage;
    } rows[] = {
        {"ja_JP.UTF-8", 932}, {"zh_TW.UTF-8", 950}, {"zh_HK", 950},       {"zh_CN.GB18030", 936},
        {"ko_KR.UTF-8", 949}, {"ar_EG.UTF-8", 864}, {"he_IL.UTF-8", 862}, {"el_GR.UTF-8", 737},
        {"ru_RU.UTF-8", 855}, {"uk_UA.UTF-8", 855}, {"th_TH.UTF-8", 874}, {"cs_CZ.UTF-8", 852},
        {"hr_HR", 852},       {"ro_RO.UTF-8", 852}, {"tr_TR.UTF-8", 857}, {"is_IS.UTF-8", 861},
        {"fa_IR.UTF-8", 720}, {"sr_RS@latin", 852}, {"sr_RS", 855},       {"de_DE.UTF-8", 850},
        {"C", 850},           {"", 850},            {"POSIX", 850},
    };
    for (const Row& r : rows) EXPECT_EQ(hv_fat_codepage_for_locale(r.locale), r.codepage) << r.locale;
    // The setting wins over the locale.
    hv_set_fat_codepage_override(852);
    EXPECT_EQ(hv_fat_codepage_number(), 852u);
    hv_set_fat_codepage_override(850);
}

TEST(FATHiddenSectors, BaseInTheVolumesOwnSectors) {
    struct Row {
        uint64_t base;
        uint32_t bytesPerSector;
        std::optional<uint32_t> hidden;
    } rows[] = {
        {2048, 512, 2048u},        {2048, 4096, 256u},        {0xFFFFFFFFull, 512, 0xFFFFFFFFu},
        {0x100000000ull, 512, std::nullopt}, {0x100000000ull * 8 - 8, 4096, 0xFFFFFFFFu}, {63, 256, std::nullopt},
    };
    for (const Row& r : rows)
        EXPECT_EQ(FATPartitionSupportClass::hiddenSectorsForBase(r.base, r.bytesPerSector), r.hidden) << r.base;
}

// What the FAT and NTFS objects write before a map: nothing when the field
// already holds the start or cannot; sizes cut to whole clusters.
TEST(VolumeGeometry, HiddenSectorsToWriteAndWholeClusters) {
    struct Hidden {
        uint64_t offset;
        uint32_t bytesPerSector, current;
        std::optional<uint32_t> write;
    } hidden[] = {
        {2048 * 512, 512, 63, 2048u},      {2048 * 512, 512, 2048, std::nullopt},
        {2048 * 512, 4096, 2048, 256u},    {0x100000000ull * 512, 512, 0, std::nullopt},
        {1 << 20, 256, 0, std::nullopt},   {0, 512, 63, 0u},
    };
    for (const Hidden& h : hidden)
        EXPECT_EQ(hv_hidden_sectors_to_write("FAT", h.offset, h.bytesPerSector, h.current), h.write) << h.offset;
    struct Round {
        uint64_t bytes, start, unit, rounded;
    } rounds[] = {
        {10000, 512, 4096, 8704}, {4608, 512, 4096, 4608}, {4607, 512, 4096, 4607 - 4095},
        {100, 512, 4096, 100},    {9999, 0, 0, 9999},      {UINT64_MAX, 512, 4096, UINT64_MAX - 3583},
    };
    for (const Round& r : rounds) EXPECT_EQ(hv_round_to_whole_units(r.bytes, r.start, r.unit), r.rounded) << r.bytes;
}

// Reading: the label and type mlabel and fsck.fat see, the limits (FAT12
// cannot be resized), and a rename through the support object.
TEST(FATSupportObject, ReadsAndRenamesWhatTheJudgesSee) {
    FAT_REQUIRE_TOOL("mkfs.fat");
    FAT_REQUIRE_TOOL("mlabel");
    FAT_REQUIRE_TOOL("fsck.fat");
    FAT_REQUIRE_TOOL("sfdisk");
    TempDir d;
    const std::string img = d.path("pc.img");
    makeFATImage(img, false,
                 {{2048, 16384, "1", "-F12 -n SMALL"}, {18432, 81920, "6", "-F16 -n Sixteen"},
                  {100352, 131072, "c", "-F32 -n THIRTYTWO"}});
    Session s(img);
    struct Row {
        const char* label;
        const char* type;
        bool resizable;
    } rows[] = {{"SMALL", "FAT12", false}, {"Sixteen", "FAT16", true}, {"THIRTYTWO", "FAT32", true}};
    for (size_t n = 0; n < 3; n++) {
        PartitionObjRef p = s.partition(n);
        ASSERT_TRUE(p);
        EXPECT_EQ(findPropertyValueForKey(p->filesystemProperties(), kPropVolumeName).string(), rows[n].label);
        EXPECT_EQ(findPropertyValueForKey(p->filesystemProperties(), kPropFSType).string(), rows[n].type);
        EXPECT_EQ(p->filesystemValidity(), 1);
        if (!rows[n].resizable) {
            EXPECT_EQ(p->realMinimumSize(), p->size());
            EXPECT_EQ(p->realMaximumSize(), p->size());
        } else {
            EXPECT_GT(p->realMinimumSize(), 0u);
            EXPECT_LT(p->realMinimumSize(), p->size());
            EXPECT_GT(p->realMaximumSize(), p->size());
        }
    }
    // Renames through the support object, judged by mlabel -s and fsck.fat.
    struct Rename {
        size_t n;
        const char* name;
        const char* shown;
    } renames[] = {{1, "data 2", "DATA 2"}, {2, "a/b", "A_B"}, {0, "stra\xC3\x9F" "e", "STRASSE"}};
    DiskCache* cache = s.controller->diskCacheForDevice(s.device);
    ASSERT_NE(cache, nullptr);
    for (const Rename& r : renames) {
        PartitionObjRef p = s.partition(r.n);
        auto support = PartitionSupportClass::supportObjectWithPartition(*p);
        ASSERT_TRUE(support && support->respondsToSetVolumeName());
        EXPECT_TRUE(support->setVolumeName(r.name, cache));
    }
    ASSERT_TRUE(s.controller->resetCachesCache());
    for (const Rename& r : renames) {
        PartitionObjRef p = s.partition(r.n);
        std::string shown = labelOf(img, p->base());
        while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\n')) shown.pop_back();
        EXPECT_EQ(shown, std::string(" Volume label is ") + r.shown);
        std::string summary;
        EXPECT_EQ(fsckPartition(img, p->base(), p->size(), &summary), 0) << summary;
    }
}

// Formatting gives the partition the type of the volume the size makes.
TEST(FATSupportObject, FormatFixesThePartitionType) {
    FAT_REQUIRE_TOOL("sfdisk");
    FAT_REQUIRE_TOOL("sgdisk");
    TempDir d;
    const std::string pc = d.path("pc.img"), gpt = d.path("gpt.img");
    // 40 MiB takes FAT32, 20 MiB FAT16.
    makeFATImage(pc, false, {{2048, 81920, "6", nullptr}, {83968, 40960, "c", nullptr}, {124928, 81920, "1b", nullptr}});
    makeFATImage(gpt, true, {{2048, 81920, nullptr, nullptr}, {83968, 81920, nullptr, nullptr}, {165888, 40960, nullptr, nullptr}});
    const ValueDict fat{{kFormatFilesystemSupportClass, Value("FATPartitionSupportClass")}};
    {
        Session s(pc);
        struct Row {
            size_t n;
            const char* after;
        } rows[] = {{0, "Windows_FAT_32"}, {1, "Windows_FAT_16"}, {2, nullptr}};
        for (const Row& r : rows) {
            ASSERT_TRUE(s.map().isMap()) << "map " << int(s.map().kind);
            ASSERT_TRUE(s.partition(r.n)) << r.n;
            std::shared_ptr<PartitionMap> m = s.map().map->copy();
            PartitionObjRef p = m->partitionByID(s.partition(r.n)->partitionID());
            const std::string before = p->type();
            auto support = PartitionSupportClass::supportObjectWithPartition(*p);
            ASSERT_TRUE(support);
            EXPECT_EQ(support->formatVolumeWithParameters(fat, nullptr, nullptr), std::optional<bool>(true));
            EXPECT_EQ(p->type(), r.after ? std::string(r.after) : before) << before;
            // Parameters naming another class are refused.
            EXPECT_EQ(support->formatVolumeWithParameters({{kFormatFilesystemSupportClass, Value("HFSPartitionSupportClass")}},
                                                          nullptr, nullptr),
                      std::optional<bool>(false));
        }
    }
    {
        Session s(gpt);
        struct Row {
            size_t n;
            uint8_t before, after;
        } rows[] = {{0, 0x0B, 0x0B}, {1, 0x06, 0x0C}, {2, 0x0C, 0x0E}};
        for (const Row& r : rows) {
            std::shared_ptr<PartitionMap> m = s.map().map->copy();
            auto p = std::dynamic_pointer_cast<GPTPartitionObj>(m->partitionByID(s.partition(r.n)->partitionID()));
            ASSERT_TRUE(p);
            p->setMBRType(r.before);
            auto support = FATPartitionSupportClass::shared().makeSupportObject(*p);
            EXPECT_EQ(support->formatVolumeWithParameters(fat, nullptr, nullptr), std::optional<bool>(true));
            EXPECT_EQ(p->mbrType(), r.after) << int(r.before);
        }
    }
}

// A FAT32 volume without a recorded free count: minimum 0 until the
// background count has stored it; a count cancelled before it stores leaves
// nothing; every descriptor goes back either way.
TEST(FATSupportObject, BackgroundMinimumStoresOrIsCancelledAndReleasesOnce) {
    FAT_REQUIRE_TOOL("mkfs.fat");
    FAT_REQUIRE_TOOL("mcopy");
    TempDir d;
    const std::string known = d.path("known.img"), unknown = d.path("unknown.img"), other = d.path("other.img");
    makeFATImage(known, false, {{2048, 131072, "c", "-F32 -n BIG"}});
    std::ofstream(d.path("f.bin"), std::ios::binary) << std::string(3 << 20, 'Z');
    ASSERT_EQ(run("mcopy -i " + q(known + "@@1048576") + " " + q(d.path("f.bin")) + " ::/"), 0);
    run("cp " + q(known) + " " + q(unknown) + " && cp " + q(known) + " " + q(other));
    // FSInfo (sector 1) free count at 488: not recorded.
    for (const auto& img : {unknown, other}) writeBytes(img, 2048 * 512 + 512 + 488, {0xFF, 0xFF, 0xFF, 0xFF});

    uint64_t expected;
    {
        Session s(known);
        expected = s.partition(0)->realMinimumSize();
        ASSERT_GT(expected, 0u);
    }
    {
        Session s(unknown);
        const PartitionMapDeviceRef dev = s.device;
        EXPECT_EQ(s.partition(0)->realMinimumSize(), 0u);
        s.waitForJobs();
        EXPECT_EQ(s.partition(0)->realMinimumSize(), expected);
        EXPECT_EQ(s.controller->openHolderCount(), 0u);
    }
    {
        Session s(other);
        // Hold the job thread so the count is cancelled before it runs.
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        s.controller->scheduleJob([opened] { opened.wait(); }, s.device);
        PartitionObjRef p = s.partition(0);
        EXPECT_EQ(p->realMinimumSize(), 0u);
        EXPECT_EQ(s.controller->openHolderCount(), 1u);  // the count's own descriptor
        s.controller->cancelBackgroundJobs();
        gate.set_value();
        s.waitForJobs();
        EXPECT_EQ(s.controller->openHolderCount(), 0u);
        EXPECT_FALSE(s.controller->valueForKey(kFATMinimumSizeKey, *p, s.device).has_value());
    }
}

TEST(VolumeLease, ReleasesVolumeCacheAndDescriptorOnce) {
    TempDir d;
    const std::string img = d.path("disk.img");
    makeImage(img, 1 << 20);
    auto controller = PartMapController::make();
    auto device = std::make_shared<FixedMapDevice>(img, 1 << 20, 512);
    int closes = 0;
    auto counted = [&closes](void*) { closes++; };
    struct Row {
        const char* how;
        std::function<void(std::unique_ptr<VolumeLease>)> end;
    } rows[] = {
        {"released twice", [](std::unique_ptr<VolumeLease> l) { l->release(); l->release(); }},
        {"destroyed", [](std::unique_ptr<VolumeLease>) {}},
        {"moved into a job that never ran",
         [](std::unique_ptr<VolumeLease> l) {
             std::shared_ptr<VolumeLease> owned(std::move(l));
             std::function<void()> job = [owned] { owned->release(); };
             job = nullptr;
         }},
    };
    for (const Row& r : rows) {
        closes = 0;
        auto lease = std::make_unique<VolumeLease>();
        std::string why;
        ASSERT_TRUE(lease->borrow(*controller, device, &why)) << why;
        lease->holdVolume(&closes, counted);
        EXPECT_EQ(controller->openHolderCount(), 1u);
        r.end(std::move(lease));
        EXPECT_EQ(closes, 1) << r.how;
        EXPECT_EQ(controller->openHolderCount(), 0u) << r.how;
    }
    // A job still queued when its controller goes away releases its lease
    // while the descriptor under the cache is still open.
    {
        auto doomed = PartMapController::make();
        auto lease = std::make_shared<VolumeLease>();
        std::string why;
        ASSERT_TRUE(lease->borrow(*doomed, device, &why)) << why;
        closes = 0;
        lease->holdVolume(&closes, counted);
        // The first job runs until the controller's end cancels it, so the
        // second is still queued when the controller goes.
        PartMapController* going = doomed.get();
        doomed->scheduleJob([going] { testkit::wait_until([going] { return going->currentJobCanceled(); }); }, device);
        doomed->scheduleJob([lease] { lease->release(); }, device);
        lease.reset();
        doomed.reset();
        EXPECT_EQ(closes, 1);
    }
    // No descriptor: the reason names the device.
    VolumeLease none;
    std::string why;
    EXPECT_FALSE(none.borrow(*controller, std::make_shared<FixedMapDevice>(d.path("missing"), 1 << 20, 512), &why));
    EXPECT_NE(why.find("Unable to obtain file descriptor for reading device"), std::string::npos);
}

// A volume whose boot sector is damaged is invalid with its reason, and held:
// a resize is refused and its bytes stay as they are, whether its partition
// has a FAT type or is a basic-data partition; a resize below a sound
// volume's minimum is refused when applied.
TEST(FATSupportObject, DamagedVolumesAndMinimums) {
    FAT_REQUIRE_TOOL("mkfs.fat");
    TempDir d;
    const std::string img = d.path("pc.img");
    makeFATImage(img, false, {{2048, 40960, "6", "-F16 -n GOOD"}, {43008, 40960, "6", "-F16 -n BAD"}});
    writeBytes(img, 43008 * 512 + 11, {0x00, 0x03});  // 768 bytes per sector
    const std::vector<uint8_t> damaged = readBytes(img, 43008 * 512, 65536);
    Session s(img);
    PartitionObjRef bad = s.partition(1);
    EXPECT_EQ(bad->filesystemValidity(), 2);
    auto support = PartitionSupportClass::supportObjectWithPartition(*bad);
    EXPECT_EQ(support->filesystemIsValid(nullptr), std::optional<bool>(false));
    EXPECT_FALSE(support->failureReason().empty());
    EXPECT_FALSE(FATPartitionSupportClass::shared().usedBitmapForPartition(*bad, s.controller->diskCacheForDevice(s.device)));

    PartitionObjRef good = s.partition(0);
    const uint64_t minimum = good->realMinimumSize();
    ASSERT_GT(minimum, 8u);
    // Sizes the request rounds never go below the minimum; one that is below
    // it is refused when applied.
    EXPECT_FALSE(s.controller->addOperation(
        std::make_shared<PartResizeOperation>(s.device, good->partitionID(), minimum - 8, false)));
    EXPECT_TRUE(s.controller->addOperation(
        PartResizeOperation::resizeOperationForDevice(s.device, *s.partition(0), minimum + 64)));
    EXPECT_NE(support->failureReason().find("damaged"), std::string::npos) << support->failureReason();
    EXPECT_NE(support->failureReason().find("bytes per sector 768"), std::string::npos) << support->failureReason();
    auto shrinkBad = PartResizeOperation::resizeOperationForDevice(s.device, *s.partition(1), 20480);
    EXPECT_FALSE(s.controller->addOperation(shrinkBad));
    EXPECT_NE(shrinkBad->failureReason().find("Volume damaged"), std::string::npos) << shrinkBad->failureReason();
    ASSERT_TRUE(s.controller->commitAllOperations());
    EXPECT_EQ(readBytes(img, 43008 * 512, 65536), damaged);
    EXPECT_EQ(s.partition(1)->size(), 40960u);
    std::string summary;
    EXPECT_EQ(fsckPartition(img, 2048, s.partition(0)->size(), &summary), 0) << summary;
}

// A basic-data partition whose FAT boot sector lost one byte is taken for the
// damaged FAT volume it is, not for an empty partition: refused, unchanged.
TEST(FATSupportObject, DamagedVolumeInABasicDataPartitionIsHeld) {
    FAT_REQUIRE_TOOL("mkfs.fat");
    TempDir d;
    const std::string img = d.path("gpt.img");
    makeFATImage(img, true, {{2048, 40960, nullptr, "-F16 -n DAMAGED"}});
    writeBytes(img, 2048 * 512 + 12, {0x00});  // bytes per sector 0
    const std::vector<uint8_t> before = readBytes(img, 0, fileSize(img));
    Session s(img);
    PartitionObjRef p = s.partition(0);
    EXPECT_EQ(p->filesystemValidity(), 2);
    EXPECT_EQ(&PartitionSupportClass::supportObjectWithPartition(*p)->filesystemSupportClass(),
              &FATPartitionSupportClass::shared());
    ASSERT_TRUE(p->filesystemHoldReason());
    auto op = PartResizeOperation::resizeOperationForDevice(s.device, *p, 30720);
    EXPECT_FALSE(s.controller->addOperation(op));
    EXPECT_NE(op->failureReason().find("damaged"), std::string::npos) << op->failureReason();
    EXPECT_EQ(readBytes(img, 0, fileSize(img)), before);
}

// Volumes the engine does not resize (FAT12, FAT32 whose copies are not
// mirrored) refuse every resize request with their reason when it is queued,
// whatever the size, and the process goes on; nothing reaches the disk.
TEST(FATSupportObject, UnresizableVolumesAreRefusedWithTheirReason) {
    FAT_REQUIRE_TOOL("mkfs.fat");
    TempDir d;
    const std::string img = d.path("gpt.img");
    makeFATImage(img, true,
                 {{2048, 16384, nullptr, "-F12 -n TWELVE"}, {20480, 81920, nullptr, "-F32 -n UNMIRRORED"},
                  {104448, 40960, nullptr, "-F16 -n SIXTEEN"}});
    // Mirroring off, copy 0 active.
    writeBytes(img, 20480 * 512 + 40, {0x80, 0x00});
    const std::vector<uint8_t> before = readBytes(img, 0, fileSize(img));
    Session s(img);
    const struct {
        size_t partition;
        const char* reason;
    } volumes[] = {{0, "FAT12"}, {1, "mirrored"}};
    for (const auto& v : volumes) {
        PartitionObjRef p = s.partition(v.partition);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->filesystemValidity(), 1);
        for (uint64_t size : {p->size(), p->size() - 4096, p->size() + 4096, p->size() - 1}) {
            SCOPED_TRACE(std::string(v.reason) + " to " + std::to_string(size));
            auto op = std::make_shared<PartResizeOperation>(s.device, p->partitionID(), size, false);
            EXPECT_FALSE(s.controller->addOperation(op));
            EXPECT_NE(op->failureReason().find(v.reason), std::string::npos) << op->failureReason();
        }
    }
    // A sound FAT16 volume beside them still resizes.
    EXPECT_TRUE(s.controller->addOperation(PartResizeOperation::resizeOperationForDevice(s.device, *s.partition(2), 45056)));
    EXPECT_EQ(s.controller->operations()->size(), 1u);
    s.controller->cancelAllOperations();
    EXPECT_EQ(readBytes(img, 0, fileSize(img)), before);
}

// The used-cluster bitmap counts what fsck.fat counts.
TEST(FATSupportObject, UsedBitmapAgreesWithFsck) {
    FAT_REQUIRE_TOOL("mkfs.fat");
    FAT_REQUIRE_TOOL("mcopy");
    FAT_REQUIRE_TOOL("fsck.fat");
    TempDir d;
    const std::string img = d.path("gpt.img");
    makeFATImage(img, true, {{2048, 40960, nullptr, "-F16 -n A"}, {43008, 81920, nullptr, "-F32 -n B"}});
    std::ofstream(d.path("f.bin"), std::ios::binary) << std::string(700000, '3');
    for (uint64_t base : {2048, 43008})
        ASSERT_EQ(run("mcopy -i " + q(img + "@@" + std::to_string(base * 512)) + " " + q(d.path("f.bin")) + " ::/"), 0);
    Session s(img);
    DiskCache* cache = s.controller->diskCacheForDevice(s.device);
    for (size_t n = 0; n < 2; n++) {
        PartitionObjRef p = s.partition(n);
        EXPECT_EQ(PartitionSupportClass::supportClassForPartition(*p), &MSDataPartitionSupportClass::shared());
        auto bitmap = PartitionSupportClass::supportClassForPartition(*p)->usedBitmapForPartition(*p, cache);
        ASSERT_TRUE(bitmap);
        std::string summary;
        ASSERT_EQ(fsckPartition(img, p->base(), p->size(), &summary), 0);
        // "...: N files, USED/TOTAL clusters"
        const auto slash = summary.rfind('/');
        const auto space = summary.rfind(' ', slash);
        const uint64_t used = std::stoull(summary.substr(space + 1, slash - space - 1));
        const uint64_t total = std::stoull(summary.substr(slash + 1));
        const used_bitmap* b = bitmap->usedBitmap();
        EXPECT_EQ(b->length, total);
        EXPECT_EQ(b->length - b->free, used);
    }
}

struct Recorder : PartOperationDelegate {
    std::vector<std::string> events;
    void operationProgress(float f) override { events.push_back(std::to_string(int(f * 100 + 0.5f))); }
    void operationProgressIsIndeterminate() override { events.push_back("?"); }
    void willPerformSubOperation(const std::string& t) override { events.push_back("[" + t + "]"); }
    void willPerformHiddenOperation(PartOperation&) override {}
    void operationComplete(PartOperation&) override {}
    int badBlockHandling() override { return 2; }
};

TEST(SupportProgress, OneTitlePerPhaseChange) {
    auto op = std::make_shared<PartResizeOperation>(std::make_shared<FixedMapDevice>("x", 1 << 20, 512), 1, 8);
    Recorder r;
    op->setDelegate(&r);
    SupportProgress p({"Zero", "One"});
    struct Step {
        int phase;
        uint32_t value;
    };
    const std::vector<Step> steps = {{0, 0}, {0, 5000}, {1, 0xFFFFFFFF}, {1, 10000}, {7, 2500}, {0, 10000}};
    for (const Step& s : steps) p.report(op.get(), s.phase, s.value);
    EXPECT_EQ(r.events, (std::vector<std::string>{"[Zero]", "0", "50", "[One]", "?", "100", "[]", "25", "[Zero]", "100"}));
    // A reset announces the same phase again.
    r.events.clear();
    p.reset();
    p.report(op.get(), 0, 0);
    EXPECT_EQ(r.events, (std::vector<std::string>{"[Zero]", "0"}));
}

}  // namespace

namespace {

TEST(FormatParameters, FlagsAndJournalSizes) {
    struct Row {
        const char* what;
        std::optional<Value> value;  // none: key absent
        bool on;
        std::optional<uint64_t> journal;
    } rows[] = {
        {"absent", std::nullopt, false, std::nullopt},
        {"null", Value(), true, 0},
        {"true", Value(true), true, 0},
        {"false", Value(false), false, std::nullopt},
        {"number 0", Value(0), false, 0},
        {"number 1 MiB", Value(1048576), true, 1048576},
        {"text 0", Value("0"), false, 0},
        {"text 1048576", Value("1048576"), false, 1048576},
        {"text not a number", Value("12k"), false, std::nullopt},
        {"negative", Value(-5), true, std::nullopt},
    };
    for (const Row& r : rows) {
        ValueDict p;
        if (r.value) {
            p[kHFSFormatWrapped] = *r.value;
            p[kHFSFormatJournaled] = *r.value;
        }
        EXPECT_EQ(hv_format_flag_is_on(p, kHFSFormatWrapped), r.on) << r.what;
        EXPECT_EQ(hv_format_journal_size(p), r.journal) << r.what;
    }
}

}  // namespace

namespace {

// Hostile volumes: boot sectors, FSInfo and the first FAT sectors of a
// FAT16 and a FAT32 volume mutated at random, read by the support object
// (refresh, limits, used bitmap, format preview) under the sanitizers. Each
// answer must be an answer: valid with sane limits, or not valid.
TEST(FATSupportObject, MutatedVolumesReadWithoutFaults) {
    FAT_REQUIRE_TOOL("mkfs.fat");
    FAT_REQUIRE_TOOL("sfdisk");
    TempDir d;
    const std::string pristine = d.path("pristine.img"), img = d.path("img.img");
    makeFATImage(pristine, false, {{2048, 40960, "6", "-F16 -n A"}, {43008, 81920, "c", "-F32 -n B"}});
    const std::vector<uint8_t> head16 = readBytes(pristine, 2048 * 512, 8192);
    const std::vector<uint8_t> head32 = readBytes(pristine, 43008 * 512, 8192);
    std::mt19937 random(39);
    for (int round = 0; round < 60; round++) {
        run("cp --sparse=always " + q(pristine) + " " + q(img));
        for (auto [base, head] : {std::pair{2048ull, head16}, std::pair{43008ull, head32}}) {
            std::vector<uint8_t> bytes = head;
            const int flips = 1 + random() % 12;
            for (int k = 0; k < flips; k++) {
                // Mostly the boot sector's fields, sometimes FSInfo or a FAT sector.
                const size_t at = random() % 4 ? random() % 90 : random() % bytes.size();
                bytes[at] = random() % 3 ? uint8_t(random()) : (random() % 2 ? 0xFF : 0x00);
            }
            writeBytes(img, base * 512, bytes);
        }
        Session s(img);
        DiskCache* cache = s.controller->diskCacheForDevice(s.device);
        ASSERT_NE(cache, nullptr);
        for (size_t n = 0; n < 2; n++) {
            PartitionObjRef p = s.partition(n);
            ASSERT_TRUE(p);
            if (p->filesystemValidity() == 1) {
                EXPECT_LE(p->realMinimumSize(), p->realMaximumSize()) << round;
            }
            (void)FATPartitionSupportClass::shared().usedBitmapForPartition(*p, cache);
            auto support = PartitionSupportClass::supportObjectWithPartition(*p);
            ASSERT_TRUE(support);
            (void)support->filesystemIsValid(cache);
            (void)support->filesystemPropertiesAfterFormat({{kFormatVolumeName, Value("x")}});
            (void)p->roundSizeInBytes(p->sizeInBytes() - 4096);
        }
        s.waitForJobs();
    }
}

}  // namespace
