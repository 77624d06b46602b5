// The partition list the partition table and the pie chart are fed from,
// and the arithmetic behind it: the colour each partition keeps for the life
// of the process, the pie weights that keep small partitions visible, the
// shares a slice may take while it is resized, and the row arithmetic of a
// drag in the partition-map table.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/kit/AttributedText.h"

class PartitionMap;
class QVSizeFormatter;

// Partition ID -> colour index, made on first use and never emptied, so a
// partition keeps its colour across rebuilds and disks.
class QVPartitionColours {
public:
    static QVPartitionColours& shared();

    std::optional<unsigned> indexFor(int32_t partitionID) const;
    void record(int32_t partitionID, unsigned index) { indexes_[partitionID] = index; }

    // The hue of index n: 0, 0.5, 0.25, 0.75, 0.125, 0.375, ...
    static double hue(unsigned n);
    // Hue h(n) at full saturation, brightness and opacity.
    static QColor colorForIndex(unsigned n);

private:
    std::map<int32_t, unsigned> indexes_;
};

// One listed partition, as the partition table and the pie show it; sizes
// in bytes, shares as fractions of the pie.
struct QVPartitionEntry {
    std::string name;  // "" without a name
    std::string type;
    int32_t partitionID = -1;
    AttributedText detail;
    uint64_t size = 0, minSize = 0, maxSize = 0;
    AttributedText pieLabel;
    QColor color;
    float pieSize = 0, pieMinSize = 0, pieMaxSize = 0;
};

// One partition of a map as the list needs it; sizes in bytes.
struct QVPartitionFacts {
    int32_t partitionID = -1;
    uint64_t size = 0, minSize = 0, maxSize = 0;
    bool free = false, temporary = false, system = false;
};

// One listed partition: its place among the facts, its colour and its shares
// of the pie (fractions of the whole, as floats).
struct QVPieSlice {
    size_t fact = 0;
    int32_t partitionID = -1;
    unsigned colorIndex = 0;
    double weight = 0;
    float share = 0, minShare = 0, maxShare = 0;
};

struct QVPieLayout {
    // Sorted by partition ID.
    std::vector<QVPieSlice> slices;
    double totalPieSize = 0;
    // The weight of the free space (0 without free space).
    double freeSpaceSize = 0;
};

namespace QVPartitionList {

// The weight of `bytes` on a map of `usableBytes`: its fraction f, or
// 10 f^2 + 0.025 below 0.05.
double weight(uint64_t bytes, uint64_t usableBytes);

// Lists the partitions that are neither free nor temporary (nor system
// partitions, unless `displaysSystemPartitions`), gives each its colour
// (recording new ones in `colours`) and its shares.
QVPieLayout layOut(const std::vector<QVPartitionFacts>& facts, uint64_t usableBytes, uint64_t freeBytes,
                   bool displaysSystemPartitions, QVPartitionColours& colours);

// The facts of every partition of a map, in map order.
std::vector<QVPartitionFacts> factsOf(const PartitionMap& map);

// A drag of rows in the partition-map table, `first` the first dragged
// row: whether dropping above row `proposed` is offered (not where the row
// already is), and the index the partition is reordered to when dropped
// above `target`.
bool dropAllowed(int first, int proposed);
int dropIndex(int first, int target);

// The pie label: the size text's first word large and bold, the rest of it
// smaller with a trailing digit run (the "10" of "GB10") smaller still,
// then the name, or without a name the type in the fixed-pitch font; white.
AttributedText pieLabel(const std::optional<std::string>& name, const std::string& type, uint64_t blocks,
                        const QVSizeFormatter& blockFormatter, const QFont& systemFont, const QFont& fixedFont);
// The bytes an entry's partition takes with the pie's handle at `thumb` (a
// share of the pie): its size where the handle started, exactly its minimum
// or maximum at the ends of its range, else in proportion, rounded up to a
// multiple of `realBlockSize` but never past the maximum.
uint64_t sizeForThumbPosition(const QVPartitionEntry& entry, float thumb, uint64_t realBlockSize);

// The detail text: the name in bold, then the type, then the size text.
AttributedText detailText(const std::string& name, const std::string& type, uint64_t blocks,
                          const QVSizeFormatter& blockFormatter, const QFont& systemFont);

}  // namespace QVPartitionList
