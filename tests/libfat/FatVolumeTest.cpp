// Volumes made by mkfs.fat, opened through the block cache: fields and free
// counts against minfo and fsck.fat, label and hidden sectors written back.
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "FatFixture.h"
#include "FatJudges.h"
#include "libfat/fat_file.h"
#include "libfat/fat_resize.h"
#include "libfat/fatbuf.h"
#include "base/HVUsedBitmap.h"

using namespace fattest;

namespace {

// Formats images in several layouts, opens them through the library and compares the result with
// what independent tools report about the same bytes. make_volume() builds an image holding one
// file; the FatLayouts tests run over the whole of kLayouts, while the single tests mostly take
// one entry or patch raw bytes to reach a special state. Tests that judge the image after a change
// close the volume and let the Disk go out of scope first, since the tools read the image file and
// not the block cache. Offsets in Layout are in 512-byte sectors whatever the sector size of the
// volume.
struct Layout {
    const char* name;
    const char* mkfs;      // options for mkfs.fat
    uint32_t size_mib;     // volume size
    uint32_t offset_sectors;  // 512-byte sectors before the volume in the image
    int type;
    // Used only to convert the offset, so the 4096-byte layouts that start at 0 can leave it at
    // 512.
    uint32_t sector = 512;  // mkfs.fat counts --offset in these
};

// The single tests pick entries by index, [1] for FAT16 and [2] for FAT32, so new layouts belong
// at the end. The offset of 63 sectors is 32256 bytes, which is not a multiple of 4096.
const Layout kLayouts[] = {
    {"fat12", "-F 12 -n FIX12", 2, 0, FAT12},
    {"fat16", "-F 16 -s 4 -n FIX16", 16, 0, FAT16},
    {"fat32", "-F 32 -s 1 -n FIX32", 40, 0, FAT32},
    {"fat16_4k", "-F 16 -S 4096 -s 1 -n FIX4K", 32, 0, FAT16},
    {"fat32_4k", "-F 32 -S 4096 -s 1 -n FIX4K32", 300, 0, FAT32},
    {"fat32_offset", "-F 32 -s 1 -n OFFS32", 40, 2048, FAT32},
    {"fat12_offset", "-F 12 -n OFFS12", 2, 63, FAT12},
    {"fat16_4k_offset", "-F 16 -S 4096 -s 1 -n OFFS4K", 40, 2048, FAT16, 4096},
};

// Makes the image: the volume (at the layout's offset), with one file.
bool make_volume(const TempDir& dir, const Layout& l, std::string* image) {
    *image = dir.file(std::string(l.name) + ".img");
    const uint64_t bytes = uint64_t(l.size_mib) << 20;
    const uint64_t total = bytes + uint64_t(l.offset_sectors) * 512;
    if (run("truncate -s " + std::to_string(total) + " " + quote(*image)).status != 0) return false;
    std::string cmd = "mkfs.fat " + std::string(l.mkfs);
    // For the layout with 4096-byte sectors, 2048 * 512 / 4096 passes an offset of 256.
    if (l.offset_sectors) cmd += " --offset=" + std::to_string(uint64_t(l.offset_sectors) * 512 / l.sector);
    // The size argument is in blocks of 1024 bytes, so 2 MiB is passed as 2048.
    cmd += " " + quote(*image) + " " + std::to_string(bytes / 1024);
    if (run(cmd).status != 0) return false;
    // The temporary stream closes at the end of the statement, so the data is in the file before
    // mcopy reads it.
    std::ofstream(dir.file("data.bin")) << std::string(10000, 'x');
    return run("mcopy -i " + quote(*image + "@@" + std::to_string(uint64_t(l.offset_sectors) * 512)) + " " +
               quote(dir.file("data.bin")) + " ::/DATA.BIN")
               .status == 0;
}

// mtools takes a byte offset after "@@": 63 sectors become "@@32256".
std::string mtools_image(const std::string& image, const Layout& l) {
    return quote(image + "@@" + std::to_string(uint64_t(l.offset_sectors) * 512));
}

// fsck.fat has no offset option: judge a copy of the volume.
std::string volume_copy(const TempDir& dir, const std::string& image, const Layout& l) {
    // Without an offset the image itself is returned, not a copy, so callers may only read the
    // result.
    if (!l.offset_sectors) return image;
    const std::string out = dir.file("volume.img");
    run("dd if=" + quote(image) + " of=" + quote(out) + " bs=512 skip=" + std::to_string(l.offset_sectors) +
        " status=none");
    return out;
}

// A missing key fails the test but returns 0, so the remaining fields are still compared. Base 0
// lets stoul read both decimal and 0x-prefixed values.
uint32_t number(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    EXPECT_NE(it, m.end()) << key;
    return it == m.end() ? 0 : uint32_t(std::stoul(it->second, nullptr, 0));
}

class FatLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(FatLayouts, FieldsAndFreeCountsMatchTheJudges) {
    REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "minfo", "mcopy");
    const Layout& l = GetParam();
    TempDir dir;
    std::string image;
    ASSERT_TRUE(make_volume(dir, l, &image));
    const auto info = minfo_fields(run("minfo -i " + mtools_image(image, l) + " ::").out);

    Disk disk(image);
    ASSERT_NE(disk.get(), nullptr);
    const uint64_t offset = uint64_t(l.offset_sectors) * 512;
    fat_volume* v = fat_fs_open(disk.get(), offset, uint64_t(l.size_mib) << 20, "w");
    ASSERT_NE(v, nullptr);
    const fat_bpb* b = fat_fs_get_bpb(v);
    EXPECT_EQ(fat_fs_type(v), l.type);
    EXPECT_EQ(b->bytes_per_sector, number(info, "sector size") );
    EXPECT_EQ(b->sectors_per_cluster, number(info, "cluster size"));
    EXPECT_EQ(b->reserved_sectors, number(info, "reserved (boot) sectors"));
    EXPECT_EQ(b->fat_count, number(info, "fats"));
    EXPECT_EQ(b->root_entries, number(info, "max available root directory slots"));
    EXPECT_EQ(b->media, number(info, "media descriptor byte"));
    EXPECT_EQ(b->sectors_per_track, number(info, "sectors per track"));
    EXPECT_EQ(b->heads, number(info, "heads"));
    EXPECT_EQ(b->hidden_sectors, number(info, "hidden sectors"));
    // The 16-bit total is zero when the size does not fit it. 40 MiB is 81920 sectors of 512
    // bytes, over 65535, so there the 32-bit field holds the total.
    const uint32_t small = number(info, "small size");
    EXPECT_EQ(b->total_sectors, small ? small : number(info, "big size"));
    // Compared with its padding: both sides keep the label at its full 11 characters.
    EXPECT_EQ(std::string(b->label), info.at("disk label"));
    if (l.type == FAT32) {
        EXPECT_EQ(b->fat_size, number(info, "Big fatlen"));
        EXPECT_EQ(b->root_cluster, number(info, "rootCluster"));
        EXPECT_EQ(b->fsinfo_sector, number(info, "infoSector location"));
        EXPECT_EQ(b->backup_boot_sector, number(info, "backup boot sector"));
        EXPECT_EQ(b->free_count, number(info, "free clusters"));
    } else {
        EXPECT_EQ(b->fat_size, number(info, "sectors per fat"));
        // FAT12 and FAT16 have no FSInfo sector, so nothing is known about free clusters until
        // they are counted.
        EXPECT_EQ(b->free_count, FAT_UNSET);
    }

    // fsck.fat: "N data clusters", "Data area starts at byte N", "used/total clusters".
    const std::string fsck = run("fsck.fat -n -v " + quote(volume_copy(dir, image, l))).out;
    unsigned long clusters = 0, data_at = 0, used = 0, total = 0;
    const char* p = std::strstr(fsck.c_str(), "Data area starts at byte ");
    ASSERT_NE(p, nullptr) << fsck;
    sscanf(p, "Data area starts at byte %lu", &data_at);
    // The number stands before the matched words, so p walks back to the start of the line and
    // sscanf reads forward from there.
    p = std::strstr(fsck.c_str(), " data clusters");
    ASSERT_NE(p, nullptr);
    while (p > fsck.c_str() && p[-1] != '\n') --p;
    sscanf(p, " %lu data clusters", &clusters);
    p = std::strstr(fsck.c_str(), " files, ");
    ASSERT_NE(p, nullptr);
    sscanf(p, " files, %lu/%lu clusters", &used, &total);
    EXPECT_EQ(fat_fs_cluster_count(v), clusters);
    // fsck.fat saw the volume without what precedes it, so this offset counts from the start of
    // the volume, not of the image.
    EXPECT_EQ(fat_fs_data_offset(v), data_at);

    used_bitmap bits{};
    ASSERT_EQ(fat_fs_get_used_bitmap(v, &bits, nullptr), 0);
    EXPECT_EQ(bits.length, total);
    // In the fat32 layout the 10000-byte file takes 20 clusters of 512 bytes and the root
    // directory one more.
    EXPECT_EQ(bits.free, total - used);
    EXPECT_EQ(bits.offset * bits.sectorSize, data_at);
    std::free(bits.bitmap);
    if (l.type == FAT32) {
        // On open the count came from FSInfo; this replaces it with one made from the table, which
        // must match fsck.fat as well.
        ASSERT_EQ(fat_fs_count_free_clusters(v, nullptr, nullptr), 0);
        EXPECT_EQ(b->free_count, total - used);
    }
    fat_fs_close(v);
}

TEST_P(FatLayouts, LabelHiddenSectorsAndFilesAreWrittenBack) {
    REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "minfo", "mcopy", "mlabel", "mtype");
    const Layout& l = GetParam();
    TempDir dir;
    std::string image;
    ASSERT_TRUE(make_volume(dir, l, &image));
    {
        Disk disk(image);
        fat_volume* v = fat_fs_open(disk.get(), uint64_t(l.offset_sectors) * 512, uint64_t(l.size_mib) << 20, "w");
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(fat_fs_set_label(v, "NEW LABEL"), 0);
        ASSERT_EQ(fat_fs_set_hidden_sectors(v, 4321), 0);
        fat_file* f = fat_file_open(v, "DATA.BIN", "w");
        ASSERT_NE(f, nullptr);
        // Overwrites the last 10 of the 10000 bytes and adds 10. With 512-byte clusters the 20
        // already allocated hold 10240 bytes, so the size changes without a new cluster.
        ASSERT_EQ(fat_file_write(f, 9990, "0123456789ABCDEFGHIJ", 20), 20);
        ASSERT_EQ(fat_file_close(f), 0);
        fat_fs_close(v);
    }
    EXPECT_NE(run("mlabel -s -i " + mtools_image(image, l) + " ::").out.find("Volume label is NEW LABEL"),
              std::string::npos);
    EXPECT_EQ(run("mtype -i " + mtools_image(image, l) + " ::/DATA.BIN").out,
              std::string(9990, 'x') + "0123456789ABCDEFGHIJ");
    const auto info = minfo_fields(run("minfo -i " + mtools_image(image, l) + " ::").out);
    // Nine characters padded with two spaces to the fixed length of 11.
    EXPECT_EQ(info.at("disk label"), "NEW LABEL  ");
    EXPECT_EQ(number(info, "hidden sectors"), 4321u);
    if (testkit::require_judge("fsstat", "fat-engine.txt")) {
        // fsstat takes its offset in 512-byte sectors, so the layout's value goes in unconverted.
        // It lists the root directory label and the boot sector label separately, which shows that
        // both were rewritten.
        const std::string st = run("fsstat -f fat -o " + std::to_string(l.offset_sectors) + " " + quote(image)).out;
        EXPECT_NE(st.find("Volume Label (Root Directory): NEW LABEL"), std::string::npos) << st;
        EXPECT_NE(st.find("Volume Label (Boot Sector): NEW LABEL"), std::string::npos) << st;
    }
    const RunResult fsck = run("fsck.fat -n " + quote(volume_copy(dir, image, l)));
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    // A FAT32 boot sector has a backup, and fsck.fat prints a message when the two differ.
    // Searching the text catches a label or hidden sector count written to just one of them.
    EXPECT_EQ(fsck.out.find("differ"), std::string::npos) << fsck.out;
}

// The layout name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(MkfsLayouts, FatLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::vector<uint8_t> out(file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    return out;
}

TEST(FatVolume, CloseWithoutChangesWritesNothing) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy");
    TempDir dir;
    std::string image;
    ASSERT_TRUE(make_volume(dir, kLayouts[2], &image));
    const auto before = read_bytes(image);
    {
        Disk disk(image);
        // Opened for writing but only read from: neither reading a file nor closing it and the
        // volume may change a byte, FSInfo included.
        fat_volume* v = fat_fs_open(disk.get(), 0, file_size(image), "w");
        ASSERT_NE(v, nullptr);
        fat_file* f = fat_file_open(v, "DATA.BIN", "w");
        ASSERT_NE(f, nullptr);
        char buf[16];
        EXPECT_EQ(fat_file_read(f, 0, buf, sizeof buf), 16);
        EXPECT_EQ(fat_file_close(f), 0);
        fat_fs_close(v);
    }
    EXPECT_TRUE(read_bytes(image) == before);
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so a Disk
// opened next sees the new bytes.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Opening read-only, measuring the limits (counting free clusters when
// FSInfo does not know them), listing the used clusters, refusing a resize
// and closing leave the image byte-identical.
TEST(FatVolume, ReadOnlyUseWritesNothing) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy");
    struct Case {
        const char* name;
        const Layout& layout;
        bool unset_free_count;
    } cases[] = {{"fat16", kLayouts[1], false}, {"fat32", kLayouts[2], false}, {"fat32, free count unset", kLayouts[2], true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string image;
        ASSERT_TRUE(make_volume(dir, c.layout, &image));
        if (c.unset_free_count) {
            auto bytes = read_bytes(image);
            // FSInfo is sector 1 here and its free count lies 488 bytes in, at byte 1000 of the
            // image. Four 0xFF bytes mean the count is not known.
            std::memset(bytes.data() + 512 + 488, 0xFF, 4);
            write_bytes(image, bytes);
        }
        const auto before = read_bytes(image);
        {
            Disk disk(image);
            fat_volume* v = fat_fs_open(disk.get(), 0, file_size(image), "r");
            ASSERT_NE(v, nullptr);
            EXPECT_GT(fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr), 0u);
            EXPECT_GT(fat_fs_compute_maximum_size(v), 0u);
            if (fat_fs_type(v) == FAT32) {
                EXPECT_EQ(fat_fs_count_free_clusters(v, nullptr, nullptr), 0);
                // The count is now known in memory, but on a read-only volume it must not reach
                // FSInfo; the byte comparison below checks that.
                EXPECT_NE(fat_fs_get_bpb(v)->free_count, FAT_UNSET);
            }
            used_bitmap bits{};
            ASSERT_EQ(fat_fs_get_used_bitmap(v, &bits, nullptr), 0);
            std::free(bits.bitmap);
            fat_fs_close(v);
            v = fat_fs_open(disk.get(), 0, file_size(image), "r");
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(fat_fs_resize(v, file_size(image) - (1 << 20), nullptr, nullptr), nullptr);
            EXPECT_EQ(fat_last_error(), FAT_ERROR_INVALID);
        }
        // Compared after the Disk has gone out of scope, so a late write from the cache would show
        // up too.
        EXPECT_TRUE(read_bytes(image) == before);
    }
}

// FAT32 with mirroring off (extended flags 0x81: only copy 1 in use, copy 0
// stale): files are read from copy 1, writes change only copy 1, and a
// resize is refused. mtools, which reads the active copy too, judges.
TEST(FatVolume, MirroringOffUsesOnlyTheActiveCopy) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy", "mtype");
    mtools_accept_any_geometry();
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_EQ(run("truncate -s 40M " + quote(image) + " && mkfs.fat -F 32 -s 1 " + quote(image)).status, 0);
    // 5000 bytes take ten 512-byte clusters, so a chain cut after the first is noticed. The
    // pattern repeats every 26 bytes, which does not divide 512, so neighbouring clusters differ
    // and swapped ones show.
    std::string original(5000, 0);
    for (size_t i = 0; i < original.size(); ++i) original[i] = char('a' + i % 26);
    std::ofstream(dir.file("a")) << original;
    ASSERT_EQ(run("mcopy -i " + quote(image) + " " + quote(dir.file("a")) + " ::/A.BIN").status, 0);
    auto bytes = read_bytes(image);
    auto u16 = [&](size_t at) { return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8; };
    const size_t fat0 = size_t(u16(14)) * 512;
    // The 32-bit FAT size is read as two 16-bit halves, low half first; the shift binds tighter
    // than the bitwise or.
    const size_t fat_bytes = size_t(u16(36) | u16(38) << 16) * 512;
    // In 0x81 the top bit turns mirroring off and the low four bits name copy 1. The backup boot
    // sector, sector 6, gets the same value at byte 3112 so that the two agree.
    for (size_t at : {size_t(40), size_t(6 * 512 + 40)}) bytes[at] = 0x81;
    // Copy 0 says the file's first cluster ends its chain.
    const auto listing = run("mshowfat -i " + quote(image) + " ::/A.BIN").out;
    // The first cluster number follows the '<' in the listing, and stoul stops at the first
    // character that is not a digit.
    const size_t lt = listing.find('<');
    ASSERT_NE(lt, std::string::npos) << listing;
    const uint32_t first = uint32_t(std::stoul(listing.substr(lt + 1)));
    // Entries take four bytes, stored low byte first, so this is 0x0FFFFFFF, end of chain. Code
    // that followed copy 0 would find a single cluster instead of ten.
    std::memcpy(bytes.data() + fat0 + size_t(first) * 4, "\xFF\xFF\xFF\x0F", 4);
    write_bytes(image, bytes);
    // Makes sure the judge itself follows copy 1 before its answer is used on the library's
    // writes.
    ASSERT_EQ(run("mtype -i " + quote(image) + " ::/A.BIN").out, original);

    std::string grown(20000, 0);
    for (size_t i = 0; i < grown.size(); ++i) grown[i] = char('A' + i % 23);
    {
        Disk disk(image);
        fat_volume* v = fat_fs_open(disk.get(), 0, file_size(image), "w");
        ASSERT_NE(v, nullptr);
        fat_file* f = fat_file_open(v, "A.BIN", "w");
        ASSERT_NE(f, nullptr);
        std::string read(5000, 0);
        EXPECT_EQ(fat_file_read(f, 0, read.data(), 5000), 5000);
        EXPECT_EQ(read, original);
        // Growing from 5000 to 20000 bytes takes the chain from 10 clusters to 40, so the write
        // has to change the table and not only file data.
        EXPECT_EQ(fat_file_write(f, 0, grown.data(), uint32_t(grown.size())), int32_t(grown.size()));
        EXPECT_EQ(fat_file_close(f), 0);
        fat_fs_close(v);
    }
    const auto after = read_bytes(image);
    // Compared with the patched bytes, so the stale end mark must still be there: copy 0 is
    // neither updated nor repaired.
    EXPECT_TRUE(std::equal(after.begin() + long(fat0), after.begin() + long(fat0 + fat_bytes), bytes.begin() + long(fat0)))
        << "copy 0 changed";
    EXPECT_EQ(run("mtype -i " + quote(image) + " ::/A.BIN").out, grown);
    {
        Disk disk(image);
        fat_volume* v = fat_fs_open(disk.get(), 0, file_size(image), "w");
        ASSERT_NE(v, nullptr);
        // Set up just before the resize, so that the last message it holds is the reason for the
        // refusal.
        LogCapture log;
        EXPECT_EQ(fat_fs_resize(v, 36ull << 20, nullptr, nullptr), nullptr);
        EXPECT_EQ(fat_last_error(), FAT_ERROR_INVALID);
        EXPECT_NE(log.last().find("mirroring off"), std::string::npos) << log.last();
    }
    EXPECT_TRUE(read_bytes(image) == after);
}

// Label entries: read from the root when the boot sector has no extended
// signature, deleted ones skipped, 0xE5 stored as 0x05.
TEST(FatVolume, RootLabelEntry) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy");
    TempDir dir;
    std::string image;
    ASSERT_TRUE(make_volume(dir, kLayouts[1], &image));  // FAT16, label FIX16
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        // Byte 38 is the extended boot signature on FAT12 and FAT16. Without it the boot sector's
        // label field does not count, so the FIX16 read below has to come from the root directory.
        f.seekp(38);
        f.put(0);  // no extended boot signature
    }
    Disk disk(image);
    fat_volume* v = fat_fs_open(disk.get(), 0, file_size(image), "w");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(fat_fs_get_bpb(v)->label, "FIX16      ");
    // The hex escape ends at the letter O, which is not a hex digit, so the string is the byte
    // 0xE5 followed by OTHER.
    const char e5[] = "\xE5OTHER";
    ASSERT_EQ(fat_fs_set_label(v, e5), 0);
    fat_fs_close(v);

    // On disk the first byte is 0x05; read back it is 0xE5.
    v = fat_fs_open(disk.get(), 0, file_size(image), "w");
    ASSERT_NE(v, nullptr);
    // One byte, five letters and five spaces make up the 11 compared.
    EXPECT_EQ(std::memcmp(fat_fs_get_bpb(v)->label, "\xE5OTHER     ", 11), 0);
    fat_dir* root = fat_dir_open(v, "", nullptr);
    ASSERT_NE(root, nullptr);
    uint8_t raw[32];
    uint32_t label_at = 0;
    // Walks the 32-byte entries until the label is found; running off the directory makes the read
    // come up short and fails the test.
    for (uint32_t i = 0;; ++i) {
        ASSERT_EQ(fat_file_read(fat_dir_file(root), i * 32, raw, 32), 32);
        // The mask drops the top two attribute bits. A long-name entry has 0x0F here and so does
        // not match, although it contains the label bit.
        if ((raw[11] & 0x3F) == 0x08) { label_at = i * 32; break; }
    }
    // A first byte of 0xE5 marks an entry as deleted, so a name that really starts with it has to
    // be stored with 0x05.
    EXPECT_EQ(raw[0], 0x05);
    // Mark it deleted and put a live label entry behind it.
    raw[0] = 0xE5;
    // Goes through the directory's own file, so the edit passes through the same cache as the
    // volume's other accesses.
    ASSERT_EQ(fat_file_write(fat_dir_file(root), label_at, raw, 32), 32);
    uint8_t live[32] = {};
    std::memcpy(live, "LIVELABEL  ", 11);
    live[11] = 0x08;
    uint32_t free_at = label_at + 32;
    for (;; free_at += 32) {
        ASSERT_EQ(fat_file_read(fat_dir_file(root), free_at, raw, 32), 32);
        // A first byte of 0 marks the end of the directory. Putting the new entry exactly there
        // keeps it reachable for a scan that stops at the first such entry.
        if (raw[0] == 0) break;
    }
    ASSERT_EQ(fat_file_write(fat_dir_file(root), free_at, live, 32), 32);
    fat_dir_close(root);
    fat_fs_close(v);
    // Opening again makes the library look for the label afresh: it must pass over the deleted
    // entry and take the live one behind it.
    v = fat_fs_open(disk.get(), 0, file_size(image), "w");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(fat_fs_get_bpb(v)->label, "LIVELABEL  ");
    fat_fs_close(v);
}

TEST(FatVolume, OpenRefusesBadArgumentsAndForeignData) {
    TempDir dir;
    const std::string image = dir.file("zero.img");
    run("truncate -s 1M " + quote(image));
    Disk disk(image);
    EXPECT_EQ(fat_fs_open(nullptr, 0, 1 << 20, "w"), nullptr);
    EXPECT_EQ(fat_fs_open(disk.get(), 0, 0, "w"), nullptr);
    EXPECT_EQ(fat_fs_open(disk.get(), 0, 1 << 20, nullptr), nullptr);
    // The arguments are valid this time; the refusal comes from the contents, since a sector of
    // zeros is no FAT boot sector.
    EXPECT_EQ(fat_fs_open(disk.get(), 0, 1 << 20, "w"), nullptr);
    EXPECT_EQ(fat_last_error(), FAT_ERROR_INVALID);
}

}  // namespace
