// The FAT table cache on volumes made by mkfs.fat: entry forms of the three
// FAT types, allocation, freeing, flushing to every copy, FAT32 windows, free
// counts and the used bitmap.
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "FatFixture.h"
#include "libfat/fatbuf.h"
#include "base/HVUsedBitmap.h"

using namespace fattest;

namespace {

// Drives the FAT table cache of a mounted volume through v_->fat and checks the outcome in the
// cached table, in the volume's counters and in the raw image. A test first calls make(), which
// formats an image and opens it with write access; a test that patches the image closes the volume
// first and opens it again afterwards. fat_copy() reads the image file through its own stream, so
// changes made in the cache must pass fatbuf_flush() and then disk_->flush() before it is called.
class FatTable : public ::testing::Test {
protected:
    void make(const std::string& mkfs, uint64_t size_mib) {
        if (!have_tool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat is not installed";
        image_ = dir_.file("t.img");
        ASSERT_EQ(run("truncate -s " + std::to_string(size_mib << 20) + " " + quote(image_)).status, 0);
        ASSERT_EQ(run("mkfs.fat " + mkfs + " " + quote(image_)).status, 0);
        open();
    }
    void open() {
        disk_ = std::make_unique<Disk>(image_);
        v_ = fat_fs_open(disk_->get(), 0, file_size(image_), "w");
        ASSERT_NE(v_, nullptr);
    }
    // The volume goes before the disk it was opened on. Clearing both lets TearDown() run this
    // again after a test has closed by hand.
    void close() {
        if (v_) fat_fs_close(v_);
        v_ = nullptr;
        disk_.reset();
    }
    void TearDown() override { close(); }
    // Needs an open volume, because the position comes from its fields. With 32 reserved sectors,
    // 600 sectors per FAT and 512-byte sectors, copy 1 starts at (32 + 600) * 512 = 323584.
    std::vector<uint8_t> fat_copy(uint32_t copy, size_t n) {
        std::ifstream in(image_, std::ios::binary);
        const fat_bpb& b = v_->bpb;
        in.seekg(std::streamoff((uint64_t(b.reserved_sectors) + uint64_t(copy) * b.fat_size) * b.bytes_per_sector));
        std::vector<uint8_t> out(n);
        in.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
        return out;
    }
    // Writes behind the cache's back, so it belongs between close() and open(); an open volume
    // could go on using a table window it had already read.
    void poke32(uint64_t at, uint32_t value) {
        std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(at));
        uint8_t b[4];
        fat_put32(b, value);
        f.write(reinterpret_cast<char*>(b), 4);
    }

    TempDir dir_;
    std::string image_;
    std::unique_ptr<Disk> disk_;
    fat_volume* v_ = nullptr;
};

TEST_F(FatTable, Fat16EntriesAreWidened) {
    make("-F 16 -s 1", 32);
    ASSERT_EQ(fat_fs_type(v_), FAT16);
    // Cluster numbers above 32767 use the top bit of a 16-bit entry. 0x9000 (36864) is such a link
    // and must come back as a plain number, not as one of the special values.
    ASSERT_GT(v_->bpb.cluster_count, 32767u);
    fatbuf* fb = v_->fat;
    ASSERT_EQ(fatbuf_set_locked(fb, 10, 0x9000), 0);
    EXPECT_EQ(fatbuf_get_locked(fb, 10), 0x9000u);
    // FAT16 entries take two bytes, so entry 10 lies at byte 20. Writing the raw 16-bit marks
    // there shows that the getter widens them to the constants shared by the three FAT types.
    fat_put16(&fb->table[20], 0xFFF7);
    EXPECT_EQ(fatbuf_get_locked(fb, 10), FAT_BAD);
    fat_put16(&fb->table[20], 0xFFFF);
    EXPECT_EQ(fatbuf_get_locked(fb, 10), FAT_EOC);
    ASSERT_EQ(fatbuf_set_locked(fb, 11, FAT_EOC), 0);
    EXPECT_EQ(fat_get16(&fb->table[22]), 0xFFFFu);
    // Clusters are numbered from 2, so the highest number is the count plus one.
    const uint32_t last = v_->bpb.cluster_count + 1;
    EXPECT_EQ(fatbuf_set_locked(fb, last + 1, 0), -1);
    EXPECT_EQ(fat_last_error(), FAT_ERROR_INVALID);
    // The value is checked as well as the index: a link past the last cluster is refused, and so
    // is FAT_BAD.
    EXPECT_EQ(fatbuf_set_locked(fb, 12, last + 1), -1);
    EXPECT_EQ(fatbuf_set_locked(fb, 12, FAT_BAD), -1);
    // Reading out of range gives FAT_BAD, which a chain walk cannot take for a link or a free
    // entry.
    EXPECT_EQ(fatbuf_get_locked(fb, last + 1), FAT_BAD);
    EXPECT_EQ(fatbuf_set_locked(fb, 10, 0), 0);
    EXPECT_EQ(fatbuf_set_locked(fb, 11, 0), 0);
}

TEST_F(FatTable, Fat12PackingAndFlushToEveryCopy) {
    make("-F 12 -s 1", 2);
    ASSERT_EQ(fat_fs_type(v_), FAT12);
    fatbuf* fb = v_->fat;
    ASSERT_EQ(fatbuf_set_locked(fb, 2, 3), 0);   // even
    // The mask leaves 0x2BC. Its low digit C goes to the high half of byte 4 and 0x2B to byte 5.
    ASSERT_EQ(fatbuf_set_locked(fb, 3, 0xABC & 0x7FF), 0);  // odd
    ASSERT_EQ(fatbuf_set_locked(fb, 4, FAT_EOC), 0);
    // 2 at bytes 3-4 (low nibble first), 3 at 4-5 (high), 4 at 6-7.
    EXPECT_EQ(fb->table[3], 0x03);
    // Byte 4 is shared: it holds 0xC0, whose low half is the top digit of entry 2 and whose high
    // half belongs to entry 3.
    EXPECT_EQ(fb->table[4] & 0x0F, 0x0);
    EXPECT_EQ(fatbuf_get_locked(fb, 2), 3u);
    EXPECT_EQ(fatbuf_get_locked(fb, 3), 0x2BCu);
    EXPECT_EQ(fatbuf_get_locked(fb, 4), FAT_EOC);
    EXPECT_EQ(fat_get16(&fb->table[6]) & 0xFFF, 0xFFFu);
    EXPECT_TRUE(fb->dirty);
    // Links 2, 3 and 4 into one chain, which the run check at the end follows.
    ASSERT_EQ(fatbuf_set_locked(fb, 3, 4), 0);
    ASSERT_EQ(fatbuf_flush(fb), 0);
    EXPECT_FALSE(fb->dirty);
    ASSERT_EQ(disk_->flush(), 0);
    const size_t n = size_t(v_->bpb.fat_size) * v_->bpb.bytes_per_sector;
    const auto copy0 = fat_copy(0, n), copy1 = fat_copy(1, n);
    EXPECT_EQ(copy0, copy1);
    // The cached table and the FAT on disk may differ in length, so only their common part is
    // compared.
    const size_t m = std::min(n, fb->table.size());
    EXPECT_TRUE(std::equal(copy0.begin(), copy0.begin() + long(m), fb->table.begin()));
    // The result packs two numbers: the first cluster in the low 32 bits and the run length in the
    // high 32. The chain 2, 3, 4 gives 2 and 3.
    const uint64_t run = fatbuf_run(fb, 2, nullptr);
    EXPECT_EQ(uint32_t(run), 2u);
    EXPECT_EQ(run >> 32, 3u);
}

TEST_F(FatTable, AllocationIsContiguousAndFailsWhole) {
    make("-F 16 -s 4", 16);
    fatbuf* fb = v_->fat;
    const uint32_t first = fatbuf_alloc_chain(fb, 2, 3, 0);
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(fatbuf_get_locked(fb, 2), 3u);
    EXPECT_EQ(fatbuf_get_locked(fb, 3), 4u);
    EXPECT_EQ(fatbuf_get_locked(fb, 4), FAT_EOC);
    EXPECT_EQ(v_->bpb.next_free, 5u);
    uint32_t next = 0;
    const uint64_t r = fatbuf_run(fb, 2, &next);
    EXPECT_EQ(r >> 32, 3u);
    // The entry that ends the run is handed back too, so a caller can tell the end of the chain
    // from a jump to another run.
    EXPECT_EQ(next, FAT_EOC);
    // From a hint inside the used run the search moves on to free space.
    const uint32_t second = fatbuf_alloc_chain(fb, 3, 2, 0);
    EXPECT_EQ(second, 5u);
    EXPECT_EQ(fatbuf_free_chain(fb, second), 0);
    EXPECT_EQ(fatbuf_free_chain(fb, first), 0);
    for (uint32_t c = 2; c <= 6; ++c) EXPECT_EQ(fatbuf_get_locked(fb, c), 0u);

    const std::vector<uint8_t> before = fb->table;
    // One cluster more than the volume has can never fit. The table compared below shows that no
    // part of a chain is left behind.
    EXPECT_EQ(fatbuf_alloc_chain(fb, 2, v_->bpb.cluster_count + 1, 0), FAT_EOC);
    EXPECT_EQ(fat_last_error(), FAT_ERROR_FULL);
    EXPECT_TRUE(fb->table == before);
}

TEST_F(FatTable, Fat32FreeCountAndFullAllocation) {
    make("-F 32 -s 1", 40);
    fatbuf* fb = v_->fat;
    const uint32_t free_before = v_->bpb.free_count;
    ASSERT_NE(free_before, FAT_UNSET);
    EXPECT_EQ(fatbuf_alloc_chain(fb, 2, free_before + 1, 0), FAT_EOC);
    EXPECT_EQ(fat_last_error(), FAT_ERROR_FULL);
    EXPECT_EQ(v_->bpb.free_count, free_before);
    used_bitmap bits{};
    ASSERT_EQ(fat_fs_get_used_bitmap(v_, &bits, nullptr), 0);
    // The bitmap is counted from the table, so this checks the FSInfo figure against the entries
    // themselves.
    EXPECT_EQ(bits.free, free_before);
    std::free(bits.bitmap);
    const uint32_t c = fatbuf_alloc_chain(fb, 0, 10, 0);
    ASSERT_NE(c, FAT_EOC);
    EXPECT_EQ(v_->bpb.free_count, free_before - 10);
    // A full recount must agree with the count that allocation kept up to date.
    ASSERT_EQ(fat_fs_count_free_clusters(v_, nullptr, nullptr), 0);
    EXPECT_EQ(v_->bpb.free_count, free_before - 10);
    ASSERT_EQ(fatbuf_free_chain(fb, c), 0);
    EXPECT_EQ(v_->bpb.free_count, free_before);
    // The counted free clusters and hint reach the FSInfo sector on close.
    close();
    open();
    EXPECT_EQ(v_->bpb.free_count, free_before);
    // Allocation had moved the hint on; after the chain is freed it is expected back at the
    // chain's first cluster.
    EXPECT_EQ(v_->bpb.next_free, c);
}

TEST_F(FatTable, Fat32ReservedTopBitsAreKeptAndIgnored) {
    make("-F 32 -s 1", 40);
    const uint64_t fat0 = uint64_t(v_->bpb.reserved_sectors) * v_->bpb.bytes_per_sector;
    close();
    poke32(fat0 + 100 * 4, 0xF0000000);  // free, reserved bits set
    poke32(fat0 + 101 * 4, 0xA0000000 | FAT_EOC);
    open();
    fatbuf* fb = v_->fat;
    EXPECT_EQ(fatbuf_get_locked(fb, 100), 0u);
    EXPECT_EQ(fatbuf_get_locked(fb, 101), FAT_EOC);
    used_bitmap bits{};
    ASSERT_EQ(fat_fs_get_used_bitmap(v_, &bits, nullptr), 0);
    // Bit 0 stands for cluster 2 and bits run from the top of each byte: cluster 100 is bit 98,
    // which is byte 12, mask 0x20.
    EXPECT_FALSE(bits.bitmap[(100 - 2) / 8] & (0x80 >> ((100 - 2) % 8)));
    EXPECT_TRUE(bits.bitmap[(101 - 2) / 8] & (0x80 >> ((101 - 2) % 8)));
    std::free(bits.bitmap);
    ASSERT_EQ(fatbuf_set_locked(fb, 100, FAT_EOC), 0);
    ASSERT_EQ(fatbuf_set_locked(fb, 101, 0), 0);
    ASSERT_EQ(fatbuf_flush(fb), 0);
    ASSERT_EQ(disk_->flush(), 0);
    // Only copy 0 was patched, so finding the reserved bits in copy 1 shows that the flush writes
    // whole entries to both copies.
    for (uint32_t copy = 0; copy < 2; ++copy) {
        const auto bytes = fat_copy(copy, 102 * 4);
        EXPECT_EQ(fat_get32(&bytes[400]), 0xFFFFFFFFu) << copy;
        EXPECT_EQ(fat_get32(&bytes[404]), 0xA0000000u) << copy;
    }
}

TEST_F(FatTable, Fat32WindowsSharingASlotWriteBack) {
    make("-F 32 -s 1", 600);
    // The distance is one full round of windows, so both entries map to the same slot and cannot
    // be cached together.
    const uint32_t a = 100, b = a + FATBUF_WINDOW_ENTRIES * FATBUF_WINDOWS;
    ASSERT_GT(v_->bpb.cluster_count + 1, b);
    fatbuf* fb = v_->fat;
    ASSERT_EQ(fatbuf_set_locked(fb, a, FAT_EOC), 0);
    ASSERT_EQ(fatbuf_set_locked(fb, b, FAT_EOC), 0);  // evicts a's window
    EXPECT_EQ(fatbuf_get_locked(fb, a), FAT_EOC);      // reads it back from disk
    ASSERT_EQ(fatbuf_sync(fb), 0);
    EXPECT_EQ(fatbuf_get_locked(fb, b), FAT_EOC);
    int calls = 0;
    // Returning 1 continues the count and 0 stops it. The second call returns 0, and the stopped
    // count reports -1.
    auto stop_after_two = [](uint64_t, uint64_t, void* d) { return ++*static_cast<int*>(d) < 2 ? 1 : 0; };
    EXPECT_EQ(fat_fs_count_free_clusters(v_, stop_after_two, &calls), -1);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(fatbuf_set_locked(fb, a, 0), 0);
    ASSERT_EQ(fatbuf_set_locked(fb, b, 0), 0);
}

TEST_F(FatTable, UsedBitmapPartialLastByte) {
    make("-F 12 -s 1", 1);
    const uint32_t count = v_->bpb.cluster_count;
    ASSERT_NE(count % 8, 0u) << "pick a size whose cluster count is not a multiple of 8";
    fatbuf* fb = v_->fat;
    ASSERT_EQ(fatbuf_set_locked(fb, count + 1, FAT_EOC), 0);
    ASSERT_EQ(fatbuf_set_locked(fb, 2, FAT_EOC), 0);
    used_bitmap bits{};
    // In and out: it goes in as a cluster number and comes back as the number of used clusters
    // from there on. Only count + 1 is used, hence 1.
    uint32_t from = count;  // the last two clusters: count and count + 1
    ASSERT_EQ(fat_fs_get_used_bitmap(v_, &bits, &from), 0);
    EXPECT_EQ(bits.length, count);
    EXPECT_EQ(bits.free, count - 2u);
    // Cluster count + 1 is bit count - 1, the last one. With 2001 clusters that is bit 2000, in
    // byte 250, which holds only that one bit.
    const uint32_t bit = count - 1;
    EXPECT_TRUE(bits.bitmap[bit / 8] & (0x80 >> (bit % 8)));
    EXPECT_TRUE(bits.bitmap[0] & 0x80);
    EXPECT_EQ(from, 1u);
    std::free(bits.bitmap);
    ASSERT_EQ(fatbuf_set_locked(fb, count + 1, 0), 0);
    ASSERT_EQ(fatbuf_set_locked(fb, 2, 0), 0);
}

}  // namespace
