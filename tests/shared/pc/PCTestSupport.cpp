#include "shared/pc/PCTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "shared/model/QVLog.h"
#include "shared/model/PartitionTypeMap.h"

namespace pctest {

using gpttest::q;
using gpttest::run;

std::shared_ptr<PCPartitionMap> readMap(OpenImage& img, int* answer) {
    auto map = PartitionMap::makeWithDevice<PCPartitionMap>(img.device);
    const int r = map->readPartitionMapWithDiskCache(img.cache.get());
    if (answer) *answer = r;
    return r == 0 ? map : nullptr;
}

PartList ourPartitions(const PCPartitionMap& map) {
    PartList out;
    const uint64_t r = map.realBlockSize() / 512;
    const auto& types = PartitionTypeMap::sharedPartitionTypeMap();
    const auto mbr = map.mbrPartitions();
    for (const auto& p : map.partitions()) {
        auto pc = std::dynamic_pointer_cast<PCPartitionObj>(p);
        if (!pc) continue;
        char line[96];
        const int code = types.pcTypeCodeFromPartitionType(pc->type());
        if (pc->isBootRecord()) {
            if (std::find(mbr.begin(), mbr.end(), pc->partitionID()) == mbr.end()) continue;
            std::snprintf(line, sizeof line, "ext %llu %x", static_cast<unsigned long long>(pc->base() / r), code);
        } else {
            std::snprintf(line, sizeof line, "%llu %llu %x%s", static_cast<unsigned long long>(pc->base() / r),
                          static_cast<unsigned long long>(pc->size() / r), code, pc->isActive() ? " *" : "");
        }
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

PartList sfdiskPartitions(const std::string& path) {
    std::string out;
    const std::string py =
        "import json,sys\n"
        "t=json.load(sys.stdin)['partitiontable']\n"
        "for p in t.get('partitions',[]):\n"
        "  ty=int(p['type'],16)\n"
        "  if ty in (5,0xf,0x85,0x91,0xc5): print('ext',p['start'],'%x'%ty)\n"
        "  else: print(p['start'],p['size'],'%x'%ty+(' *' if p.get('bootable') else ''))\n";
    EXPECT_EQ(run("sfdisk --json " + q(path) + " | python3 -c " + q(py), &out, false), 0);
    PartList lines;
    std::istringstream s(out);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

int sfdiskScript(const std::string& path, const std::string& script) {
    const std::string file = path + ".sfdisk";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    const int st = run("sfdisk -q --no-reread --no-tell-kernel " + q(path) + " < " + q(file));
    std::remove(file.c_str());
    return st;
}

void patchRecord(const std::string& img, uint64_t sector, int k, uint8_t status, uint8_t type, uint32_t start,
                 uint32_t count) {
    std::vector<uint8_t> rec(16, 0);
    rec[0] = status;
    rec[4] = type;
    for (int i = 0; i < 4; i++) {
        rec[8 + i] = uint8_t(start >> (8 * i));
        rec[12 + i] = uint8_t(count >> (8 * i));
    }
    gpttest::writeBytes(img, sector + 446 + 16 * uint64_t(k), rec);
}

LogCapture::LogCapture() {
    qv_set_log_sink([this](const std::string& l) { lines.push_back(l); });
}
LogCapture::~LogCapture() { qv_set_log_sink(nullptr); }
bool LogCapture::has(const std::string& s) const {
    for (const auto& l : lines)
        if (l.find(s) != std::string::npos) return true;
    return false;
}

LoopDevice::LoopDevice(const std::string& img, uint32_t blockSize) {
    if (geteuid() != 0) return;
    testkit::LoopDevice::Options o;
    o.blockSize = blockSize;
    loop_ = std::make_unique<testkit::LoopDevice>(img, o);
}

bool sfdiskVerifyClean(const std::string& path, std::string* out) {
    std::string o;
    const int st = run("sfdisk --verify " + q(path), &o);
    if (out) *out = o;
    return st == 0 && o.find("No errors detected") != std::string::npos;
}

}  // namespace pctest
