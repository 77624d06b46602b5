// qvdisks: prints every disk and partition as the disk-arbitration session's
// first burst of "appeared" reports them. Usage: qvdisks [--json]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/HVMainThread.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskArbitration.h"

namespace {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    out += b;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

class Collector : public HVDiskArbitrationDelegate {
public:
    bool respondsTo(HVDAMessage m) const override { return m == HVDAMessage::DiskAppeared; }
    void diskAppeared(HVDiskArbitration*, Disk disk) override { disks.push_back(disk); }
    std::vector<Disk> disks;
};

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else {
            std::fprintf(stderr, "usage: qvdisks [--json]\n");
            return 2;
        }
    }
    std::shared_ptr<HVDiskArbitration> session;
    try {
        session = HVDiskArbitration::create();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvdisks: %s\n", e.what());
        return 1;
    }
    Collector c;
    session->setDelegate(&c);
    session->scheduleInRunLoop(HVDiskArbitration::mainRunLoop(), "default");
    HVMainThread::drain();
    session->setDelegate(nullptr);

    if (json) std::printf("{\"disks\": [");
    bool first = true;
    for (auto& d : c.disks) {
        std::string mounts;
        Value m = d->currentMounts();
        if (auto* a = m.arrayIf()) {
            for (auto& e : *a) {
                const Value* at = e.get("Mounted At");
                if (!at || !at->isString()) continue;
                if (json) mounts += (mounts.empty() ? "" : ", ") + jsonString(at->string());
                else mounts += (mounts.empty() ? "" : ",") + at->string();
            }
        }
        if (json) {
            std::printf("%s\n  {\"device\": %s, \"bsdName\": %s, \"bestName\": %s, \"size\": %llu, \"whole\": %s, "
                        "\"writable\": %s, \"removable\": %s, \"isRootDevice\": %s, \"content\": %s, "
                        "\"volumeKind\": %s, \"volumeName\": %s, \"mounts\": [%s]}",
                        first ? "" : ",", jsonString(d->diskDeviceName()).c_str(), jsonString(d->mediaBSDName()).c_str(),
                        jsonString(d->bestName()).c_str(), static_cast<unsigned long long>(d->mediaSize()),
                        d->mediaIsWhole() ? "true" : "false", d->mediaIsWritable() ? "true" : "false",
                        d->mediaIsRemovable() ? "true" : "false", d->isRootDevice() ? "true" : "false",
                        jsonString(d->mediaContent()).c_str(), jsonString(d->volumeKind()).c_str(),
                        jsonString(d->volumeName()).c_str(), mounts.c_str());
        } else {
            std::printf("%-16s %14llu %-5s %-4s %-10s %-24s %s%s\n", d->diskDeviceName().c_str(),
                        static_cast<unsigned long long>(d->mediaSize()), d->mediaIsWhole() ? "disk" : "part",
                        d->mediaIsWritable() ? "rw" : "ro", d->volumeKind().c_str(), d->bestName().c_str(),
                        mounts.c_str(), d->isRootDevice() ? " (start-up disk)" : "");
        }
        first = false;
    }
    if (json) std::printf("\n]}\n");
    return 0;
}
