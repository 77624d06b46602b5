// The arithmetic of the partition views as tables: the colour hues, the
// colours partitions keep, pie weights and shares, the rows of a drag, the
// drag's data from outside, the automatic size units at their thresholds,
// the pie label's runs, and the disk list's rules.
#include <gtest/gtest.h>

#include <QByteArray>

#include <cmath>

#include "base/QVSizeFormatter.h"
#include "gui/app/QVDiskRules.h"
#include "gui/app/QVPartitionList.h"
#include "gui/app/QVPartitionMapTableModel.h"
#include "gui/app/QVSizeUnits.h"

namespace {

QVPartitionFacts part(int32_t id, uint64_t size, uint64_t min = 0, uint64_t max = 0) {
    QVPartitionFacts f;
    f.partitionID = id;
    f.size = size;
    f.minSize = min ? min : size;
    f.maxSize = max ? max : size;
    return f;
}

std::vector<std::pair<int32_t, unsigned>> colours(const QVPieLayout& l) {
    std::vector<std::pair<int32_t, unsigned>> out;
    for (const auto& s : l.slices) out.emplace_back(s.partitionID, s.colorIndex);
    return out;
}

}  // namespace

TEST(PartitionListTables, HuesRunThroughTheTurnInHalvingSteps) {
    const struct {
        unsigned n;
        double h;
    } cases[] = {{0, 0}, {1, 0.5}, {2, 0.25}, {3, 0.75}, {4, 0.125}, {5, 0.375}, {6, 0.625},
                 {7, 0.875}, {8, 0.0625}, {15, 0.9375}, {16, 0.03125}, {1023, 2047.0 / 1024 - 1}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(QVPartitionColours::hue(c.n), c.h) << c.n;
        const QColor colour = QVPartitionColours::colorForIndex(c.n);
        EXPECT_NEAR(colour.hsvHueF() < 0 ? 0 : colour.hsvHueF(), c.h, 1e-3) << c.n;
        EXPECT_FLOAT_EQ(colour.hsvSaturationF(), 1.0f);
        EXPECT_FLOAT_EQ(colour.valueF(), 1.0f);
        EXPECT_FLOAT_EQ(colour.alphaF(), 1.0f);
    }
}

TEST(PartitionListTables, PartitionsKeepTheirColoursAndNewOnesTakeTheSmallestFree) {
    QVPartitionColours table;
    const uint64_t U = 1000;
    // Two partitions, then a third created between them.
    EXPECT_EQ(colours(QVPartitionList::layOut({part(10, 300), part(20, 300)}, U, 0, false, table)),
              (std::vector<std::pair<int32_t, unsigned>>{{10, 0}, {20, 1}}));
    EXPECT_EQ(colours(QVPartitionList::layOut({part(10, 300), part(30, 100), part(20, 300)}, U, 0, false, table)),
              (std::vector<std::pair<int32_t, unsigned>>{{10, 0}, {20, 1}, {30, 2}}));
    // The first goes: the others keep theirs, a newcomer takes the gap.
    EXPECT_EQ(colours(QVPartitionList::layOut({part(40, 100), part(30, 100), part(20, 300)}, U, 0, false, table)),
              (std::vector<std::pair<int32_t, unsigned>>{{20, 1}, {30, 2}, {40, 0}}));
    // An index already given out in this build goes to the first that had it.
    table.record(50, 1);
    EXPECT_EQ(colours(QVPartitionList::layOut({part(20, 300), part(50, 300)}, U, 0, false, table)),
              (std::vector<std::pair<int32_t, unsigned>>{{20, 1}, {50, 0}}));
    EXPECT_EQ(table.indexFor(50), 0u);
}

TEST(PartitionListTables, WeightsKeepSmallPartitionsVisibleAndSharesBoundTheResize) {
    const struct {
        uint64_t bytes, usable;
        double weight;
    } weights[] = {{0, 1000, 0.025}, {10, 1000, 0.026}, {50, 1000, 0.05}, {49, 1000, 10 * 0.049 * 0.049 + 0.025},
                   {500, 1000, 0.5}, {1000, 1000, 1.0}, {5, 0, 0.025}};
    for (const auto& w : weights) EXPECT_DOUBLE_EQ(QVPartitionList::weight(w.bytes, w.usable), w.weight) << w.bytes;

    QVPartitionColours table;
    // A: 500 bytes, shrinks to 100, grows to 800; B: 1 % of the disk; 490 free.
    const auto l = QVPartitionList::layOut({part(2, 10), part(1, 500, 100, 800)}, 1000, 490, false, table);
    const double total = 0.5 + 0.026 + 0.49;
    EXPECT_DOUBLE_EQ(l.totalPieSize, total);
    EXPECT_DOUBLE_EQ(l.freeSpaceSize, 0.49);
    ASSERT_EQ(l.slices.size(), 2u);
    const QVPieSlice& a = l.slices[0];
    EXPECT_EQ(a.partitionID, 1) << "sorted by partition ID";
    EXPECT_FLOAT_EQ(a.share, float(0.5 / total));
    EXPECT_FLOAT_EQ(a.minShare, float(100.0 / 500 * 0.5 / total));
    EXPECT_FLOAT_EQ(a.maxShare, float((0.5 + 300.0 / 490 * 0.49) / total));
    EXPECT_FLOAT_EQ(l.slices[1].share, float(0.026 / total));

    // Without free space no slice can grow past its own share.
    const auto full = QVPartitionList::layOut({part(1, 600, 100, 900), part(2, 400)}, 1000, 0, false, table);
    EXPECT_DOUBLE_EQ(full.freeSpaceSize, 0);
    for (const auto& s : full.slices) EXPECT_FLOAT_EQ(s.maxShare, s.share);
    EXPECT_FLOAT_EQ(full.slices[0].share + full.slices[1].share, 1.0f);

    // Free and temporary entries are never slices; system ones only when shown.
    QVPartitionFacts free = part(7, 100), temp = part(8, 100), sys = part(9, 100);
    free.free = true;
    temp.temporary = true;
    sys.system = true;
    EXPECT_EQ(QVPartitionList::layOut({free, temp, sys, part(3, 100)}, 1000, 0, false, table).slices.size(), 1u);
    EXPECT_EQ(QVPartitionList::layOut({free, temp, sys, part(3, 100)}, 1000, 0, true, table).slices.size(), 2u);
}

TEST(PartitionListTables, ADraggedRowDropsAboveItsTargetAndNeverOnItself) {
    const struct {
        int first, proposed;
        bool allowed;
        int index;  // where the partition goes when allowed
    } cases[] = {
        {0, 0, false, 0}, {0, 1, false, 0}, {0, 2, true, 1}, {0, 3, true, 2},
        {2, 2, false, 0}, {2, 3, false, 0}, {2, 1, true, 1}, {2, 0, true, 0}, {3, 5, true, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVPartitionList::dropAllowed(c.first, c.proposed), c.allowed) << c.first << "->" << c.proposed;
        if (c.allowed) {
            EXPECT_EQ(QVPartitionList::dropIndex(c.first, c.proposed), c.index) << c.first << "->" << c.proposed;
        }
    }
    // The drag's data round-trips; anything else that claims its type is refused.
    EXPECT_EQ(QVPartitionMapTableModel::decodeRows(QVPartitionMapTableModel::encodeRows({3, 4, 9})),
              (QList<int>{3, 4, 9}));
    const QByteArray bad[] = {
        QByteArray(),
        QByteArray::fromHex("00000001"),                  // one row promised, none there
        QByteArray::fromHex("0000000200000001"),          // two promised, one there
        QByteArray::fromHex("ffffffff00000001"),          // a count past any data
        QByteArray::fromHex("00000001ffffffff"),          // a negative row
        QByteArray::fromHex("000000000000000100000002"),  // none promised, rows after
        QByteArray::fromHex("000000010000000100"),        // a stray byte
    };
    for (const QByteArray& b : bad) EXPECT_FALSE(QVPartitionMapTableModel::decodeRows(b)) << b.toHex().toStdString();
}

TEST(PartitionListTables, SizesChooseTheirUnitAtTheWindowsOwnThresholds) {
    using namespace QVSizeUnits;
    const uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB, TiB = GiB * KiB;
    const struct {
        uint64_t bytes;
        bool base10;
        int tag;
    } cases[] = {
        {0, false, Bytes},         {8000, false, Bytes},        {8191, false, Bytes},         {8192, false, KB},
        {MiB - 1, false, KB},      {MiB, false, MB},            {GiB - 1, false, MB},         {GiB, false, GB},
        {TiB - 1, false, GB},      {TiB, false, TB},            {1000000000000ull, false, GB},
        {7999, true, Bytes},       {8000, true, KB10},          {999999, true, KB10},         {1000000, true, MB10},
        {MiB, true, MB10},         {999999999, true, MB10},     {1000000000, true, GB10},     {GiB, true, GB10},
        {999999999999ull, true, GB10}, {1000000000000ull, true, TB10}, {TiB, true, TB10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseUnitForValue(c.bytes, c.base10), c.tag) << c.bytes << (c.base10 ? " base 10" : " base 2");
    // The size formatter switches at 8,000 bytes in both families: the
    // window's size fields keep 8,000 to 8,191 bytes in bytes.
    QVSizeFormatter f(1, -1);
    f.setUsesBase10Units(false);
    EXPECT_NE(f.chooseUnitForValue(8000), chooseUnitForValue(8000, false));
    // The blocks unit is never chosen.
    for (uint64_t v : {uint64_t(0), uint64_t(512), uint64_t(4096)}) EXPECT_NE(chooseUnitForValue(v, false), Blocks);
}

TEST(PartitionListTables, PieLabelsSetTheSizeLargeAndTheNameOrTypeBelow) {
    QFont system("DejaVu Sans"), fixed("DejaVu Sans Mono");
    QVSizeFormatter blocks(512, -1);
    blocks.setUsesBase10Units(true);
    blocks.setUsesIECUnits(false);
    // 16,000 blocks of 512 bytes in powers of 1000 with the default names.
    const AttributedText named = QVPartitionList::pieLabel(std::string("Data"), "Apple_HFS", 16000, blocks, system, fixed);
    const QString size = QString::fromStdString(blocks.stringForObjectValue(16000));
    ASSERT_TRUE(size.endsWith("MB10")) << size.toStdString();
    ASSERT_EQ(named.runs().size(), 4);
    EXPECT_EQ(named.runs()[0].text, size.section(' ', 0, 0));
    EXPECT_EQ(named.runs()[0].format.font().pointSizeF(), 36);
    EXPECT_TRUE(named.runs()[0].format.font().bold());
    EXPECT_EQ(named.runs()[1].text, " MB");
    EXPECT_EQ(named.runs()[1].format.font().pointSizeF(), 20);
    EXPECT_EQ(named.runs()[2].text, "10");
    EXPECT_EQ(named.runs()[2].format.font().pointSizeF(), 10);
    EXPECT_EQ(named.runs()[3].text, "\nData");
    EXPECT_EQ(named.runs()[3].format.font().family(), system.family());
    for (const auto& r : named.runs()) EXPECT_EQ(r.format.foreground().color(), QColor(Qt::white));
    // Without a name: the type, in the fixed-pitch font.
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const AttributedText unnamed = QVPartitionList::pieLabel(none, "Linux_Swap", 16000, blocks, system, fixed);
        EXPECT_EQ(unnamed.runs().back().text, "\nLinux_Swap");
        EXPECT_EQ(unnamed.runs().back().format.font().family(), fixed.family());
        EXPECT_EQ(unnamed.runs().back().format.font().pointSizeF(), 20);
    }
}

TEST(PartitionListTables, DiskListRules) {
    const struct {
        const char* path;
        bool system;
    } mounts[] = {
        {"/", true},           {"/usr", true},          {"/var", true},         {"/boot", true},
        {"/boot/efi", true},   {"/home", true},         {"/media", true},       {"/mnt", true},
        {"/run/media", true},  {"/run/live/medium", true}, {"/lib/live/mount/medium", true},
        {"/media/stick", false}, {"/mnt/backup", false}, {"/run/media/ann/USB", false}, {"/run/live", false},
        {"/home/ann/disk", false}, {"/usr2", false},      {"", false},
    };
    for (const auto& m : mounts) EXPECT_EQ(QVDiskRules::isSystemMountPoint(m.path), m.system) << m.path;

    const struct {
        std::vector<std::string> keys;
        bool keeps;
    } changes[] = {
        {{}, true},
        {{"DAVolumeName"}, true},
        {{"DAMediaIcon", "DAVolumePath"}, true},
        {{"DAVolumeName", "DAMediaSize"}, false},
        {{"DAMediaLeaf"}, false},
    };
    for (const auto& c : changes) EXPECT_EQ(QVDiskRules::changeKeepsSelection(c.keys), c.keeps) << c.keys.size();
}
