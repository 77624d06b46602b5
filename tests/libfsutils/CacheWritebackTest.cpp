// Block cache write-back: ordering, write failures and their reporting,
// invalidation edges, close, and the cache-level move.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libfsutils/FaultBackend.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "testkit/Wait.h"

namespace {

// Runs a block cache over a temporary image whose I/O can be held mid-write or made to fail, then
// checks the return values, the recorded I/O calls and the bytes on disk. A common pattern is to
// park the flush thread in one write through a WriteGate, dirty other chunks while it is stuck,
// make the call under test and open the gate. Expected contents are compared with the image
// itself, which is read past the cache. CL is the chunk size the fixture asks for, 16 blocks of
// 512 bytes, so n * CL is where chunk n starts.
constexpr uint32_t CL = 8192;

// Owns the image, the fault-injecting backend, the descriptor and one use of the cache. The cache
// is closed before the descriptor is released, and the image and backend outlive both because
// members are destroyed after the destructor body.
struct Fixture {
    explicit Fixture(uint64_t size, bool sparse = false, uint32_t chunks = 64)
        : img(size, 1, sparse) {
        fd = hv_fd_create_with_backend(img.fd(), &io);
        c = simple_cache_create(fd, chunks, 16);
    }
    // Faults are cleared first so that leftover dirty data can still be written during the close.
    // Stderr is captured here to keep a remembered failure quiet; googletest allows one capture at
    // a time, so a test must end its own before the fixture goes away.
    ~Fixture() {
        if (c) {
            io.clearFaults();
            testing::internal::CaptureStderr();
            cache_close(c);
            testing::internal::GetCapturedStderr();
        }
        hv_fd_release(fd);
    }
    // Hands the cache over to a caller that wants to check the result of cache_close itself. With
    // c null the destructor skips its own close, so the cache is not closed twice; the descriptor
    // is still released there.
    cache* take() {
        cache* k = c;
        c = nullptr;
        return k;
    }
    TempImage img;
    FaultBackend io;
    hv_fd* fd = nullptr;
    cache* c = nullptr;
};

template <typename Pred>
bool eventually(Pred p) {
    return testkit::wait_until(p);
}

// Opens the gate once the calling thread sleeps in the call it is about to
// make (`calling` set just before it): the call meets the chunk in flight.
struct OpenWhenWaiting {
    // Must be constructed on the thread that will make the blocking call, because that thread's id
    // is the one being watched.
    OpenWhenWaiting(WriteGate& gate) : caller_(testkit::thread_id()) {
        thread_ = std::thread([this, &gate] {
            testkit::wait_until_waiting(caller_, [this] { return calling.load(); });
            gate.release();
        });
    }
    // Joining here keeps the helper from using the gate after its lifetime, provided the gate is
    // declared before this object.
    ~OpenWhenWaiting() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Atomic because the caller sets it while the helper thread polls it. It must be set after all
    // other preparation, or a sleep in that preparation could be taken for the call under test.
    std::atomic<bool> calling{false};

private:
    pid_t caller_;
    std::thread thread_;
};

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

}  // namespace

TEST(CacheWriteback, DirtyChunksReachTheDiskInAscendingOrder) {
    Fixture f(1 << 20);
    WriteGate gate;
    gate.install(f.io);
    auto a = filled(CL, 0xA1);
    ASSERT_EQ(cache_write(f.c, 100 * CL, a.data(), CL), 0);  // held in the gate
    gate.waitEntered();
    // Written in descending order, so a flush thread that followed arrival order would produce 7,
    // 5, 3 and fail the comparison below.
    for (uint64_t n : {7, 5, 3}) ASSERT_EQ(cache_write(f.c, n * CL, a.data(), CL), 0);
    gate.release();
    ASSERT_TRUE(eventually([&] { return f.io.count(IOCall::Write) >= 4; }));
    // Chunk 100 comes first only because its write was already in flight; the three chunks that
    // were waiting together follow by offset.
    EXPECT_EQ(f.io.offsets(IOCall::Write),
              (std::vector<uint64_t>{100 * CL, 3 * CL, 5 * CL, 7 * CL}));
    // The gate is declared after the fixture and dies first, while the fixture's close may still
    // write. The hook is detached so that no later write reaches a dead gate.
    f.io.onWrite = nullptr;
}

TEST(CacheWriteback, RefusedWriteIsTriedFiveTimesAndReportedByEveryLaterFlush) {
    Fixture f(1 << 20);
    // The fault covers the byte range of chunk 4, and the count of -1 keeps it active, so none of
    // the retries can succeed.
    f.io.addFault({IOCall::Write, 4 * CL, 5 * CL, EIO, -1});
    auto a = filled(CL, 0x33);
    // Capture starts before the write because the flush thread may fail and print its attempt
    // lines at any moment after it.
    testing::internal::CaptureStderr();
    ASSERT_EQ(cache_write(f.c, 4 * CL, a.data(), CL), 0);
    // The flush thread meets the failure first.
    ASSERT_TRUE(eventually([&] { return f.io.count(IOCall::Write) >= 5; }));
    errno = 0;
    // The write failed on the flush thread, yet the error has to surface here, on the thread that
    // calls flush, with its errno.
    EXPECT_EQ(cache_flush(f.c), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(cache_flush_range(f.c, 4 * CL, 100), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(cache_sync(f.c), -1);
    // Nothing else is written for the failed chunk: it is no longer dirty.
    EXPECT_EQ(f.io.count(IOCall::Write), 5u);
    // Other data still reach the disk, and the failure is still reported.
    auto b = filled(100, 0x44);
    ASSERT_EQ(cache_write(f.c, 20 * CL, b.data(), 100), 0);
    // One flush does both things: it writes chunk 20, as the image shows, and still returns -1 for
    // the lost chunk 4.
    EXPECT_EQ(cache_flush(f.c), -1);
    EXPECT_EQ(f.img.read(20 * CL, 100), b);
    // Taken from the fixture so that the result of the close can be checked: the remembered
    // failure must reach the last caller too.
    cache* k = f.take();
    errno = 0;
    EXPECT_EQ(cache_close(k), -1);
    EXPECT_EQ(errno, EIO);
    testing::internal::GetCapturedStderr();
}

TEST(CacheWriteback, AttemptLinesAreNumberedZeroToFour) {
    Fixture f(1 << 20);
    WriteGate gate;
    gate.install(f.io);
    auto a = filled(CL, 1);
    ASSERT_EQ(cache_write(f.c, 50 * CL, a.data(), CL), 0);
    gate.waitEntered();  // the flush thread is busy with chunk 50
    // Added while the flush thread is stuck on chunk 50, so chunk 2 cannot have been tried, nor an
    // attempt line printed, before the capture begins.
    f.io.addFault({IOCall::Write, 2 * CL, 3 * CL, ENOSPC, -1});
    ASSERT_EQ(cache_write(f.c, 2 * CL, a.data(), 10), 0);
    testing::internal::CaptureStderr();
    OpenWhenWaiting opener(gate);
    errno = 0;
    opener.calling = true;
    EXPECT_EQ(cache_flush_range(f.c, 2 * CL, 10), -1);
    EXPECT_EQ(errno, ENOSPC);
    opener.join();
    std::string err = testing::internal::GetCapturedStderr();
    // Five tries give the numbers 0 to 4. The trailing " (" pins the whole number, so "attempt 1"
    // cannot be satisfied by a longer number such as 10.
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(err.find("flush_chunk, attempt " + std::to_string(i) + " ("), std::string::npos) << err;
    EXPECT_EQ(err.find("flush_chunk, attempt 5"), std::string::npos);
    f.io.onWrite = nullptr;
}

TEST(CacheWriteback, FailedSyncIsReported) {
    Fixture f(1 << 20);
    auto a = filled(100, 7);
    ASSERT_EQ(cache_write(f.c, 0, a.data(), 100), 0);
    // The range spans all offsets and the count is 1, so a single sync fails and later ones would
    // succeed.
    f.io.addFault({IOCall::Sync, 0, UINT64_MAX, EIO, 1});
    EXPECT_EQ(cache_flush(f.c), -1);
    EXPECT_EQ(errno, EIO);
    // The injected fault is used up by now, so this -1 can only come from the failure the cache
    // has kept.
    EXPECT_EQ(cache_sync(f.c), -1);  // remembered
}

TEST(CacheWriteback, LastChunkOfAnOddSizedImageStopsAtTheEnd) {
    // The size is 82920, so chunk 10 starts at 81920 and holds just 1000 bytes. A full chunk write
    // would end at 90112, and even rounding up to a 512-byte sector would end at 82944, 24 bytes
    // too far.
    const uint64_t size = 10 * CL + 1000;  // neither 4096- nor chunk-aligned
    Fixture f(size);
    auto a = filled(700, 0x77);
    ASSERT_EQ(cache_write(f.c, size - 700, a.data(), 700), 0);
    ASSERT_EQ(cache_flush(f.c), 0);
    // A write past the end would have grown the image file.
    EXPECT_EQ(f.img.size(), size);
    EXPECT_EQ(f.img.read(size - 700, 700), a);
    for (const auto& call : f.io.calls())
        if (call.kind == IOCall::Write) {
            EXPECT_LE(call.offset + call.length, size);
        }
}

TEST(CacheWriteback, InvalidatingInsideADirtyChunkWritesBothEdges) {
    Fixture f(1 << 20);
    WriteGate gate;
    gate.install(f.io);
    auto hold = filled(CL, 0);
    ASSERT_EQ(cache_write(f.c, 90 * CL, hold.data(), CL), 0);
    gate.waitEntered();  // keep the flush thread away from chunk 6
    auto a = filled(CL, 0xD6);
    ASSERT_EQ(cache_write(f.c, 6 * CL, a.data(), CL), 0);
    f.io.clearCalls();
    // Runs while the gate is still shut, so the edge writes cannot come from the flush thread and
    // must not depend on it.
    EXPECT_EQ(cache_invalidate_range(f.c, 6 * CL + 1000, 1000), 0);
    gate.release();
    // Bytes 0..999 and 2000..end, extended to whole sectors.
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    for (const auto& call : f.io.calls())
        if (call.kind == IOCall::Write && call.offset >= 6 * CL && call.offset < 7 * CL)
            writes.push_back({call.offset - 6 * CL, call.length});
    // The dropped range is 1000 to 1999. The front edge 0..999 rounds up to 1024, and the back
    // edge from 2000 rounds down to 1536, so only the sector 1024..1535 is left unwritten.
    EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1024}, {1536, CL - 1536}}));
    f.io.onWrite = nullptr;
    ASSERT_EQ(cache_flush(f.c), 0);
    // The chunk is gone from the cache: the next read comes from the disk.
    f.io.clearCalls();
    std::vector<uint8_t> got(CL);
    ASSERT_EQ(cache_read(f.c, 6 * CL, got.data(), CL), 0);
    // A chunk still in the cache would have given a count of 0.
    EXPECT_EQ(f.io.count(IOCall::Read), 1u);
    auto want = a;
    auto disk = TempImage::pattern;
    // Only the sector between the two edges keeps the image's original pattern. Dropped bytes such
    // as 1000..1023 share a sector with kept ones and so carry the written value.
    for (uint32_t i = 1024; i < 1536; ++i) want[i] = disk(6 * CL + i, 1);
    EXPECT_EQ(got, want);
}

TEST(CacheWriteback, InvalidateDiscardsDirtyData) {
    Fixture f(1 << 20);
    WriteGate gate;
    gate.install(f.io);
    auto hold = filled(CL, 0);
    ASSERT_EQ(cache_write(f.c, 90 * CL, hold.data(), CL), 0);
    gate.waitEntered();
    auto a = filled(CL, 0xEE);
    ASSERT_EQ(cache_write(f.c, 8 * CL, a.data(), CL), 0);
    ASSERT_EQ(cache_write(f.c, 9 * CL, a.data(), 10), 0);
    // The invalidation below blocks on the held write of chunk 90, and this thread cannot open the
    // gate while it is blocked, so a helper has to do it.
    OpenWhenWaiting opener(gate);
    opener.calling = true;
    cache_invalidate(f.c);  // waits for the chunk being written
    opener.join();
    ASSERT_EQ(cache_flush(f.c), 0);
    std::vector<uint8_t> want(2 * CL);
    // Chunks 8 and 9 must still show the pattern the image was created with (seed 1), for both the
    // fully and the partly written chunk.
    TempImage::fill(want.data(), 8 * CL, want.size(), 1);
    EXPECT_EQ(f.img.read(8 * CL, 2 * CL), want);
    f.io.onWrite = nullptr;
}

TEST(CacheWriteback, ClosingOneOfTwoUsersKeepsTheFlushThread) {
    Fixture f(1 << 20);
    cache* second = simple_cache_create(f.fd, 64, 16);
    // A second create on the same descriptor returns the existing cache and adds a user, so each
    // create needs its own close.
    ASSERT_EQ(second, f.c);
    ASSERT_EQ(cache_close(second), 0);
    auto a = filled(100, 0x99);
    ASSERT_EQ(cache_write(f.c, 3 * CL + 5, a.data(), 100), 0);
    // Written in the background, without a flush.
    ASSERT_TRUE(eventually([&] { return f.img.read(3 * CL + 5, 100) == a; }));
    EXPECT_EQ(cache_close(f.take()), 0);
}

TEST(CacheWriteback, FailedFinalFlushStillStopsAndFreesTheCache) {
    // Counted before the fixture exists, so the baseline does not include the flush thread.
    const size_t threads = testkit::thread_count();
    auto f = std::make_unique<Fixture>(1 << 20);
    f->io.addFault({IOCall::Write, 0, UINT64_MAX, EIO, -1});
    auto a = filled(CL, 0x12);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(cache_write(f->c, i * CL, a.data(), CL), 0);
    testing::internal::CaptureStderr();
    errno = 0;
    // The return value is -1, but the cache is gone all the same; the caller must not use or close
    // it again.
    EXPECT_EQ(cache_close(f->take()), -1);
    EXPECT_EQ(errno, EIO);
    testing::internal::GetCapturedStderr();
    // The descriptor can be handed on: the flush thread is gone, so nothing
    // touches it any more.
    EXPECT_EQ(testkit::thread_count(), threads) << "the flush thread outlived the close";
    // A new cache on the same descriptor is a fresh one.
    f->io.clearFaults();
    // Uses a different geometry from the first cache. The clean flush that follows shows that the
    // old failure does not stick to the descriptor.
    f->c = simple_cache_create(f->fd, 8, 4);
    ASSERT_NE(f->c, nullptr);
    EXPECT_EQ(cache_flush(f->c), 0);
}

TEST(CacheWriteback, VictimWriteFailureIsReported) {
    Fixture f(1 << 20, false, 2);
    // Every write of chunk 1 fails; reads push it out of the two-chunk pool.
    f.io.addFault({IOCall::Write, CL, 2 * CL, EIO, -1});
    auto a = filled(50, 0x5);
    testing::internal::CaptureStderr();
    ASSERT_EQ(cache_write(f.c, CL, a.data(), 50), 0);
    uint8_t b[16];
    // Four further chunks pass through a pool of two, so chunk 1 cannot stay. The read results are
    // ignored because the verdict wanted here is that of the flush.
    for (int i = 2; i < 6; ++i) (void)cache_read(f.c, static_cast<uint64_t>(i) * CL, b, 16);
    EXPECT_EQ(cache_flush(f.c), -1);
    EXPECT_EQ(errno, EIO);
    testing::internal::GetCapturedStderr();
}

TEST(CacheMove, FlushesSourceAndDropsDestinationBeyondFourGiB) {
    const uint64_t half = (9ull << 29);  // 4.5 GiB
    Fixture f(2 * half, /*sparse=*/true);
    // This is 4831019008; cut to 32 bits it would be 536051712, so an offset kept in 32 bits would
    // flush or drop the wrong chunk.
    const uint64_t at = half - 100 * CL;  // above 4 GiB, inside the source range
    // Dirty source data, not yet on the disk.
    WriteGate gate;
    gate.install(f.io);
    auto hold = filled(CL, 0);
    ASSERT_EQ(cache_write(f.c, 0, hold.data(), CL), 0);
    gate.waitEntered();
    auto a = filled(CL, 0xAB);
    ASSERT_EQ(cache_write(f.c, at, a.data(), CL), 0);
    // A stale cached copy of the destination block.
    std::vector<uint8_t> got(CL);
    ASSERT_EQ(cache_read(f.c, half + at, got.data(), CL), 0);
    // The image is sparse, so the untouched destination reads as zeros, and those zeros now sit in
    // the cache where a later read would find them unless the move drops them.
    EXPECT_EQ(got, filled(CL, 0));
    OpenWhenWaiting opener(gate);
    struct One {
        uint64_t start;
        bool given = false;
    } one{at / 512};
    // Hands out one extent of 16 blocks, starting at the dirty chunk, and leaves *e untouched on
    // later calls or when cmd is 2 or more. It captures nothing, so its state travels through u.
    auto extents = [](block_move_extent* e, int cmd, void* u) {
        auto* o = static_cast<One*>(u);
        if (cmd >= 2 || o->given) return;
        e->start = o->start;
        e->length = CL / 512;
        o->given = true;
    };
    opener.calling = true;
    // Source window 0, destination window at half, both 9437184 blocks long. Chunk 0, held in the
    // gate, lies inside the source, so the move has to wait for it and the opener lets it through.
    ASSERT_EQ(cache_move(f.c, 512, 0, half, half / 512, 0, extents, &one, nullptr, nullptr), 0);
    opener.join();
    // Checked through the cache and then on the image: the first catches a stale destination
    // chunk, the second a source that was not flushed before copying.
    ASSERT_EQ(cache_read(f.c, half + at, got.data(), CL), 0);
    EXPECT_EQ(got, a);
    EXPECT_EQ(f.img.read(half + at, CL), a);
    f.io.onWrite = nullptr;
}

TEST(CacheMove, FailedSourceFlushStopsTheMove) {
    Fixture f(1 << 20);
    f.io.addFault({IOCall::Write, 0, CL, EIO, -1});
    auto a = filled(CL, 0x3C);
    testing::internal::CaptureStderr();
    ASSERT_EQ(cache_write(f.c, 0, a.data(), CL), 0);
    auto before = f.img.read(64 * CL, 4 * CL);
    errno = 0;
    // The source is chunks 0 to 3, and chunk 0 cannot be written back. Copying anyway would put
    // old disk contents at the destination, so the move must fail before touching it.
    EXPECT_EQ(cache_move(f.c, 512, 0, 64 * CL, 4 * CL / 512, 0, nullptr, nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(errno, EIO);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.img.read(64 * CL, 4 * CL), before);
}

TEST(CacheMove, RefusesRangesOutsideTheWindow) {
    Fixture f(1 << 20);
    errno = 0;
    // Two blocks of 512 starting 512 bytes before the end would run one block past it.
    EXPECT_EQ(cache_move(f.c, 512, 0, (1 << 20) - 512, 2, 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(f.img.size(), 1u << 20);
}

TEST(CacheWriteback, InvalidationAndMoveAtAnUnalignedDeviceEnd) {
    // The device ends 2560 bytes into chunk 10. Dirty bytes of that chunk
    // outside the dropped range must reach the disk, and the flush says 0.
    const uint64_t size = 10 * CL + 2560;
    const uint64_t end = size;
    // Chunk 10 holds just five sectors here. In the second case, counted from the chunk's start,
    // bytes 1024..2559 are dirty and 1536..2047 are dropped, so 1024..1535 and 2048..2559 must
    // both be written. In the third, the dirty bytes straddle chunks 9 and 10 and only the sector
    // in chunk 9 survives.
    struct Case {
        const char* what;
        uint64_t dirtyAt;
        uint32_t dirtyLength;
        uint64_t dropAt;         // invalidate_range, or the move's destination
        uint32_t dropLength;
        bool move;               // cache_move of dropLength bytes from chunk 2
    } cases[] = {
        {"invalidate the last sector", end - 1024, 512, end - 512, 512, false},
        {"invalidate inside the last chunk", end - 1536, 1536, end - 1024, 512, false},
        {"invalidate up to the end from the chunk's start", 10 * CL - 512, 1024, 10 * CL, 2560, false},
        {"move into the last sector", end - 1024, 512, end - 512, 512, true},
        {"move into the middle of the last chunk", end - 2048, 2048, end - 1536, 1024, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Fixture f(size);
        WriteGate gate;
        gate.install(f.io);
        auto hold = filled(CL, 0);
        ASSERT_EQ(cache_write(f.c, 0, hold.data(), CL), 0);
        gate.waitEntered();  // the flush thread waits on chunk 0
        auto dirty = filled(k.dirtyLength, 0xAA);
        ASSERT_EQ(cache_write(f.c, k.dirtyAt, dirty.data(), dirty.size()), 0);
        // Read before the move as the expected payload; chunk 2 is never written in this test, so
        // the disk copy is current.
        std::vector<uint8_t> source = f.img.read(2 * CL, k.dropLength);
        if (k.move) {
            // With no extents callback the whole range is copied. The gate is still shut, so the
            // move must not wait for chunk 0, which lies outside both its ranges.
            EXPECT_EQ(cache_move(f.c, 512, 2 * CL, k.dropAt, k.dropLength / 512, 0, nullptr, nullptr,
                                 nullptr, nullptr),
                      0);
        } else {
            EXPECT_EQ(cache_invalidate_range(f.c, k.dropAt, k.dropLength), 0);
        }
        gate.release();
        EXPECT_EQ(cache_flush(f.c), 0);
        f.io.onWrite = nullptr;

        // What the disk must hold: the pattern, the dirty bytes outside the
        // dropped range, and the moved blocks.
        std::vector<uint8_t> want(size);
        TempImage::fill(want.data(), 0, size, 1);
        std::fill(want.begin(), want.begin() + CL, 0);
        // After an invalidation the dropped bytes fall back to the old pattern. For a move all
        // dirty bytes are marked, and the next step overwrites the destination part with the
        // source blocks.
        for (uint64_t i = k.dirtyAt; i < k.dirtyAt + k.dirtyLength; ++i)
            if (k.move || i < k.dropAt || i >= k.dropAt + k.dropLength) want[i] = 0xAA;
        if (k.move) std::copy(source.begin(), source.end(), want.begin() + k.dropAt);
        EXPECT_EQ(f.img.all(), want);
        EXPECT_EQ(f.img.size(), size);
    }
}

TEST(CacheWriteback, FailedWriteBackDuringInvalidationIsReportedLater) {
    const uint64_t size = 10 * CL + 2560;
    Fixture f(size);
    WriteGate gate;
    gate.install(f.io);
    auto hold = filled(CL, 0);
    ASSERT_EQ(cache_write(f.c, 0, hold.data(), CL), 0);
    gate.waitEntered();
    auto dirty = filled(512, 0xBB);
    ASSERT_EQ(cache_write(f.c, 10 * CL, dirty.data(), dirty.size()), 0);
    f.io.addFault({IOCall::Write, 10 * CL, size, EIO, -1});
    testing::internal::CaptureStderr();
    errno = 0;
    // The dirty first sector of chunk 10 lies outside the dropped last sector, so this call has to
    // write it back itself, and that write fails.
    EXPECT_EQ(cache_invalidate_range(f.c, size - 512, 512), -1);
    EXPECT_EQ(errno, EIO);
    gate.release();
    // With the fault gone, the failures below can only be remembered ones, not fresh write errors.
    f.io.clearFaults();
    // The dropped bytes never reached the disk: every later flush says so.
    errno = 0;
    EXPECT_EQ(cache_flush(f.c), -1);
    EXPECT_EQ(errno, EIO);
    // The first sector has nothing to do with chunk 10, so the kept failure is reported whatever
    // range is asked for.
    EXPECT_EQ(cache_flush_range(f.c, 0, 512), -1);
    EXPECT_EQ(cache_sync(f.c), -1);
    testing::internal::GetCapturedStderr();
    f.io.onWrite = nullptr;
}

// A background write that failed before anyone flushed: an invalidation
// (which drops the cache's data on purpose) must not make the next flush
// report the lost write as written. Once a flush has reported it, an
// invalidation starts afresh.
TEST(CacheWriteback, UnreportedWriteFailureOutlivesInvalidation) {
    // The failure can land on either side of the invalidation: already recorded before it, or
    // still to come from a write that the invalidation waits for.
    for (bool inFlight : {false, true}) {
        SCOPED_TRACE(inFlight ? "write-back still running at the invalidation" : "write-back failed before it");
        Fixture f(1 << 20);
        WriteGate gate;
        if (inFlight) gate.install(f.io);
        f.io.addFault({IOCall::Write, 4 * CL, 5 * CL, EIO, -1});
        auto a = filled(CL, 0x6A);
        testing::internal::CaptureStderr();
        ASSERT_EQ(cache_write(f.c, 4 * CL, a.data(), CL), 0);
        std::unique_ptr<OpenWhenWaiting> opener;
        if (inFlight) {
            gate.waitEntered();
            opener = std::make_unique<OpenWhenWaiting>(gate);
            opener->calling = true;
        } else {
            // Five recorded writes mean the flush thread has reached its last try.
            ASSERT_TRUE(eventually([&] { return f.io.count(IOCall::Write) >= 5; }));
        }
        cache_invalidate(f.c);
        if (opener) opener->join();
        f.io.clearFaults();
        errno = 0;
        EXPECT_EQ(cache_flush(f.c), -1);
        EXPECT_EQ(errno, EIO);
        // Confirms that the data really were lost, so a flush returning 0 would have been a false
        // report.
        EXPECT_NE(f.img.read(4 * CL, CL), a);
        // Told once: the caller's invalidation forgets it.
        cache_invalidate(f.c);
        EXPECT_EQ(cache_flush(f.c), 0);
        testing::internal::GetCapturedStderr();
        f.io.onWrite = nullptr;
    }
}

TEST(CacheWriteback, RangeFlushEndsInFdatasyncWheneverItsRangeWasWritten) {
    const uint64_t X = 5 * CL;
    const auto a = filled(CL, 0x5E);
    // ASSERT macros return from the enclosing function and so need one that returns void, which
    // these helpers do.
    auto writeX = [&](Fixture& f) { ASSERT_EQ(cache_write(f.c, X, a.data(), CL), 0); };
    auto waitWritten = [&](Fixture& f) {
        ASSERT_TRUE(eventually([&] { return f.img.read(X, CL) == a; }));
    };
    // The rule under test is one sync if the range was written since the last sync, whoever wrote
    // it and even if the chunk has left the cache, and none otherwise.
    struct Case {
        const char* what;
        std::function<void(Fixture&, WriteGate&)> before;
        bool releaseDuringFlush;  // the gate holds a write of X by the flush thread
        size_t syncs;
    } cases[] = {
        {"dirty in the cache",
         [&](Fixture& f, WriteGate& g) {
             g.install(f.io);
             ASSERT_EQ(cache_write(f.c, 60 * CL, a.data(), CL), 0);
             g.waitEntered();  // the flush thread waits on chunk 60
             writeX(f);
         },
         false, 1},
        {"being written by the flush thread",
         [&](Fixture& f, WriteGate& g) {
             g.install(f.io);
             writeX(f);
             g.waitEntered();
         },
         true, 1},
        {"written back by the flush thread",
         [&](Fixture& f, WriteGate&) {
             writeX(f);
             waitWritten(f);
         },
         false, 1},
        {"written back, then pushed out of the cache",
         [&](Fixture& f, WriteGate&) {
             writeX(f);
             waitWritten(f);
             uint8_t b[16];
             for (int i = 20; i < 30; ++i) ASSERT_EQ(cache_read(f.c, static_cast<uint64_t>(i) * CL, b, 16), 0);
         },
         false, 1},
        {"nothing written", [](Fixture&, WriteGate&) {}, false, 0},
        {"written, then synced",
         [&](Fixture& f, WriteGate&) {
             writeX(f);
             waitWritten(f);
             ASSERT_EQ(cache_sync(f.c), 0);
         },
         false, 0},
        {"only another chunk written",
         [&](Fixture& f, WriteGate&) {
             ASSERT_EQ(cache_write(f.c, 40 * CL, a.data(), CL), 0);
             ASSERT_TRUE(eventually([&] { return f.img.read(40 * CL, CL) == a; }));
         },
         false, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A pool of four chunks is small enough for the ten reads in the "pushed out" case to
        // evict the chunk at X.
        Fixture f(1 << 20, false, 4);
        WriteGate gate;
        k.before(f, gate);
        // Drops the calls made while setting up, such as the sync in "written, then synced", so
        // that only those of the range flush are counted.
        f.io.clearCalls();
        // Neither 0 nor -1, so a result that was never assigned would show up.
        int r = -2;
        std::atomic<pid_t> flusher{0};
        // The flush gets its own thread because in one case it blocks on the gate, which this
        // thread must then open.
        std::thread t([&] {
            flusher = testkit::thread_id();
            r = cache_flush_range(f.c, X, CL);
        });
        if (k.releaseDuringFlush) {
            // Once the range flush waits for the write in flight.
            ASSERT_TRUE(testkit::wait_until([&] { return flusher != 0; }));
            // No extra condition is needed: the thread publishes its id right before the flush, so
            // its next sleep is taken as the wait.
            testkit::wait_until_waiting(flusher, [] { return true; });
            gate.release();
        }
        t.join();
        // In the first case the gate still holds chunk 60 here: the range flush had to finish
        // without waiting for it, but the full flush below needs that write to complete.
        gate.release();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(f.io.count(IOCall::Sync), k.syncs);
        if (k.syncs) {
            EXPECT_EQ(f.img.read(X, CL), a);
        }
        ASSERT_EQ(cache_flush(f.c), 0);
        f.io.onWrite = nullptr;
    }
}
