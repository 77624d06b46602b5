// Block cache: creation and sharing, reads, writes, partial chunks and the
// window.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libfsutils/FaultBackend.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"

namespace {

struct Fixture {
    explicit Fixture(uint64_t size, uint32_t chunks = 64, uint32_t hash = 16) : img(size) {
        fd = hv_fd_create_with_backend(img.fd(), &io);
        c = simple_cache_create(fd, chunks, hash);
    }
    ~Fixture() {
        if (c) cache_close(c);
        hv_fd_release(fd);
    }
    TempImage img;
    FaultBackend io;
    hv_fd* fd = nullptr;
    cache* c = nullptr;
};

std::vector<uint8_t> expected(uint64_t off, size_t n) {
    std::vector<uint8_t> v(n);
    TempImage::fill(v.data(), off, n, 1);
    return v;
}

}  // namespace

TEST(Cache, ReadsWritesAndFlushesToTheImage) {
    Fixture f(1 << 20);
    ASSERT_NE(f.c, nullptr);
    EXPECT_EQ(cache_sector_size(f.c), 512u);
    EXPECT_EQ(cache_window_start(f.c), 0u);
    EXPECT_EQ(cache_window_end(f.c), 1u << 20);

    std::vector<uint8_t> got(20000);
    ASSERT_EQ(cache_read(f.c, 3000, got.data(), got.size()), 0);
    EXPECT_EQ(got, expected(3000, got.size()));

    std::vector<uint8_t> data(30000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(cache_write(f.c, 100001, data.data(), data.size()), 0);
    ASSERT_EQ(cache_read(f.c, 100001, got.data(), got.size()), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    ASSERT_EQ(cache_flush(f.c), 0);

    auto all = f.img.all();
    auto want = expected(0, 1 << 20);
    std::memcpy(want.data() + 100001, data.data(), data.size());
    EXPECT_EQ(all, want);
    EXPECT_EQ(f.img.size(), 1u << 20);
}

TEST(Cache, WindowEdgeIsExactAndOutsideFailsWithEinval) {
    Fixture f(100000);
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ(cache_read(f.c, 99000, buf.data(), 1000), 0);
    EXPECT_EQ(buf, expected(99000, 1000));
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(cache_read(f.c, 99001, buf.data(), 1000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cache_read(f.c, UINT64_MAX - 10, buf.data(), 1000), -1);
    EXPECT_EQ(cache_write(f.c, 99001, buf.data(), 1000), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[1] cache_read ("), std::string::npos);
    EXPECT_NE(err.find("outside window <0, 100000>"), std::string::npos);
    EXPECT_NE(err.find("[2] cache_write ("), std::string::npos);
    // The last, short chunk reads and writes up to the end only.
    std::vector<uint8_t> tail(100000 % 8192, 0x5A);
    EXPECT_EQ(cache_write(f.c, 100000 - tail.size(), tail.data(), tail.size()), 0);
    EXPECT_EQ(cache_flush(f.c), 0);
    EXPECT_EQ(f.img.size(), 100000u);
    EXPECT_EQ(f.img.read(100000 - tail.size(), tail.size()), tail);
}

TEST(Cache, PartialWriteReadsNothingUntilANeighbourIsRead) {
    Fixture f(1 << 20);
    // Keep the flush thread busy elsewhere so it does not complete the chunk.
    WriteGate gate;
    gate.install(f.io);
    std::vector<uint8_t> hold(8192);
    ASSERT_EQ(cache_write(f.c, 100 * 8192, hold.data(), hold.size()), 0);
    gate.waitEntered();
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    f.io.clearCalls();
    ASSERT_EQ(cache_write(f.c, 5 * 8192 + 100, ten, 10), 0);
    uint8_t back[10];
    ASSERT_EQ(cache_read(f.c, 5 * 8192 + 100, back, 10), 0);
    EXPECT_EQ(std::memcmp(back, ten, 10), 0);
    EXPECT_EQ(f.io.count(IOCall::Read), 0u);

    uint8_t around[30];
    ASSERT_EQ(cache_read(f.c, 5 * 8192 + 90, around, 30), 0);
    EXPECT_EQ(f.io.count(IOCall::Read), 1u);
    auto want = expected(5 * 8192 + 90, 30);
    std::memcpy(want.data() + 10, ten, 10);
    EXPECT_EQ(std::vector<uint8_t>(around, around + 30), want);

    // Flushed, the device receives the whole chunk with the 10 bytes in it.
    gate.release();
    ASSERT_EQ(cache_flush(f.c), 0);
    f.io.onWrite = nullptr;
    auto chunk = f.img.read(5 * 8192, 8192);
    auto wantChunk = expected(5 * 8192, 8192);
    std::memcpy(wantChunk.data() + 100, ten, 10);
    EXPECT_EQ(chunk, wantChunk);
}

TEST(Cache, PartialChunkIsCompletedBeforeWriteBack) {
    Fixture f(1 << 20);
    const uint8_t ten[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(cache_write(f.c, 3 * 8192 + 100, ten, 10), 0);
    ASSERT_EQ(cache_flush(f.c), 0);
    auto want = expected(0, 1 << 20);
    std::memcpy(want.data() + 3 * 8192 + 100, ten, 10);
    EXPECT_EQ(f.img.all(), want);
    // One completing read, one whole-chunk write.
    EXPECT_EQ(f.io.offsets(IOCall::Read), std::vector<uint64_t>{3 * 8192});
    EXPECT_EQ(f.io.lengths(IOCall::Write), std::vector<uint64_t>{8192});
}

TEST(Cache, SecondCreateOnTheSameDescriptorSharesTheCache) {
    Fixture f(1 << 20);
    cache* again = simple_cache_create(f.fd, 7, 3);
    EXPECT_EQ(again, f.c);
    EXPECT_EQ(cache_close(again), 0);
    uint8_t b[16];
    EXPECT_EQ(cache_read(f.c, 0, b, 16), 0);  // still usable
    EXPECT_EQ(simple_cache_fd(f.c), f.fd);
}

TEST(Cache, ChunkLengthFollowsTheSectorSize) {
    struct Case {
        uint32_t sector;
        uint32_t chunk;
    } cases[] = {{512, 8192}, {4096, 8192}, {3000, 6000}, {520, 7800}, {16384, 16384}};
    for (const auto& c : cases) {
        TempImage img(1 << 20);
        FaultBackend io;
        FaultBackend::FakeInfo info;
        info.enabled = true;
        info.sector_size = c.sector;
        info.size_bytes = (1 << 20) / c.sector * c.sector;
        io.setFakeInfo(info);
        hv_fd* h = hv_fd_create_with_backend(img.fd(), &io);
        cache* k = simple_cache_create(h, 8, 4);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(simple_cache_chunk_len(k), c.chunk) << c.sector;
        EXPECT_EQ(cache_sector_size(k), c.sector);
        EXPECT_EQ(cache_window_end(k), info.size_bytes);
        // A partial write is extended to whole sectors on write-back.
        uint8_t one = 0x42;
        ASSERT_EQ(cache_write(k, c.sector + 1, &one, 1), 0);
        ASSERT_EQ(cache_flush(k), 0);
        auto w = io.lengths(IOCall::Write);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back() % c.sector, 0u);
        EXPECT_EQ(img.read(c.sector + 1, 1), std::vector<uint8_t>{0x42});
        EXPECT_EQ(cache_close(k), 0);
        hv_fd_release(h);
    }
}

TEST(Cache, ChardevicesAndUnknownKindsAreRefused) {
    TempImage img(4096);
    FaultBackend io;
    FaultBackend::FakeInfo info;
    info.enabled = true;
    info.mode = S_IFCHR | 0600;
    io.setFakeInfo(info);
    hv_fd* h = hv_fd_create_with_backend(img.fd(), &io);
    errno = 0;
    EXPECT_EQ(simple_cache_create(h, 8, 4), nullptr);
    EXPECT_NE(errno, 0);
    hv_fd_release(h);
}

namespace {
// A raw CD image of n sectors in the given mode; sector k's user data bytes
// are (k * 7 + i) & 0xFF.
std::vector<uint8_t> rawCD(int sectors, int mode) {
    std::vector<uint8_t> img(static_cast<size_t>(sectors) * 2352, 0xEE);
    const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (int k = 0; k < sectors; ++k) {
        uint8_t* s = img.data() + static_cast<size_t>(k) * 2352;
        std::memcpy(s, sync, 12);
        s[15] = static_cast<uint8_t>(mode);
        int data = mode == 1 ? 16 : 24;
        for (int i = 0; i < 2048; ++i) s[data + i] = static_cast<uint8_t>((k * 7 + i) & 0xFF);
    }
    return img;
}
}  // namespace

TEST(Cache, RawCDReadsUserDataAndRefusesWrites) {
    for (int mode : {1, 2}) {
        const int sectors = 12;
        auto raw = rawCD(sectors, mode);
        TempImage img(0);
        img.write(0, raw.data(), raw.size());
        FaultBackend io;
        FaultBackend::FakeInfo info;
        info.enabled = true;
        info.sector_size = 2352;
        info.size_bytes = raw.size();
        io.setFakeInfo(info);
        hv_fd* h = hv_fd_create_with_backend(img.fd(), &io);
        cache* k = simple_cache_create(h, 8, 4);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(cache_sector_size(k), 2048u);
        EXPECT_EQ(cache_window_end(k), 2048u * sectors);
        std::vector<uint8_t> got(2048 * sectors);
        ASSERT_EQ(cache_read(k, 0, got.data(), got.size()), 0);
        for (int s = 0; s < sectors; ++s)
            for (int i = 0; i < 2048; i += 511)
                ASSERT_EQ(got[s * 2048 + i], static_cast<uint8_t>((s * 7 + i) & 0xFF))
                    << "mode " << mode << " sector " << s << " byte " << i;
        uint8_t b = 1;
        EXPECT_EQ(cache_write(k, 0, &b, 1), -1);
        EXPECT_EQ(cache_close(k), 0);
        hv_fd_release(h);
    }
}

TEST(Cache, FailedChunkReadStaysFailedWithoutTouchingTheDisk) {
    Fixture f(1 << 20);
    f.io.addFault({IOCall::Read, 2 * 8192, 3 * 8192, ENXIO, -1});
    uint8_t b[100];
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(cache_read(f.c, 2 * 8192 + 5, b, 100), -1);
    EXPECT_EQ(errno, ENXIO);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pread, attempt 4 ("), std::string::npos);
    EXPECT_NE(err.find("[1] read_chunk_at ("), std::string::npos);
    EXPECT_EQ(f.io.count(IOCall::Read), 5u);
    f.io.clearCalls();
    f.io.clearFaults();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache_read(f.c, 2 * 8192, b, 100), -1);
    EXPECT_EQ(errno, EIO);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.io.count(IOCall::Read), 0u);
    // Invalidation forgets the failure.
    cache_invalidate(f.c);
    EXPECT_EQ(cache_read(f.c, 2 * 8192, b, 100), 0);
}

TEST(Cache, PartialWriteOverAFailedReadNeverWritesStaleBytes) {
    Fixture f(1 << 20, 4, 4);
    // Put recognisable junk in every chunk buffer first.
    std::vector<uint8_t> junk(4 * 8192, 0xCC);
    ASSERT_EQ(cache_write(f.c, 64 * 8192, junk.data(), junk.size()), 0);
    ASSERT_EQ(cache_flush(f.c), 0);
    f.io.addFault({IOCall::Read, 8192, 2 * 8192, EIO, 5});
    uint8_t b[4];
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache_read(f.c, 8192, b, 4), -1);
    testing::internal::GetCapturedStderr();
    const uint8_t two[2] = {0x11, 0x22};
    ASSERT_EQ(cache_write(f.c, 8192 + 10, two, 2), 0);
    // The write-back completes the chunk from the disk (now readable) or
    // fails; it never puts the buffer's old bytes on the disk.
    testing::internal::CaptureStderr();
    (void)cache_flush(f.c);
    testing::internal::GetCapturedStderr();
    auto chunk = f.img.read(8192, 8192);
    auto orig = expected(8192, 8192);
    for (size_t i = 0; i < chunk.size(); ++i) {
        if (i == 10 || i == 11) continue;
        ASSERT_EQ(chunk[i], orig[i]) << i;
    }
}

TEST(Cache, RecyclingAChunkWhoseCompletionFailedDoesNotStop) {
    Fixture f(1 << 20, 2, 2);
    const uint8_t ten[10] = {0};
    // The fault comes first: the flush thread may try to complete the chunk
    // as soon as it is written.
    f.io.addFault({IOCall::Read, 8192, 2 * 8192, EIO, -1});
    ASSERT_EQ(cache_write(f.c, 8192 + 100, ten, 10), 0);
    uint8_t b[300];
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache_read(f.c, 8192, b, 300), -1);  // completion fails
    // Now cycle the pool through other chunks many times.
    for (int i = 0; i < 20; ++i) (void)cache_read(f.c, static_cast<uint64_t>(10 + i) * 8192, b, 300);
    int r = cache_flush(f.c);
    testing::internal::GetCapturedStderr();
    // The 10 bytes never reached the disk: that is reported.
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EIO);
    f.io.clearFaults();
    EXPECT_EQ(cache_read(f.c, 30 * 8192, b, 300), 0);
}

TEST(Cache, LongReadsFillRunsOfChunksAndFallBackOneByOneOnErrors) {
    Fixture f(1 << 20);
    std::vector<uint8_t> got(16 * 8192);
    // A transient failure inside the run: the chunks are read singly and the
    // read succeeds.
    f.io.addFault({IOCall::Read, 3 * 8192, 4 * 8192, EIO, 1});
    ASSERT_EQ(cache_read(f.c, 0, got.data(), got.size()), 0);
    EXPECT_EQ(got, expected(0, got.size()));
    // Everything is cached now.
    f.io.clearCalls();
    ASSERT_EQ(cache_read(f.c, 0, got.data(), got.size()), 0);
    EXPECT_EQ(f.io.count(IOCall::Read), 0u);

    // A lasting failure fails the read and only that chunk.
    f.io.addFault({IOCall::Read, 40 * 8192 + 100, 40 * 8192 + 101, EIO, -1});
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(cache_read(f.c, 36 * 8192, got.data(), got.size()), -1);
    EXPECT_EQ(errno, EIO);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[2] read_chunk_at ("), std::string::npos);
    std::vector<uint8_t> one(8192);
    EXPECT_EQ(cache_read(f.c, 41 * 8192, one.data(), one.size()), 0);
    EXPECT_EQ(one, expected(41 * 8192, 8192));
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache_read(f.c, 40 * 8192, one.data(), 10), -1);
    testing::internal::GetCapturedStderr();
}

TEST(Cache, ShortReadInsideTheDeviceIsAnError) {
    // Chunk 16 holds a bad sector at byte 4096 of it: the kernel answers a
    // read from the chunk's start with the 4096 bytes before it, and a read
    // from the bad sector with EIO. Another device just stops answering
    // (0 bytes) half-way through chunk 16.
    const uint64_t X = 16 * 8192;
    const IOFault mediaError{IOCall::Read, X + 4096, X + 4608, EIO, -1, -1, false, true};
    const IOFault stops{IOCall::Read, X + 4096, X + 8192, 0, -1, 0, false, true};
    struct Case {
        const char* what;
        IOFault fault;
        uint64_t readAt;
        uint32_t readLength;
    } cases[] = {
        {"media error, read inside the chunk", mediaError, X + 6000, 512},
        {"media error, read before the bad sector", mediaError, X + 100, 16},
        {"media error, run of whole chunks", mediaError, X - 4 * 8192, 8 * 8192},
        {"device stops, read inside the chunk", stops, X + 6000, 512},
        {"device stops, run of whole chunks", stops, X - 4 * 8192, 8 * 8192},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Fixture f(1 << 20);
        f.io.addFault(k.fault);
        std::vector<uint8_t> buf(k.readLength);
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_EQ(cache_read(f.c, k.readAt, buf.data(), k.readLength), -1);
        EXPECT_EQ(errno, EIO);
        // A partial write into the chunk cannot be completed from the disk:
        // the flush fails and the good bytes around it stay on the disk.
        const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        ASSERT_EQ(cache_write(f.c, X + 100, ten, 10), 0);
        errno = 0;
        EXPECT_EQ(cache_flush(f.c), -1);
        EXPECT_EQ(errno, EIO);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.img.read(X, 8192), expected(X, 8192));
        // Chunks without the fault still read.
        std::vector<uint8_t> other(8192);
        ASSERT_EQ(cache_read(f.c, X + 8192, other.data(), other.size()), 0);
        EXPECT_EQ(other, expected(X + 8192, 8192));
        f.io.clearFaults();
        cache_invalidate(f.c);
    }
}

TEST(Cache, ShortReadsThatDeliverEveryByteAreNotErrors) {
    // A device that answers at most 1000 bytes per read still fills the
    // chunks; only the part past the device's end reads as zeros.
    const uint64_t size = 5 * 8192 + 700;
    Fixture f(size);
    f.io.addFault({IOCall::Read, 0, UINT64_MAX, 0, -1, 1000});
    std::vector<uint8_t> got(size);
    ASSERT_EQ(cache_read(f.c, 0, got.data(), got.size()), 0);
    EXPECT_EQ(got, expected(0, size));
    const uint8_t one = 0x5A;
    ASSERT_EQ(cache_write(f.c, size - 1, &one, 1), 0);
    ASSERT_EQ(cache_flush(f.c), 0);
    auto want = expected(0, size);
    want[size - 1] = one;
    EXPECT_EQ(f.img.all(), want);
}
