/*
 * Runs command line tools on disk images and turns their output into values that tests can
 * compare: extents in 512-byte blocks, checksums and a yes or no. A test fills the partitions and
 * takes their sums, changes the map, then asks the judges for the extents and takes the sums
 * again. The judging functions share the labels "dos", "gpt" and "mac", and the image file is the
 * only state between calls.
 */
#include "shared/operations/DiskOpsTestSupport.h"

#include <algorithm>
#include <sstream>

#include "shared/gpt/GPTTestSupport.h"
#include "testkit/Tools.h"

using gpttest::q;
using gpttest::run;

namespace diskopstest {

// GoogleTest finds this by argument lookup and prints an extent as {2048+4096} when a comparison
// fails.
void PrintTo(const Extent& e, std::ostream* os) { *os << "{" << e.base << "+" << e.size << "}"; }

// Stops at the first missing tool. The result lets the caller return, as a skip raised in here
// can't end the caller's function.
bool requireTools(const std::vector<std::string>& tools) {
    for (const auto& t : tools)
        if (!gpttest::haveTool(t)) {
            testkit::skip_for_missing_judge(t, "ops.txt");
            return false;
        }
    return true;
}

// The arguments go to a shell, so callers must quote paths with q().
int qvdrive(const std::string& args, std::string* out) { return run(std::string(QVDRIVE_PATH) + " " + args, out); }

void fillRandom(const std::string& img, const std::vector<Extent>& extents) {
    // Without conv=notrunc dd would cut the image off after the extent. A failing ASSERT leaves
    // only this function, not the calling test.
    for (const auto& e : extents)
        ASSERT_EQ(run("dd if=/dev/urandom of=" + q(img) + " bs=512 seek=" + std::to_string(e.base) +
                      " count=" + std::to_string(e.size) + " conv=notrunc status=none"),
                  0);
}

std::vector<std::string> partitionSums(const std::string& img, const std::vector<Extent>& extents) {
    std::vector<std::string> sums;
    for (const auto& e : extents) {
        std::string out;
        run("dd if=" + q(img) + " bs=512 skip=" + std::to_string(e.base) + " count=" + std::to_string(e.size) +
                " status=none | md5sum",
            &out, false);
        // md5sum prints 32 hex digits and then a file name, which is dropped.
        sums.push_back(out.substr(0, 32));
    }
    return sums;
}

std::vector<Extent> judgedExtents(const std::string& img, const std::string& label) {
    std::string out;
    if (label == "mac") {
        // The groups are start, length and description; the end column is skipped. The map's own
        // entries and free space are not partitions and are left out.
        const std::string py =
            "import re,sys\n"
            "for l in sys.stdin:\n"
            "  m=re.match(r'\\s*\\d+:\\s+\\d+\\s+(\\d+)\\s+\\d+\\s+(\\d+)\\s+(.*)$',l)\n"
            "  if m and not re.search('partition_map|Apple_Free|Unallocated',m.group(3)):\n"
            "    print(m.group(1),m.group(2))\n";
        run("mmls -t mac " + q(img) + " | python3 -c " + q(py), &out, false);
    } else {
        // A table with another label trips the assert and yields no extents. Types 5, f and 85 are
        // extended containers, so only what lies inside them counts.
        const std::string py =
            "import json,sys\n"
            "t=json.load(sys.stdin)['partitiontable']\n"
            "assert t['label']==sys.argv[1]\n"
            "for p in t.get('partitions',[]):\n"
            "  if p['type'].lower() not in ('5','f','85'): print(p['start'],p['size'])\n";
        run("sfdisk --json " + q(img) + " | python3 -c " + q(py) + " " + label, &out, false);
    }
    std::vector<Extent> v;
    std::istringstream s(out);
    for (uint64_t b, n; s >> b >> n;) v.push_back({b, n});
    // Sorting by base makes the comparison independent of the order of the entries.
    std::sort(v.begin(), v.end(), [](const Extent& a, const Extent& b) { return a.base < b.base; });
    return v;
}

bool judgeAccepts(const std::string& img, const std::string& label) {
    std::string out;
    if (label == "dos") {
        // Verifying alone doesn't show which scheme was read, so the dump must also name it.
        if (run("sfdisk --verify " + q(img), &out) != 0) return false;
        run("sfdisk --dump " + q(img), &out);
        return out.find("label: dos") != std::string::npos;
    }
    if (label == "gpt") {
        // The verdict is taken from the text, not from the exit status.
        run("sgdisk -v " + q(img), &out);
        return out.find("No problems found") != std::string::npos;
    }
    // Both parted and mmls have to read the map.
    if (run("parted -s " + q(img) + " unit s print", &out) != 0 ||
        out.find("Partition Table: mac") == std::string::npos)
        return false;
    return run("mmls -t mac " + q(img), &out) == 0;
}

}  // namespace diskopstest
