/*
 * Turns a map's partitions into pie slices and turns a dragged pie handle back into a size in
 * bytes. factsOf converts blocks to bytes, layOut weighs and colours those facts, and
 * sizeForThumbPosition works back from the shares of an entry. The colour table outlives each
 * layout, so layOut both reads and extends it. The label texts and the row arithmetic of a drag
 * stand apart from this path.
 */
#include "gui/app/QVPartitionList.h"

#include <algorithm>
#include <cmath>

#include "base/QVSizeFormatter.h"
#include "shared/model/PartitionMap.h"

QVPartitionColours& QVPartitionColours::shared() {
    static QVPartitionColours table;
    return table;
}

std::optional<unsigned> QVPartitionColours::indexFor(int32_t partitionID) const {
    auto it = indexes_.find(partitionID);
    if (it == indexes_.end()) return std::nullopt;
    return it->second;
}

double QVPartitionColours::hue(unsigned n) {
    if (n == 0) return 0;
    if (n == 1) return 0.5;
    double power = 1;
    while (power <= n) power *= 2;  // the least power of two above n
    // Places n among the odd multiples of 1/power, halfway between hues already given out. For n =
    // 5 the power is 8, so the hue is 11/8 - 1 = 0.375.
    return (2.0 * n + 1.0) / power - 1.0;
}

QColor QVPartitionColours::colorForIndex(unsigned n) { return QColor::fromHsvF(float(hue(n)), 1.0f, 1.0f, 1.0f); }

namespace QVPartitionList {

double weight(uint64_t bytes, uint64_t usableBytes) {
    const double f = usableBytes ? double(bytes) / double(usableBytes) : 0.0;
    // The two branches meet at f = 0.05, where 10 * 0.0025 + 0.025 is also 0.05, so a slice does
    // not jump as it crosses the limit. A partition of no size still weighs 0.025, and so does any
    // size when usableBytes is 0.
    return f >= 0.05 ? f : 10.0 * f * f + 0.025;
}

QVPieLayout layOut(const std::vector<QVPartitionFacts>& facts, uint64_t usableBytes, uint64_t freeBytes,
                   bool displaysSystemPartitions, QVPartitionColours& colours) {
    QVPieLayout out;
    std::set<unsigned> used;
    std::vector<bool> coloured;
    for (size_t i = 0; i < facts.size(); i++) {
        const QVPartitionFacts& f = facts[i];
        if (f.free || f.temporary) continue;
        if (f.system && !displaysSystemPartitions) continue;
        QVPieSlice s;
        s.fact = i;
        s.partitionID = f.partitionID;
        s.weight = weight(f.size, usableBytes);
        out.totalPieSize += s.weight;
        // A colour the partition had before, unless another took it here.
        bool has = false;
        // The test against used matters because the table spans disks: two partitions first seen
        // in different builds can have the same index recorded. The earlier one in the list keeps
        // it; the later one gets a new index below, which replaces its record.
        if (auto known = colours.indexFor(f.partitionID); known && !used.count(*known)) {
            s.colorIndex = *known;
            used.insert(*known);
            has = true;
        }
        out.slices.push_back(s);
        coloured.push_back(has);
    }
    // New colours in list order: the smallest index unused in this build,
    // from a counter that only grows.
    unsigned counter = 0;
    // Runs after all remembered colours are claimed, so a new index cannot collide with one that a
    // later partition brings along. With 0 and 2 remembered, new partitions get 1, then 3.
    for (size_t k = 0; k < out.slices.size(); k++) {
        if (coloured[k]) continue;
        while (used.count(counter)) counter++;
        out.slices[k].colorIndex = counter;
        used.insert(counter);
        colours.record(out.slices[k].partitionID, counter);
        counter++;
    }
    // Sorting has to wait until here: coloured runs parallel to slices by position, and new
    // colours follow list order, not ID order.
    std::stable_sort(out.slices.begin(), out.slices.end(),
                     [](const QVPieSlice& a, const QVPieSlice& b) { return a.partitionID < b.partitionID; });
    if (freeBytes > 0) {
        out.freeSpaceSize = weight(freeBytes, usableBytes);
        out.totalPieSize += out.freeSpaceSize;
    }
    const double total = out.totalPieSize > 0 ? out.totalPieSize : 1.0;
    for (QVPieSlice& s : out.slices) {
        const QVPartitionFacts& f = facts[s.fact];
        const double w = s.weight;
        // A partition of no size can shrink no further.
        const double smallest = f.size ? double(f.minSize) / double(f.size) * w : w;
        double largest = w;
        // Growth is measured as a part of the free slice, not with weight(), so taking all the
        // free space fills exactly that slice. With size 40, maximum 60 and 40 free of 100, the
        // weight 0.4 can grow by 20/40 of the free 0.4, to 0.6.
        if (freeBytes > 0 && f.maxSize > f.size)
            largest += double(f.maxSize - f.size) / double(freeBytes) * out.freeSpaceSize;
        s.share = float(w / total);
        s.minShare = float(smallest / total);
        s.maxShare = float(largest / total);
    }
    return out;
}

std::vector<QVPartitionFacts> factsOf(const PartitionMap& map) {
    std::vector<QVPartitionFacts> out;
    const uint64_t b = map.blockSize();
    for (const auto& p : map.partitions()) {
        QVPartitionFacts f;
        f.partitionID = p->partitionID();
        f.size = p->size() * b;
        f.minSize = p->minimumSize() * b;
        f.maxSize = p->maximumSize() * b;
        f.free = p->isFree();
        f.temporary = p->isTemporary();
        f.system = p->isSystem();
        out.push_back(f);
    }
    return out;
}

uint64_t sizeForThumbPosition(const QVPartitionEntry& e, float t, uint64_t R) {
    constexpr float kClose = 0.000001f;
    const uint64_t S = e.size, Min = e.minSize, Max = e.maxSize;
    const float P = e.pieSize, Pmin = e.pieMinSize, Pmax = e.pieMaxSize;
    const float d = t - P;
    // This and the other early returns give the exact size, minimum or maximum, without rounding
    // to R, so an unmoved handle leaves the size as it was.
    if (std::fabs(d) < kClose) return S;
    uint64_t s;
    if (d < 0) {
        if (t - Pmin < kClose || P <= 0) return Min;
        const float scaled = float(S) * (t / P);
        // Converting a float beyond the range of uint64_t is undefined, so both ends are tested
        // before the cast.
        s = scaled <= 0 ? 0 : scaled >= 18446744073709551615.0f ? UINT64_MAX : uint64_t(scaled);
        s = std::max(s, Min);
    } else {
        if (Max <= S) return S;
        if (Pmax - t < kClose) return Max;
        // The divisor is positive here: had Pmax not been above P, the test before would have
        // returned Max.
        const double grown = double(Max - S) * (double(d) / double(Pmax - P));
        s = grown >= double(Max - S) ? Max : S + uint64_t(grown);
        s = std::min(s, Max);
    }
    if (R > 1 && s % R) {
        // up > s catches a sum that wraps past the top of uint64_t. With R = 128 and Max = 600,
        // 300 goes up to 384, but 550 would go to 640 and so falls back to 512, or to Min if that
        // is larger.
        const uint64_t up = s / R * R + R;
        // Rounding up stops short of the maximum; the map's own rounding
        // mends a maximum that is not a multiple.
        s = up <= Max && up > s ? up : std::max(Max / R * R, std::min(Min, Max));
    }
    return s;
}

// Dropping above first + 1 puts the row back where it is, just as dropping above itself does.
bool dropAllowed(int first, int proposed) { return first >= 0 && proposed >= 0 && proposed != first && proposed != first + 1; }

// Taking the row out moves those after it up by one: row 2 dropped above 5 lands at index 4, row 5
// dropped above 2 at index 2.
int dropIndex(int first, int target) { return first < target ? target - 1 : target; }

namespace {

QTextCharFormat formatWith(const QFont& base, qreal points, bool bold) {
    QFont f = base;
    f.setPointSizeF(points);
    f.setBold(bold);
    QTextCharFormat c;
    c.setFont(f, QTextCharFormat::FontPropertiesAll);
    return c;
}

}  // namespace

AttributedText pieLabel(const std::optional<std::string>& name, const std::string& type, uint64_t blocks,
                        const QVSizeFormatter& blockFormatter, const QFont& systemFont, const QFont& fixedFont) {
    const QString size = QString::fromStdString(blockFormatter.stringForObjectValue(blocks));
    QTextCharFormat big = formatWith(systemFont, 36, true);
    QTextCharFormat rest = formatWith(systemFont, 20, false);
    QTextCharFormat tiny = formatWith(systemFont, 10, false);
    for (QTextCharFormat* f : {&big, &rest, &tiny}) f->setForeground(Qt::white);
    AttributedText out;
    int space = -1;
    for (int i = 0; i < size.size(); i++)
        if (size.at(i).isSpace()) {
            space = i;
            break;
        }
    const QString head = space < 0 ? size : size.left(space);
    const QString tail = space < 0 ? QString() : size.mid(space);
    out.append(head, big);
    // A unit ending in digits ("GB10") shows them small; a text of digits
    // alone keeps its size.
    const int digits = AttributedText::trailingDigitRunStart(size);
    if (!tail.isEmpty()) {
        // digits counts from the start of the whole text, at from the start of the tail. In "12
        // GB10" the run starts at 5 and the head is 2 long, so at is 3 and the tail splits into "
        // GB" and "10".
        const int at = digits >= head.size() ? digits - int(head.size()) : -1;
        if (at > 0) {
            out.append(tail.left(at), rest);
            out.append(tail.mid(at), tiny);
        } else {
            out.append(tail, rest);
        }
    }
    if (name && !name->empty()) {
        out.append("\n" + QString::fromStdString(*name), rest);
    } else {
        QTextCharFormat fixed = formatWith(fixedFont, 20, false);
        fixed.setForeground(Qt::white);
        out.append("\n" + QString::fromStdString(type), fixed);
    }
    return out;
}

AttributedText detailText(const std::string& name, const std::string& type, uint64_t blocks,
                          const QVSizeFormatter& blockFormatter, const QFont& systemFont) {
    AttributedText out;
    out.append(QString::fromStdString(name) + "\n", formatWith(systemFont, 10, true));
    out.append(QString::fromStdString(type) + "\n" + QString::fromStdString(blockFormatter.stringForObjectValue(blocks)),
               formatWith(systemFont, 10, false));
    return out;
}

}  // namespace QVPartitionList
