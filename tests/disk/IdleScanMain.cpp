// Test helper: watches the system's disks with a given rescan interval, as
// an idle session does, and prints every report as one line ("changed NAME
// KEY,KEY", "appeared NAME", "disappeared NAME"). It prints "ready" once the
// first snapshot is taken and watches until its standard input ends.
// Usage: qv_idle_scan INTERVAL_MS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/diskarbitration/DiskEvents.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv_idle_scan INTERVAL_MS\n");
        return 2;
    }
    int interval = std::atoi(argv[1]);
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
    {
        std::lock_guard g(out);
        std::printf("ready\n");
        std::fflush(stdout);
    }
    char c;
    while (read(0, &c, 1) > 0) {
    }
    events.stop();
    return 0;
}
