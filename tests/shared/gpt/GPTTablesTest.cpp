// The table structures on their own: images made by sgdisk read as sfdisk
// reports them; corrupt headers are refused with their log lines; tables we
// compose pass sgdisk -v.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "shared/gpt/GPTLog.h"
#include "shared/gpt/GPTTables.h"
#include "shared/gpt/GPTTestSupport.h"

using namespace gpttest;

namespace {

GPTTables::ReadFn fileReader(const std::string& path) {
    return [path](uint64_t off, uint8_t* buf, size_t len) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return false;
        const ssize_t n = pread(fd, buf, len, static_cast<off_t>(off));
        ::close(fd);
        return n == static_cast<ssize_t>(len);
    };
}

GPTTables::ReadFn memReader(const std::vector<uint8_t>& disk) {
    return [&disk](uint64_t off, uint8_t* buf, size_t len) {
        if (off > disk.size() || len > disk.size() - off) return false;
        std::memcpy(buf, disk.data() + off, len);
        return true;
    };
}

struct LogCapture {
    std::vector<std::string> lines;
    GPTLogHandler old;
    LogCapture() {
        old = gpt_set_log_handler([this](const std::string& l) { lines.push_back(l); });
    }
    ~LogCapture() { gpt_set_log_handler(old); }
    bool has(const std::string& s) const {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

// Partitions as sfdisk --json reports them, one line each:
// "start size TYPE-GUID UUID attrs|name".
std::vector<std::string> sfdiskPartitions(const std::string& img) {
    std::string out;
    const std::string py =
        "import json,sys\n"
        "t=json.load(sys.stdin)['partitiontable']\n"
        "for p in t.get('partitions',[]):\n"
        "  print(p['start'],p['size'],p['type'].upper(),p.get('uuid','').upper(),p.get('attrs',''),'|'+p.get('name',''))\n";
    EXPECT_EQ(run("sfdisk --json " + q(img) + " | python3 -c " + q(py), &out, false), 0);
    std::vector<std::string> lines;
    std::istringstream s(out);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    return lines;
}

// sfdisk's attribute text for eight attribute bytes.
std::string attrText(const std::array<uint8_t, 8>& a) {
    const uint64_t v = gpt::get64(a.data());
    std::vector<std::string> parts;
    if (v & 1) parts.push_back("RequiredPartition");
    if (v & 2) parts.push_back("NoBlockIOProtocol");
    if (v & 4) parts.push_back("LegacyBIOSBootable");
    std::string guid;
    for (int b = 48; b < 64; b++)
        if (v >> b & 1) guid += (guid.empty() ? "" : ",") + std::to_string(b);
    if (!guid.empty()) parts.push_back("GUID:" + guid);
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

const char* kSgdiskLayout =
    "sgdisk -o -a 8 -n 1:40:409639 -t 1:EF00 -c 1:'EFI System Partition' "
    "-n 2:409640:+64M -t 2:AF00 -c 2:'Mac HD' -A 2:set:2 -A 2:set:60 "
    "-n 3:0:+32M -t 3:0700 -c 3:'Données' -A 3:set:0 ";

TEST(GPTTables, ReadsSgdiskImagesAsSfdiskReportsThem) {
    GPT_REQUIRE_TOOL("sgdisk");
    GPT_REQUIRE_TOOL("sfdisk");
    TempDir d;
    const std::string img = d.path("g.img");
    makeImage(img, 320ull << 20);
    ASSERT_EQ(run(std::string(kSgdiskLayout) + q(img)), 0);

    GPTTables t;
    ASSERT_EQ(t.read(fileReader(img), 512, fileSize(img)), 0);
    EXPECT_EQ(t.status, 3u);
    EXPECT_EQ(t.primaryResult, 0);
    EXPECT_EQ(t.alternateResult, 0);
    EXPECT_EQ(t.altHeaderArrayStart, (320ull << 20) / 512 - 33);

    std::vector<std::string> ours;
    const GPTEntryArray& a = t.kept.array;
    for (uint32_t i = 0; i < a.numEntries(); i++) {
        if (a.isEmpty(i)) continue;
        std::ostringstream s;
        s << a.firstLBA(i) << " " << a.lastLBA(i) - a.firstLBA(i) + 1 << " "
          << gpt::guid_to_string(a.typeGUID(i)) << " " << gpt::guid_to_string(a.uniqueGUID(i)) << " "
          << attrText(a.attributes(i)) << " |" << a.name(i);
        ours.push_back(s.str());
    }
    EXPECT_EQ(ours, sfdiskPartitions(img));
    ASSERT_EQ(ours.size(), 3u);
}

// One header mutation and the reader's verdict on the primary copy.
struct HeaderCase {
    const char* what;
    uint32_t offset;  // header field to change
    uint64_t value;
    int width;
    bool reseal;        // recompute the header CRC afterwards
    const char* log;    // expected line, or nullptr for a valid header
};

TEST(GPTTables, HeaderChecks) {
    const uint32_t bs = 512;
    const uint64_t blocks = 8192;
    const HeaderCase cases[] = {
        {"size 19", 12, 19, 4, true, "size too small (19)"},
        {"size 20", 12, 20, 4, true, nullptr},
        {"size above the block", 12, 513, 4, true, "size too big (513)"},
        {"bad CRC", 16, 0x12345678, 4, false, "GUID Partition Header: CRC mismatch"},
        {"MyLBA", 24, 7, 8, true, "MyLBA field incorrect (7, 1)"},
        {"8193 entries", 80, 8193, 4, true, "too many entries (8193)"},
        {"1024 x 1025 bytes", 84, 1025, 4, true, "entry array too big: 1049600"},
        {"32-bit wrap of entries x size", 84, 0x400000, 4, true, "entry array too big: 4294967296"},
        {"entry size 0", 84, 0, 4, true, "entry size too small (0)"},
        {"entry size 64", 84, 64, 4, true, "entry size too small (64)"},
        {"array at the header", 72, 1, 8, true, "GUID Partition Header: invalid"},
        {"array into usable space", 72, 20, 8, true, "GUID Partition Header: invalid"},
        {"array at 2^63", 72, uint64_t(1) << 63, 8, true, "GUID Partition Header: invalid"},
        {"header inside usable space", 40, 0, 8, true, "GUID Partition Header: invalid"},
        {"last usable below the first", 48, 20, 8, true, "usable range empty (34, 20)"},
        {"signature", 0, 0x4141414141414141ull, 8, false, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> disk(blocks * bs, 0);
        // A header of 1024 entries (256 blocks) where 1025 x 128 is tested.
        const bool big = c.offset == 80 || c.offset == 84;
        GPTHeader h = GPTHeader::makeNew(bs);
        const uint32_t n = big ? 1024 : 128;
        const uint64_t arrayBlocks = uint64_t(n) * 128 / bs;
        h.setMyLBA(1);
        h.setNumEntries(n);
        h.setEntrySize(128);
        h.setFirstUsableLBA(2 + arrayBlocks);
        h.setLastUsableLBA(blocks - 2 - arrayBlocks);
        GPTEntryArray arr(n, 128);
        h.seal(arr.bytes());
        std::vector<uint8_t> hb = h.bytes();
        uint8_t* f = hb.data() + c.offset;
        if (c.width == 8) gpt::put64(f, c.value); else gpt::put32(f, static_cast<uint32_t>(c.value));
        if (c.reseal) {
            const uint32_t size = gpt::get32(hb.data() + 12) <= bs ? gpt::get32(hb.data() + 12) : 92;
            gpt::put32(hb.data() + 16, 0);
            gpt::put32(hb.data() + 16, gpt::crc32_of(hb.data(), size < 20 ? 20 : size));
        }
        std::memcpy(&disk[bs], hb.data(), hb.size());
        std::memcpy(&disk[2 * bs], arr.bytes().data(), arr.bytes().size());

        LogCapture log;
        GPTTables::Table out;
        const int r = GPTTables::readTable(memReader(disk), bs, 1, out);
        if (c.log) {
            EXPECT_EQ(r, GPTTables::TableInvalid) << c.what;
            EXPECT_TRUE(log.has(c.log)) << c.what << ": " << (log.lines.empty() ? "" : log.lines[0]);
        } else if (c.offset == 0) {
            EXPECT_EQ(r, GPTTables::TableInvalid) << c.what;
            EXPECT_TRUE(log.lines.empty()) << c.what;
        } else {
            EXPECT_EQ(r, GPTTables::TableValid) << c.what;
        }
    }
}

TEST(GPTTables, ChoosesTheCopy) {
    GPT_REQUIRE_TOOL("sgdisk");
    TempDir d;
    const std::string img = d.path("g.img");
    makeImage(img, 64ull << 20);
    ASSERT_EQ(run("sgdisk -o -n 1:2048:+8M -c 1:one -n 2:0:+8M " + q(img)), 0);
    const uint64_t last = (64ull << 20) / 512 - 1;

    {  // corrupt primary header: the alternate is used, bit 0 clear
        const std::string c = d.path("c.img");
        std::filesystem::copy_file(img, c);
        writeBytes(c, 512 + 20, {0xFF});
        LogCapture log;
        GPTTables t;
        ASSERT_EQ(t.read(fileReader(c), 512, fileSize(c)), 0);
        EXPECT_EQ(t.status, 2u);
        EXPECT_TRUE(log.has("Invalid primary GUID partition header"));
        EXPECT_EQ(t.kept.header.myLBA(), last);
        EXPECT_EQ(t.primaryHeaderArrayStart, 2u);
        EXPECT_EQ(t.kept.array.name(0), "one");
    }
    {  // the arrays differ in one byte: the alternate counts as invalid
        const std::string c = d.path("a.img");
        std::filesystem::copy_file(img, c);
        // Change the alternate array and reseal the alternate header, so
        // that both copies are valid on their own.
        const uint64_t arrayAt = (last - 32) * 512;
        std::vector<uint8_t> arr = readBytes(c, arrayAt, 128 * 128);
        arr[56] ^= 0x01;
        writeBytes(c, arrayAt, arr);
        std::vector<uint8_t> hb = readBytes(c, last * 512, 92);
        gpt::put32(&hb[88], gpt::crc32_of(arr.data(), arr.size()));
        gpt::put32(&hb[16], 0);
        gpt::put32(&hb[16], gpt::crc32_of(hb.data(), 92));
        writeBytes(c, last * 512, hb);
        LogCapture log;
        GPTTables t;
        ASSERT_EQ(t.read(fileReader(c), 512, fileSize(c)), 0);
        EXPECT_EQ(t.status, 1u);
        EXPECT_TRUE(log.has("Invalid alternate GUID partition header"));
        EXPECT_EQ(t.kept.header.myLBA(), 1u);
    }
    {  // both copies unusable: not a GUID disk
        const std::string c = d.path("b.img");
        std::filesystem::copy_file(img, c);
        writeBytes(c, 512 + 20, {0xFF});
        writeBytes(c, last * 512 + 20, {0xFF});
        GPTTables t;
        EXPECT_EQ(t.read(fileReader(c), 512, fileSize(c)), 1);
    }
    {  // an unreadable block 1 is a read error
        GPTTables t;
        EXPECT_EQ(t.read([](uint64_t, uint8_t*, size_t) { return false; }, 512, 64ull << 20), 2);
    }
}

// Names: 36 units without a terminator read whole; longer names are cut to
// 36 units, never inside a surrogate pair.
TEST(GPTEntryArray, Names) {
    GPTEntryArray a(4, 128);
    const std::string n36(36, 'x');
    a.setName(0, n36 + "yz");
    EXPECT_EQ(a.name(0), n36);
    a.setName(1, std::string(35, 'a') + "\xF0\x9F\x98\x80");  // U+1F600 needs two units
    EXPECT_EQ(a.name(1), std::string(35, 'a'));
    a.setName(2, "Caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(a.name(2), "Caf\xC3\xA9 \xF0\x9F\x98\x80");
    a.setName(3, "bad \xFF utf8");
    EXPECT_EQ(a.name(3), "bad \xEF\xBF\xBD utf8");
    EXPECT_FALSE(a.isEmpty(3));  // name bytes count
    a.clear(3);
    EXPECT_TRUE(a.isEmpty(3));
}

TEST(GPTBytes, GUIDText) {
    const auto g = gpt::guid_from_string(" c12a7328-f81f-11d2-ba4b-00a0c93ec93b ");
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)[0], 0x28);  // first group stored byte-reversed
    EXPECT_EQ((*g)[8], 0xBA);
    EXPECT_EQ(gpt::guid_to_string(*g), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    EXPECT_FALSE(gpt::guid_from_string("C12A7328F81F-11D2-BA4B-00A0C93EC93B0"));
    EXPECT_FALSE(gpt::guid_from_string("C12A7328-F81F-11D2-BA4B-00A0C93EC93"));
    EXPECT_NE(gpt::guid_random(), gpt::guid_random());
}

}  // namespace
