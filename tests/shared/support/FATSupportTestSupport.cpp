#include "shared/support/FATSupportTestSupport.h"

#include <chrono>
#include <thread>

#include "base/HVMainThread.h"
#include "shared/model/PartitionMap.h"
#include "shared/support/SupportContext.h"
#include "testkit/PartitionTable.h"
#include "testkit/Wait.h"

using namespace gpttest;

namespace fattest {

void makeFATImage(const std::string& path, bool gpt, const std::vector<Part>& parts) {
    makeImage(path, 128ull << 20);
    std::vector<testkit::TablePart> table;
    for (const Part& p : parts) table.push_back({p.base, p.size, p.pcType ? p.pcType : ""});
    const std::string cmd = testkit::partition_table_command(path, gpt, table);
    ASSERT_EQ(run(cmd), 0) << cmd;
    for (const Part& p : parts) {
        if (!p.mkfs) continue;
        const std::string mk = "mkfs.fat " + std::string(p.mkfs) + " --offset " + std::to_string(p.base) + " " + q(path) +
                               " " + std::to_string(p.size / 2);
        ASSERT_EQ(run(mk), 0) << mk;
    }
}

Session::Session(const std::string& path) {
    device = std::make_shared<FixedMapDevice>(path, fileSize(path), 512);
    controller = PartMapController::make();
    hv_set_support_controller(controller);
}

Session::~Session() {
    waitForJobs();
    controller->resetCachesCache();
    controller->cancelAllOperations();
    HVMainThread::drain();
    hv_set_support_controller(nullptr);
}

PartMapValue Session::map() { return controller->partitionMapForDevice(device); }

PartitionObjRef Session::partition(size_t n) {
    PartMapValue m = map();
    if (!m.isMap()) return nullptr;
    std::vector<PartitionObjRef> real;
    for (const auto& p : m.map->partitions())
        if (!p->isFree() && p->type() != "PC_master_boot_record") real.push_back(p);
    std::sort(real.begin(), real.end(), [](auto& a, auto& b) { return a->base() < b->base(); });
    return n < real.size() ? real[n] : nullptr;
}

void Session::waitForJobs() {
    const bool settled = testkit::wait_until([&] {
        HVMainThread::drain();
        return !controller->backgroundJobsRunning();
    });
    HVMainThread::drain();
    if (!settled) ADD_FAILURE() << "the background jobs never finished";
}

std::string extract(const std::string& image, uint64_t base, uint64_t size, const TempDir& dir,
                    const std::string& name) {
    const std::string out = dir.path(name);
    run("dd if=" + q(image) + " of=" + q(out) + " bs=512 skip=" + std::to_string(base) + " count=" +
        std::to_string(size) + " status=none");
    return out;
}

int fsckPartition(const std::string& image, uint64_t base, uint64_t size, std::string* summary) {
    TempDir d;
    const std::string part = extract(image, base, size, d, "part.img");
    std::string out;
    const int rc = run("fsck.fat -n " + q(part), &out, true);
    if (summary) *summary = out;
    return rc;
}

std::string labelOf(const std::string& image, uint64_t base) {
    std::string out;
    run("mlabel -s -i " + q(image + "@@" + std::to_string(base * 512)) + " ::", &out, false);
    return out;
}

}  // namespace fattest
