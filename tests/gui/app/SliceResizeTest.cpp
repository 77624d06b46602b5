// The size a pie slice's partition takes with the handle at a thumb
// position: the ends of the slice's range give its minimum and maximum
// exactly, the start gives its size, and a computed size is rounded up to
// the map's real block size without passing the maximum.
#include <gtest/gtest.h>

#include "gui/app/QVPartitionList.h"

namespace {

QVPartitionEntry entry(uint64_t size, uint64_t minSize, uint64_t maxSize, float share, float minShare, float maxShare) {
    QVPartitionEntry e;
    e.size = size;
    e.minSize = minSize;
    e.maxSize = maxSize;
    e.pieSize = share;
    e.pieMinSize = minShare;
    e.pieMaxSize = maxShare;
    return e;
}

}  // namespace

TEST(SliceResize, ThumbPositionsGiveSizes) {
    constexpr uint64_t MiB = 1 << 20;
    // 100 MiB, between 10 and 300 MiB, a share of 0.25 between 0.025 and 0.75.
    const QVPartitionEntry e = entry(100 * MiB, 10 * MiB, 300 * MiB, 0.25f, 0.025f, 0.75f);
    const struct {
        const char* what;
        float thumb;
        uint64_t realBlockSize;
        uint64_t expected;
    } table[] = {
        {"released where it started", 0.25f, 512, 100 * MiB},
        {"within a millionth of the start", 0.25f + 4e-7f, 4096, 100 * MiB},
        {"at the smallest share", 0.025f, 512, 10 * MiB},
        {"below the smallest share", 0.0f, 512, 10 * MiB},
        {"at the largest share", 0.75f, 512, 300 * MiB},
        {"past the largest share", 0.9f, 512, 300 * MiB},
        {"half way down", 0.125f, 512, 50 * MiB},
        {"half way up", 0.5f, 512, 200 * MiB},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(QVPartitionList::sizeForThumbPosition(e, row.thumb, row.realBlockSize), row.expected);
    }
}

TEST(SliceResize, APartitionAtItsMaximumCannotGrow) {
    const QVPartitionEntry e = entry(1 << 20, 4096, 1 << 20, 0.4f, 0.1f, 0.4f);
    for (float t : {0.4001f, 0.5f, 0.9f, 1.0f}) EXPECT_EQ(QVPartitionList::sizeForThumbPosition(e, t, 512), 1u << 20) << t;
    // It can still shrink.
    EXPECT_LT(QVPartitionList::sizeForThumbPosition(e, 0.3f, 512), 1u << 20);
}

TEST(SliceResize, ComputedSizesRoundUpToTheRealBlockSizeButNeverPastTheMaximum) {
    // Growing from 4096 bytes by a byte gives 4097, which becomes 8192.
    const QVPartitionEntry roomy = entry(4096, 512, 4096 + 15000, 0.1f, 0.01f, 0.2f);
    const float tiny = 0.1f + 1e-5f;
    EXPECT_EQ(QVPartitionList::sizeForThumbPosition(roomy, tiny, 4096), 8192u);
    // Where 8192 would pass a maximum of 5096, the size stays at the last
    // whole real block within it.
    const QVPartitionEntry tight = entry(4096, 512, 4096 + 1000, 0.1f, 0.01f, 0.2f);
    const float oneByte = 0.1f + (0.2f - 0.1f) / 1000.0f * 1.5f;
    EXPECT_EQ(QVPartitionList::sizeForThumbPosition(tight, oneByte, 4096), 4096u);
    // Every size from a sweep is a multiple of 4096 within the limits, or a limit.
    const QVPartitionEntry e = entry(40000 * 512, 1000 * 512, 90001 * 512, 0.3f, 0.05f, 0.6f);
    for (int i = 0; i <= 200; i++) {
        const float t = 0.6f * float(i) / 200.0f;
        const uint64_t s = QVPartitionList::sizeForThumbPosition(e, t, 4096);
        SCOPED_TRACE(t);
        EXPECT_GE(s, e.minSize);
        EXPECT_LE(s, e.maxSize);
        EXPECT_TRUE(s % 4096 == 0 || s == e.minSize || s == e.maxSize || s == e.size) << s;
    }
}
