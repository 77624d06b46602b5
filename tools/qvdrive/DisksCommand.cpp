// qvdrive disks [--json]: every disk and partition as the disk-arbitration
// session's first burst of "appeared" reports them.
#include "tools/qvdrive/DisksCommand.h"

#include <cstdio>
#include <iostream>
#include <vector>

#include "base/HVMainThread.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskArbitration.h"
#include "tools/qvdrive/Commands.h"
#include "tools/qvdrive/JSONWriter.h"

namespace {

class Collector : public HVDiskArbitrationDelegate {
public:
    bool respondsTo(HVDAMessage m) const override { return m == HVDAMessage::DiskAppeared; }
    void diskAppeared(HVDiskArbitration*, Disk disk) override { disks.push_back(disk); }
    std::vector<Disk> disks;
};

std::vector<std::string> mountPaths(const std::shared_ptr<HVDisk>& d) {
    std::vector<std::string> out;
    Value m = d->currentMounts();
    if (auto* a = m.arrayIf())
        for (auto& e : *a)
            if (const Value* at = e.get("Mounted At"); at && at->isString()) out.push_back(at->string());
    return out;
}

}  // namespace

int cmdDisks(const std::vector<std::string>& a, const DriveOptions&) {
    bool json = false;
    if (a.size() == 1) {
        if (a[0] != "--json") return kExitUsage;
        json = true;
    }
    std::shared_ptr<HVDiskArbitration> session;
    try {
        session = HVDiskArbitration::create();
    } catch (const std::exception& e) {
        std::cerr << "qvdrive: " << e.what() << "\n";
        return kExitFailed;
    }
    Collector c;
    session->setDelegate(&c);
    session->scheduleInRunLoop(HVDiskArbitration::mainRunLoop(), "default");
    HVMainThread::drain();
    session->setDelegate(nullptr);

    if (!json) {
        for (auto& d : c.disks) {
            std::string mounts;
            for (const std::string& m : mountPaths(d)) mounts += (mounts.empty() ? "" : ",") + m;
            std::printf("%-16s %14llu %-5s %-4s %-10s %-24s %s%s\n", d->diskDeviceName().c_str(),
                        static_cast<unsigned long long>(d->mediaSize()), d->mediaIsWhole() ? "disk" : "part",
                        d->mediaIsWritable() ? "rw" : "ro", d->volumeKind().c_str(), d->bestName().c_str(),
                        mounts.c_str(), d->isRootDevice() ? " (start-up disk)" : "");
        }
        return kExitOK;
    }
    JSONWriter w;
    w.beginObject();
    w.key("disks");
    w.beginArray();
    for (auto& d : c.disks) {
        w.beginObject();
        w.member("device", d->diskDeviceName());
        w.member("bsdName", d->mediaBSDName());
        w.member("bestName", d->bestName());
        w.member("size", uint64_t(d->mediaSize()));
        w.member("whole", d->mediaIsWhole());
        w.member("writable", d->mediaIsWritable());
        w.member("removable", d->mediaIsRemovable());
        w.member("isRootDevice", d->isRootDevice());
        w.member("content", d->mediaContent());
        w.member("volumeKind", d->volumeKind());
        w.member("volumeName", d->volumeName());
        w.key("mounts");
        w.beginArray();
        for (const std::string& m : mountPaths(d)) w.value(m);
        w.endArray();
        w.endObject();
    }
    w.endArray();
    w.endObject();
    std::cout << w.str() << "\n";
    return kExitOK;
}
