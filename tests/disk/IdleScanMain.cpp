// Test helper: watches the system's disks for a while with a given rescan
// interval, as an idle session does, and prints every report as one line
// ("changed NAME KEY,KEY", "appeared NAME", "disappeared NAME").
// Usage: qv_idle_scan INTERVAL_MS DURATION_MS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/diskarbitration/DiskEvents.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qv_idle_scan INTERVAL_MS DURATION_MS\n");
        return 2;
    }
    int interval = std::atoi(argv[1]);
    int duration = std::atoi(argv[2]);
    auto registry = std::make_shared<HVDiskRegistry>();
    HVDiskEvents events(registry);
    std::mutex out;
    events.start(
        [&](const std::vector<HVDiskEvent>& ev) {
            std::lock_guard g(out);
            for (auto& e : ev) {
                const char* kind = e.kind == HVDiskEvent::Kind::Appeared      ? "appeared"
                                   : e.kind == HVDiskEvent::Kind::Disappeared ? "disappeared"
                                                                              : "changed";
                std::string keys;
                for (auto& k : e.changedKeys) keys += (keys.empty() ? " " : ",") + k;
                std::printf("%s %s%s\n", kind, e.node.name.c_str(), keys.c_str());
            }
            std::fflush(stdout);
        },
        interval);
    std::this_thread::sleep_for(std::chrono::milliseconds(duration));
    events.stop();
    return 0;
}
