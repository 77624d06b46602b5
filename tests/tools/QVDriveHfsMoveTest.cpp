// qvdrive hfs used and fastmove: the used ranges against blkls on volumes
// made by xorriso and by qvdrive hfs format, and fast moves of an xorriso
// volume up and down inside an image, read at the new place by fsstat, fls
// and icat.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libhfs/HfsTestSupport.h"

using namespace hfstest;

namespace {

// The argument text is appended as it stands, so callers put each path through quote first.
RunResult qvdrive(const std::string& args) { return run(std::string(QVDRIVE_PATH) + " " + args); }

// Gives the value as text: the comma and spaces that end a JSON member are cut off, so that "512,"
// compares equal to "512".
std::string json_value(const std::string& json, const std::string& key) {
    std::string v = field(json, "\"" + key + "\":");
    while (!v.empty() && (v.back() == ',' || v.back() == ' ')) v.pop_back();
    return v;
}

// The numbers of the "ranges" array, in pairs.
std::vector<std::pair<uint64_t, uint64_t>> ranges_of(const std::string& json) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const size_t at = json.find("\"ranges\"");
    if (at == std::string::npos) return out;
    std::vector<uint64_t> numbers;
    // The scan starts behind the eight characters of the quoted key and runs to the end of the
    // text, not to the closing bracket, so it counts on no digits following the array.
    for (size_t i = at + 8; i < json.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(json[i]))) {
            size_t end = i;
            numbers.push_back(std::stoull(json.substr(i), &end));
            // stoull leaves in end the number of characters it read. For "2048," that is 4: i
            // moves on by 3 and the loop's own step lands on the comma, so no digit is read twice.
            i += end - 1;
        }
    }
    // Numbers 0, 8, 16, 24 become (0, 8) and (16, 24); a last number without a partner is dropped.
    for (size_t i = 0; i + 1 < numbers.size(); i += 2) out.emplace_back(numbers[i], numbers[i + 1]);
    return out;
}

// blkls's used blocks as joined sector ranges, plus the sectors after the
// last block up to `sectors`.
std::vector<std::pair<uint64_t, uint64_t>> tsk_ranges(const std::string& image, uint64_t sector, uint64_t blockSize,
                                                      uint64_t sectors) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const RunResult r = run("blkls -e -l -o " + std::to_string(sector) + " " + quote(image));
    std::istringstream in(r.out);
    std::string line;
    const uint64_t per = blockSize / 512;
    uint64_t blocks = 0;
    // Joins a run to the one before it when they touch. With 8 sectors to a block, used blocks 0,
    // 1 and 3 give (0, 8), then (0, 16), then a separate (24, 8).
    auto add = [&](uint64_t start, uint64_t length) {
        if (!out.empty() && out.back().first + out.back().second == start)
            out.back().second += length;
        else
            out.emplace_back(start, length);
    };
    while (std::getline(in, line)) {
        const size_t bar = line.find('|');
        // Header lines of the listing also hold bars; only lines that begin with a block number
        // count.
        if (bar == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        const uint64_t b = std::stoull(line);
        // Free blocks count here too, so that the tail below starts after the last block and not
        // after the last used one.
        blocks = std::max(blocks, b + 1);
        if (line.compare(bar + 1, 1, "a") == 0) add(b * per, per);
    }
    // The tail counts as used: 1003 sectors with 125 blocks of 8 add (1000, 3), joined to the last
    // range if block 124 is in use.
    if (sectors > blocks * per) add(blocks * per, sectors - blocks * per);
    return out;
}

// Parsing stops at the first character that is no digit, and text without a leading number gives
// 0, which the callers assert against before they rely on it.
uint64_t fsstat_number(const std::string& out, const std::string& label) {
    return std::strtoull(field(out, label).c_str(), nullptr, 10);
}

TEST(QVDriveHfsMove, UsedRangesMatchBlkls) {
    if (!have_tool("blkls") || !have_tool("fsstat")) return;
    TempDir dir;
    struct Volume {
        std::string name, image;
        uint64_t sector, sectors;
    };
    std::vector<Volume> volumes;
    const std::string x = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, x, "USED", {"a", "b/c", "d"});
    ASSERT_GE(part.start, 0);
    const RunResult xs = run("fsstat -o " + std::to_string(part.start) + " " + quote(x));
    // fsstat names the last block, counted from 0, hence the 1 added to get the number of blocks.
    const uint64_t xblocks = std::strtoull(field(xs.out, "Block Range: 0 -").c_str(), nullptr, 10) + 1;
    volumes.push_back({"xorriso", x, uint64_t(part.start), xblocks * fsstat_number(xs.out, "Allocation Block Size:") / 512});
    for (const char* type : {"hfs+", "hfsx"}) {
        const std::string img = dir.file(std::string(type) + ".img");
        write_file(img, "");
        std::filesystem::resize_file(img, 24ull << 20);
        const RunResult f = qvdrive("hfs format " + quote(img) + " --offset 2048 --size 40000 --type " + type);
        ASSERT_EQ(f.status, 0) << f.out;
        volumes.push_back({type, img, 2048, 40000});
    }
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.name);
        const RunResult r = qvdrive("hfs used " + quote(v.image) + " --offset " + std::to_string(v.sector) + " --size " +
                                    std::to_string(v.sectors));
        ASSERT_EQ(r.status, 0) << r.out;
        const RunResult stat = run("fsstat -o " + std::to_string(v.sector) + " " + quote(v.image));
        const uint64_t blockSize = fsstat_number(stat.out, "Allocation Block Size:");
        ASSERT_GT(blockSize, 0u) << stat.out;
        // Ranges are compared exactly, so the command must list them in ascending order, joined
        // where they touch and counted from the volume's start, not the image's.
        EXPECT_EQ(ranges_of(r.out), tsk_ranges(v.image, v.sector, blockSize, v.sectors));
        EXPECT_EQ(json_value(r.out, "sectors"), std::to_string(v.sectors));
        EXPECT_EQ(json_value(r.out, "sector_size"), "512");
    }
}

TEST(QVDriveHfsMove, FastMoveUpAndDownKeepsEveryFile) {
    if (!have_tool("fsstat") || !have_tool("fls") || !have_tool("icat")) return;
    TempDir dir;
    const std::string x = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, x, "MOVE", {"one", "two/three", "four"});
    ASSERT_GE(part.start, 0);
    // Done before the image is read below, so that the copied volume carries the change.
    unlock_volume(x, part.start, part.length);
    const RunResult xs = run("fsstat -o " + std::to_string(part.start) + " " + quote(x));
    const uint64_t blocks = std::strtoull(field(xs.out, "Block Range: 0 -").c_str(), nullptr, 10) + 1;
    const uint64_t sectors = blocks * fsstat_number(xs.out, "Allocation Block Size:") / 512;
    ASSERT_GT(sectors, 0u);
    // The volume alone, at block 64 of an image with room on both sides.
    const std::vector<uint8_t> iso = read_file(x);
    // The highest target below, sectors * 2 + 100, ends at sectors * 3 + 100, which leaves 28
    // sectors spare.
    std::vector<uint8_t> image((sectors * 3 + 128) * 512, 0);
    std::copy(iso.begin() + int64_t(part.start) * 512, iso.begin() + int64_t(part.start + sectors) * 512,
              image.begin() + 64 * 512);
    const std::string img = dir.file("move.img");
    write_file(img, std::string(image.begin(), image.end()));

    // Maps each regular file's path to its bytes, for the volume at sector `at`. In a line such as
    // "r/r 17:", a tab and the path, the number starts at offset 4 and ends at the colon; names
    // starting with $ are the file system's own.
    auto files = [&](uint64_t at) {
        std::map<std::string, std::string> out;
        const RunResult list = run("fls -r -p -o " + std::to_string(at) + " " + quote(img));
        std::istringstream in(list.out);
        std::string line;
        while (std::getline(in, line)) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos || line.compare(0, 3, "r/r") != 0 || line[tab + 1] == '$') continue;
            const std::string cnid = std::to_string(std::strtoul(line.c_str() + 4, nullptr, 10));
            out[line.substr(tab + 1)] = run("icat -o " + std::to_string(at) + " " + quote(img) + " " + cnid).out;
        }
        return out;
    };
    const std::map<std::string, std::string> before = files(64);
    // Without this, two empty listings would compare equal after each move and prove nothing.
    ASSERT_EQ(before.size(), 3u);
    uint64_t at = 64;
    // Each move starts where the last one ended. With 1000 sectors: 64 to 564 overlaps upwards,
    // 564 to 2100 and 2100 to 10 are clear of their source, and 10 to 11 overlaps in all but one
    // sector, where copying in the wrong order would overwrite data not yet read.
    for (const uint64_t to : {64 + sectors / 2, sectors * 2 + 100, uint64_t(10), uint64_t(11)}) {
        SCOPED_TRACE(to);
        const RunResult r = qvdrive("hfs fastmove " + quote(img) + " --from " + std::to_string(at) + " --to " +
                                    std::to_string(to) + " --size " + std::to_string(sectors));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(json_value(r.out, "copied_sectors"), std::to_string(sectors));  // xorriso leaves nothing free
        at = to;
        EXPECT_EQ(run("fsstat -o " + std::to_string(at) + " " + quote(img)).status, 0);
        EXPECT_EQ(files(at), before);
    }

    // Refused before anything is written: the volume would pass the image's end.
    const std::vector<uint8_t> still = read_file(img);
    // One sector too far: with 1000 sectors the image has 3128, so a start at 2129 would end at
    // 3129.
    const RunResult r = qvdrive("hfs fastmove " + quote(img) + " --from " + std::to_string(at) + " --to " +
                                std::to_string(image.size() / 512 - sectors + 1) + " --size " + std::to_string(sectors));
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(read_file(img) == still);
}

}  // namespace
