// Journal open and replay on xorriso HFS+ volumes made journaled by the
// test: the journal, its info block and the replayed file are files of the
// volume, the journal's bytes come from the test's own builder, and what the
// replay wrote is read back by sleuthkit (blkcat, icat). A refused journal
// leaves the image byte for byte as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HfsTestSupport.h"
#include "JournalBuilder.h"
#include "base/engine_log.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_open.h"

using namespace hfstest;

namespace {

constexpr uint32_t kBlock = 2048;
constexpr uint64_t kJournalSize = 65536;

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t s = seed * 2654435761u + 1;
    for (uint8_t& b : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = uint8_t(s);
    }
    return v;
}

std::string as_string(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Equal bytes, or where the first difference lies.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes read, " << want.size()
                                         << " expected, first difference at byte " << at;
}

// First block of a file's data fork as istat lists it ("Data Fork Blocks:").
int64_t first_block(const std::string& image, int64_t sector, uint32_t cnid) {
    const RunResult r = run("istat -o " + std::to_string(sector) + " " + quote(image) + " " + std::to_string(cnid));
    const size_t at = r.out.find("Data Fork Blocks:");
    if (r.status != 0 || at == std::string::npos) return -1;
    std::istringstream in(r.out.substr(at + 17));
    std::string token;
    in >> token;
    return std::strtoll(token.c_str(), nullptr, 10);
}

uint32_t cnid_of(const std::string& image, int64_t sector, const std::string& name) {
    const RunResult r = run("fls -o " + std::to_string(sector) + " " + quote(image));
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && line.substr(tab + 1) == name)
            return uint32_t(std::strtoul(line.c_str() + line.find(' ') + 1, nullptr, 10));
    }
    return 0;
}

// An xorriso volume with a file to replay into, a journal file and an info
// block file, their places found by fls and istat.
struct Volume {
    std::string image;
    int64_t sector = -1;        // volume start, 512-byte sectors
    int64_t length = 0;
    uint32_t target = 0, other = 0;
    int64_t targetBlock = -1, journalBlock = -1, infoBlock = -1;
    std::vector<uint8_t> targetData, otherData;
};

bool make_volume(const TempDir& dir, Volume* v) {
    if (!have_tool("xorriso") || !have_tool("mmls") || !have_tool("istat") || !have_tool("icat") ||
        !have_tool("blkcat"))
        return false;
    const std::string src = dir.file("src");
    std::filesystem::create_directories(src);
    v->targetData = pattern(4 * kBlock, 1);
    v->otherData = pattern(2 * kBlock, 2);
    write_file(src + "/target", as_string(v->targetData));
    write_file(src + "/other", as_string(v->otherData));
    write_file(src + "/journal", as_string(pattern(kJournalSize, 3)));
    write_file(src + "/jinfo", as_string(pattern(kBlock, 4)));
    v->image = dir.file("base.iso");
    const RunResult made = run("xorriso -as mkisofs -hfsplus -V JNL -o " + quote(v->image) + " " + quote(src));
    if (made.status != 0) {
        ADD_FAILURE() << made.out;
        return false;
    }
    const RunResult map = run("mmls -t mac " + quote(v->image));
    std::istringstream in(map.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Apple_HFS") == std::string::npos) continue;
        unsigned long long start = 0, last = 0, length = 0;
        if (std::sscanf(line.c_str(), "%*s %*s %llu %llu %llu", &start, &last, &length) == 3) {
            v->sector = int64_t(start);
            v->length = int64_t(length);
        }
    }
    v->target = cnid_of(v->image, v->sector, "target");
    v->other = cnid_of(v->image, v->sector, "other");
    v->targetBlock = first_block(v->image, v->sector, v->target);
    v->journalBlock = first_block(v->image, v->sector, cnid_of(v->image, v->sector, "journal"));
    v->infoBlock = first_block(v->image, v->sector, cnid_of(v->image, v->sector, "jinfo"));
    return v->sector > 0 && v->target && v->targetBlock >= 0 && v->journalBlock >= 0 && v->infoBlock >= 0;
}

void patch(std::vector<uint8_t>& image, uint64_t at, const std::vector<uint8_t>& bytes) {
    std::memcpy(image.data() + at, bytes.data(), bytes.size());
}

// Makes the volume journaled: header attributes (the lock xorriso sets
// cleared, so that it may be written), last mounter and info block number,
// then the info block and the journal's bytes.
void install(std::vector<uint8_t>& image, const Volume& v, uint32_t mounter, const std::vector<uint8_t>& info,
             const std::vector<uint8_t>& journal) {
    const uint64_t volume = uint64_t(v.sector) * 512;
    uint8_t* h = image.data() + volume + 1024;
    put_order(h + 4, (get_order(h + 4, 4, false) | 0x2000) & ~uint64_t(0x8000), 4, false);
    put_order(h + 8, mounter, 4, false);
    put_order(h + 12, uint64_t(v.infoBlock), 4, false);
    patch(image, volume + uint64_t(v.infoBlock) * kBlock, info);
    patch(image, volume + uint64_t(v.journalBlock) * kBlock, journal);
}

// Opens the volume's journal the way a volume open does; answers 0 or the
// recorded error code, and closes the journal and the cache.
uint32_t open_journal(const std::string& path, const Volume& v, bool writable, bool* wasActive = nullptr) {
    const int fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
    hv_fd* handle = hv_fd_create(fd);
    cache* c = simple_cache_create(handle, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    hfs_volume* vol = hfs_volume_alloc();
    vol->cache = c;
    vol->writable = writable ? 1 : 0;
    hfs_clear_errors();
    const uint64_t offset = uint64_t(v.sector) * 512;
    uint32_t result = 0;
    if (cache_read(c, offset + 1024, vol->header, 512) != 0 ||
        !hfs_parse_volume_header(vol, offset, uint64_t(v.length) * 512)) {
        result = 9999;
    } else {
        vol->containerOffset = offset;
        if (hfs_journal_open(vol) != 0) result = hfs_last_error();
        if (wasActive) *wasActive = vol->journalHeader.buffer != nullptr;
        if (hfs_journal_close(vol) != 0 && result == 0) result = hfs_last_error();
    }
    hfs_volume_free(vol);
    if (cache_close(c) != 0 && result == 0) result = 9998;
    hv_fd_close(handle);
    return result;
}

std::string blkcat(const std::string& image, int64_t sector, int64_t block) {
    return run("blkcat -o " + std::to_string(sector) + " " + quote(image) + " " + std::to_string(block)).out;
}

std::string icat(const std::string& image, int64_t sector, uint32_t cnid) {
    return run("icat -o " + std::to_string(sector) + " " + quote(image) + " " + std::to_string(cnid)).out;
}

class JournalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HVEngineLogHooks hooks;
        hooks.systemLog = [](const std::string&) {};
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
        dir_ = new TempDir;
        volume_ = new Volume;
        ok_ = make_volume(*dir_, volume_);
        if (ok_) base_ = read_file(volume_->image);
    }
    static void TearDownTestSuite() {
        hv_set_engine_log_hooks({});
        delete volume_;
        delete dir_;
    }
    void SetUp() override {
        if (!ok_) GTEST_SKIP() << "no journal fixture volume";
    }

    // Sector of byte `at` of the target file, counted from the volume's start.
    static uint64_t target_sector(uint64_t at) { return uint64_t(volume_->targetBlock) * (kBlock / 512) + at / 512; }

    static TempDir* dir_;
    static Volume* volume_;
    static bool ok_;
    static std::vector<uint8_t> base_;
};

TempDir* JournalTest::dir_ = nullptr;
Volume* JournalTest::volume_ = nullptr;
bool JournalTest::ok_ = false;
std::vector<uint8_t> JournalTest::base_;

struct Write {
    uint64_t at;     // byte of the target file
    uint32_t bytes;
    uint32_t seed;
};

struct ReplayCase {
    const char* name;
    bool little;
    uint64_t start;
    std::vector<std::vector<Write>> transactions;
    bool skipFirst;  // the first entry of the first transaction is marked skipped
};

// Both orders, several transactions, a wrap through a block list and its
// data, and a skipped entry whose data is read past.
TEST_F(JournalTest, ReplayWritesTheLoggedBlocksAndEmptiesTheJournal) {
    const std::vector<ReplayCase> cases = {
        {"big-endian", false, 512, {{{0, 1024, 10}, {3072, 512, 11}}, {{6144, 2048, 12}}}, false},
        {"little-endian", true, 512, {{{0, 1024, 10}, {3072, 512, 11}}, {{6144, 2048, 12}}}, false},
        {"wrapped block list", false, kJournalSize - 1536, {{{2048, 4096, 13}}, {{512, 512, 14}}}, false},
        {"wrapped data, little-endian", true, kJournalSize - 4096 - 1024, {{{1024, 3072, 15}}}, false},
        {"skipped entry", false, 512, {{{0, 2048, 16}, {4096, 1024, 17}}}, true},
    };
    for (const ReplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        JournalSpec spec;
        spec.little = c.little;
        spec.start = c.start;
        std::vector<uint8_t> expected = volume_->targetData;
        for (const auto& t : c.transactions) {
            std::vector<JEntry> entries;
            for (const Write& w : t) {
                const std::vector<uint8_t> data = pattern(w.bytes, w.seed);
                const bool skip = c.skipFirst && &t == &c.transactions[0] && &w == &t[0];
                entries.push_back({skip ? kSkip : target_sector(w.at), data});
                if (!skip) std::memcpy(expected.data() + w.at, data.data(), w.bytes);
            }
            spec.transactions.push_back(entries);
        }
        BuiltJournal j = build_journal(spec);
        std::vector<uint8_t> image = base_;
        install(image, *volume_, 0x4846534A, build_info_block(1, uint64_t(volume_->journalBlock) * kBlock, kJournalSize),
                j.area);
        const std::string path = dir_->file("replay.iso");
        write_file(path, as_string(image));

        ASSERT_EQ(open_journal(path, *volume_, true), 0u) << hfs_error_message(hfs_error_ring()[hfs_error_ring_index()]);
        EXPECT_TRUE(same_bytes(icat(path, volume_->sector, volume_->target), as_string(expected)));
        for (uint32_t b = 0; b < 4; ++b)
            EXPECT_TRUE(same_bytes(blkcat(path, volume_->sector, volume_->targetBlock + b),
                                   as_string(std::vector<uint8_t>(expected.begin() + b * kBlock,
                                                                  expected.begin() + (b + 1) * kBlock))));
        EXPECT_TRUE(same_bytes(icat(path, volume_->sector, volume_->other), as_string(volume_->otherData)));

        // The header on disk records an empty journal, in the journal's order.
        const std::vector<uint8_t> after = read_file(path);
        const uint8_t* h = after.data() + uint64_t(volume_->sector) * 512 + uint64_t(volume_->journalBlock) * kBlock;
        EXPECT_EQ(get_order(h + JH_ENDIAN, 4, c.little), 0x12345678u);
        EXPECT_EQ(get_order(h + JH_START, 8, c.little), j.end);
        EXPECT_EQ(get_order(h + JH_END, 8, c.little), j.end);
        std::vector<uint8_t> sealed(h, h + 44);
        put_order(sealed.data() + JH_SUM, 0, 4, c.little);
        EXPECT_EQ(get_order(h + JH_SUM, 4, c.little), journal_sum(sealed.data(), 44));
        // Only the target's blocks and the journal header changed.
        std::vector<uint8_t> rest = after;
        patch(rest, uint64_t(volume_->sector) * 512 + uint64_t(volume_->targetBlock) * kBlock, volume_->targetData);
        patch(rest, uint64_t(volume_->sector) * 512 + uint64_t(volume_->journalBlock) * kBlock,
              std::vector<uint8_t>(j.area.begin(), j.area.begin() + 512));
        EXPECT_TRUE(rest == image);
    }
}

struct RefusalCase {
    const char* name;
    uint32_t error;
    bool writable;
    std::function<void(JournalSpec&)> spec;
    std::function<void(BuiltJournal&, const JournalSpec&, std::vector<uint8_t>& info, uint32_t& mounter)> damage;
};

// Each bad journal is refused with its error, and nothing is written: not
// even the transactions before the bad one.
TEST_F(JournalTest, BadJournalsAreRefusedWithTheImageUnchanged) {
    const uint64_t volumeSectors = uint64_t(volume_->length);
    const auto none = [](JournalSpec&) {};
    const auto keep = [](BuiltJournal&, const JournalSpec&, std::vector<uint8_t>&, uint32_t&) {};
    const std::vector<RefusalCase> cases = {
        {"bad checksum of a later block list", 24, true, none,
         [](BuiltJournal& j, const JournalSpec& s, std::vector<uint8_t>&, uint32_t&) {
             edit_block_list(j, s, 1, [](uint8_t* h) { h[8] ^= 0x01; }, true);
         }},
        {"bad header checksum", 13, true, none,
         [](BuiltJournal& j, const JournalSpec&, std::vector<uint8_t>&, uint32_t&) { j.area[JH_SUM + 3] ^= 0x40; }},
        {"foreign mounter", 14, true, none,
         [](BuiltJournal&, const JournalSpec&, std::vector<uint8_t>&, uint32_t& m) { m = 0x31302E30; }},
        {"journal on another device", 10, true, none,
         [](BuiltJournal&, const JournalSpec&, std::vector<uint8_t>& info, uint32_t&) { info[3] = 3; }},
        {"journal not marked inside the volume", 10, true, none,
         [](BuiltJournal&, const JournalSpec&, std::vector<uint8_t>& info, uint32_t&) { info[3] = 0; }},
        {"header size differs from the info block", 12, true, none,
         [](BuiltJournal& j, const JournalSpec& s, std::vector<uint8_t>&, uint32_t&) {
             put_order(j.area.data() + JH_SIZE, s.size - 512, 8, s.little);
             reseal_header(j.area, s.little);
         }},
        {"block list header of 1048577 bytes", 12, false, none,
         [](BuiltJournal& j, const JournalSpec& s, std::vector<uint8_t>&, uint32_t&) {
             put_order(j.area.data() + JH_BLHDR, 1048577, 4, s.little);
             reseal_header(j.area, s.little);
         }},
        {"journal blocks of 4096 bytes on 512-byte sectors", 12, true,
         [](JournalSpec& s) {
             s.jhdrSize = 4096;
             s.start = 4096;
         },
         keep},
        {"journal area reaching past the volume", 11, true, none,
         [volumeSectors](BuiltJournal&, const JournalSpec&, std::vector<uint8_t>& info, uint32_t&) {
             put_order(info.data() + 36, volumeSectors * 512 - 32768, 8, false);
         }},
        {"destination past the volume", 17, true,
         [volumeSectors](JournalSpec& s) { s.transactions[1][0].sector = volumeSectors; }, keep},
        {"destination reaching across the volume's end", 17, true,
         [volumeSectors](JournalSpec& s) { s.transactions[1][0].sector = volumeSectors - 1; }, keep},
        {"destination block number that overflows", 17, true,
         [](JournalSpec& s) { s.transactions[1][0].sector = 0x0080000000000000ull; }, keep},
        {"destination inside the journal itself", 17, true,
         [](JournalSpec& s) {
             s.transactions[0][0].sector = uint64_t(volume_->journalBlock) * (kBlock / 512) + 30;
         },
         keep},
        {"destination over the info block", 17, true,
         [](JournalSpec& s) { s.transactions[1][0].sector = uint64_t(volume_->infoBlock) * (kBlock / 512); }, keep},
        {"length not a whole journal block", 26, true,
         [](JournalSpec& s) { s.transactions[1][0].data.resize(1000); }, keep},
        {"data beyond the end pointer", 26, true, none,
         [](BuiltJournal& j, const JournalSpec& s, std::vector<uint8_t>&, uint32_t&) {
             put_order(j.area.data() + JH_END, j.end - 512, 8, s.little);
             reseal_header(j.area, s.little);
         }},
        {"more entries than the block list holds", 25, true, none,
         [](BuiltJournal& j, const JournalSpec& s, std::vector<uint8_t>&, uint32_t&) {
             edit_block_list(j, s, 1, [&s](uint8_t* h) { put_order(h + 2, 255, 2, s.little); });
         }},
        {"block list cut by the end pointer", 23, true, none,
         [](BuiltJournal& j, const JournalSpec& s, std::vector<uint8_t>&, uint32_t&) {
             put_order(j.area.data() + JH_END, j.blockLists[1] + 1024, 8, s.little);
             reseal_header(j.area, s.little);
         }},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        JournalSpec spec;
        spec.little = std::strstr(c.name, "header") != nullptr;
        spec.transactions = {{{target_sector(0), pattern(2048, 20)}}, {{target_sector(4096), pattern(1024, 21)}}};
        c.spec(spec);
        BuiltJournal j = build_journal(spec);
        std::vector<uint8_t> info = build_info_block(1, uint64_t(volume_->journalBlock) * kBlock, kJournalSize);
        uint32_t mounter = 0x4846534A;
        c.damage(j, spec, info, mounter);
        std::vector<uint8_t> image = base_;
        install(image, *volume_, mounter, info, j.area);
        const std::string path = dir_->file("refused.iso");
        write_file(path, as_string(image));

        bool active = true;
        EXPECT_EQ(open_journal(path, *volume_, c.writable, &active), c.error);
        EXPECT_FALSE(active);
        EXPECT_TRUE(read_file(path) == image);
        EXPECT_TRUE(same_bytes(icat(path, volume_->sector, volume_->target), as_string(volume_->targetData)));
    }
}

// What opens without replaying: a read-only open of a foreign journal, a
// journal that asks to be initialised (its header is not even read), the
// largest block list header, an empty journal.
TEST_F(JournalTest, JournalsThatOpenWithoutReplay) {
    struct Case {
        const char* name;
        bool writable;
        bool active;
        std::function<void(BuiltJournal&, const JournalSpec&, std::vector<uint8_t>&, uint32_t&)> edit;
    };
    const std::vector<Case> cases = {
        {"foreign mounter, read-only", false, true,
         [](BuiltJournal&, const JournalSpec&, std::vector<uint8_t>&, uint32_t& m) { m = 0x31302E30; }},
        {"need-init", true, false,
         [](BuiltJournal& j, const JournalSpec&, std::vector<uint8_t>& info, uint32_t&) {
             info[3] = 5;
             std::fill(j.area.begin(), j.area.begin() + 512, 0xA5);
         }},
        {"block list header of 1048576 bytes, read-only", false, true,
         [](BuiltJournal& j, const JournalSpec& s, std::vector<uint8_t>&, uint32_t&) {
             put_order(j.area.data() + JH_BLHDR, 1048576, 4, s.little);
             reseal_header(j.area, s.little);
         }},
        {"empty journal", true, true,
         [](BuiltJournal& j, const JournalSpec& s, std::vector<uint8_t>&, uint32_t&) {
             put_order(j.area.data() + JH_END, s.start, 8, s.little);
             reseal_header(j.area, s.little);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalSpec spec;
        spec.transactions = {{{target_sector(0), pattern(2048, 30)}}};
        BuiltJournal j = build_journal(spec);
        std::vector<uint8_t> info = build_info_block(1, uint64_t(volume_->journalBlock) * kBlock, kJournalSize);
        uint32_t mounter = 0x4846534A;
        c.edit(j, spec, info, mounter);
        std::vector<uint8_t> image = base_;
        install(image, *volume_, mounter, info, j.area);
        const std::string path = dir_->file("open.iso");
        write_file(path, as_string(image));
        bool active = false;
        EXPECT_EQ(open_journal(path, *volume_, c.writable, &active), 0u);
        EXPECT_EQ(active, c.active);
        EXPECT_TRUE(read_file(path) == image);
    }
}

TEST(JournalSizes, DefaultSizeFollowsTheVolumeSize) {
    const struct {
        uint64_t volume;
        uint32_t block;
        uint64_t size;
    } cases[] = {
        {250ull << 30, 4096, 24ull << 20},
        {10ull << 40, 4096, 512ull << 20},
        {1ull << 30, 4096, 8ull << 20},
        {100ull << 30, 4096, 16ull << 20},
        {1ull << 30, 3 * 512, ((8ull << 20) + 1535) / 1536 * 1536},
    };
    for (const auto& c : cases) EXPECT_EQ(hfs_journal_default_size(c.volume, c.block), c.size) << c.volume;
}

}  // namespace

namespace {

// Through the volume open: a writable open replays before it reads the
// volume (the header the journal holds is the one the handle gets), and a
// bad journal fails the open with the image unchanged; a read-only open of
// the same bad journal replays nothing and still opens.
TEST_F(JournalTest, VolumeOpenReplaysFirstOrFailsUntouched) {
    const uint64_t volume = uint64_t(volume_->sector) * 512;
    const uint32_t newBackupDate = 0xC0FFEE00u;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "bad block list checksum" : "good journal");
        std::vector<uint8_t> image = base_;
        install(image, *volume_, 0x4846534A, build_info_block(1, uint64_t(volume_->journalBlock) * kBlock, kJournalSize),
                std::vector<uint8_t>(kJournalSize, 0));
        std::vector<uint8_t> header(image.begin() + int64_t(volume + 1024), image.begin() + int64_t(volume + 1536));
        put_order(header.data() + 24, newBackupDate, 4, false);
        JournalSpec spec;
        spec.little = true;
        spec.transactions = {{{2, header}}, {{target_sector(0), pattern(2048, 40)}}};
        BuiltJournal j = build_journal(spec);
        if (damaged) edit_block_list(j, spec, 1, [](uint8_t* h) { h[9] ^= 0x10; }, true);
        patch(image, volume + uint64_t(volume_->journalBlock) * kBlock, j.area);
        const std::string path = dir_->file("open.iso");
        write_file(path, as_string(image));

        for (const bool writable : {true, false}) {
            SCOPED_TRACE(writable ? "writable" : "read-only");
            const int fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
            hv_fd* handle = hv_fd_create(fd);
            cache* c = simple_cache_create(handle, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
            hfs_clear_errors();
            hfs_volume* vol = hfs_open(c, volume, volume, uint64_t(volume_->length) * 512, writable ? "w" : "r");
            if (damaged && writable) {
                EXPECT_EQ(vol, nullptr);
                EXPECT_EQ(hfs_last_error(), 24u);
            } else {
                ASSERT_NE(vol, nullptr) << hfs_last_error();
                // A read-only open replays nothing; the good journal was replayed by the writable one.
                const uint32_t original = uint32_t(get_order(base_.data() + volume + 1024 + 24, 4, false));
                EXPECT_EQ(vol->backupDate, damaged ? original : newBackupDate);
                EXPECT_EQ(hfs_close(vol), 0);
            }
            EXPECT_EQ(cache_close(c), 0);
            hv_fd_close(handle);
            if (damaged) {
                EXPECT_TRUE(read_file(path) == image);
            }
        }
        if (!damaged) {
            std::vector<uint8_t> expected = volume_->targetData;
            const std::vector<uint8_t> logged = pattern(2048, 40);
            std::memcpy(expected.data(), logged.data(), logged.size());
            EXPECT_TRUE(same_bytes(icat(path, volume_->sector, volume_->target), as_string(expected)));
        }
    }
}

}  // namespace
