/*
 * Copies what is known of a whole disk into Facts, then answers from that copy alone.
 * deviceForDisk does the gathering, going from a partition to its whole disk first; the name,
 * identity and description methods only combine the stored facts and never return to the HVDisk.
 */
#include "disk/HVDiskDevice.h"

#include <sys/sysmacros.h>

#include "disk/HVDisk.h"
#include "disk/HVDiskArbitration.h"
#include "platform/diskarbitration/DeviceNames.h"
#include "platform/diskarbitration/DiskDescriptionKeys.h"

HVDiskDevice::HVDiskDevice(Facts facts) : facts_(std::move(facts)) {}

std::string HVDiskDevice::rawDiskDeviceName() const { return hv_device_node_for_name(facts_.kernelName); }

std::string HVDiskDevice::identity() const { return identityFor(facts_.kernelName, facts_.diskSeq, facts_.devno); }

std::string HVDiskDevice::description() const {
    if (facts_.displayName.empty()) return rawDiskDeviceName();
    return facts_.displayName + " (" + rawDiskDeviceName() + ")";
}

std::string HVDiskDevice::identityFor(const std::string& kernelName, const std::string& diskSeq, dev_t devno) {
    if (!diskSeq.empty()) return kernelName + ":" + diskSeq;
    return kernelName + "@" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno));
}

// Trailing slashes go first, or the last component would be empty: "/images/disk.img/" gives
// "disk.img". A lone "/" is kept by the loop and then yields "".
std::string HVDiskDevice::loopDisplayName(const std::string& backingFile) {
    std::string path = backingFile;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string HVDiskDevice::displayNameForDisk(HVDisk& disk) {
    std::string name = disk.bestName();
    if (!name.empty() || !disk.diskArbitration()) return name;
    // Only the kernel's own attribute is read: a loop device says which
    // file it reads, any other disk has no such attribute.
    const auto backing = disk.diskArbitration()->session().tree().attribute(disk.mediaBSDName(), "loop/backing_file");
    return backing ? loopDisplayName(*backing) : std::string();
}

std::shared_ptr<HVDiskDevice> HVDiskDevice::deviceForDisk(HVDisk& disk) {
    if (!disk.mediaIsWhole()) {
        std::shared_ptr<HVDisk> whole = disk.wholeDisk();
        // The whole disk must be another object that calls itself whole, so the recursion goes one
        // level deep at most and cannot loop.
        return whole && whole.get() != &disk && whole->mediaIsWhole() ? deviceForDisk(*whole) : nullptr;
    }
    const Value description = disk.properties();
    if (description.isNull()) return nullptr;
    Facts f;
    f.kernelName = disk.mediaBSDName();
    if (const auto& ref = disk.diskRef()) {
        f.diskSeq = ref->diskSeq;
        f.devno = ref->devno;
    }
    // The disk reference is asked first; the description fills in a missing sequence, and if that
    // has none either, identityFor falls back to the device number.
    if (f.diskSeq.empty()) {
        const Value* seq = description.get(HVDiskKey::MediaDiskSeq);
        if (seq && seq->isString()) f.diskSeq = seq->string();
    }
    if (f.devno == 0) f.devno = makedev(disk.mediaBSDMajor(), disk.mediaBSDMinor());
    f.size = disk.mediaSize();
    // A block size reported as 0 becomes 512, so users of the facts never divide by zero.
    f.blockSize = disk.mediaBlockSize() ? disk.mediaBlockSize() : 512;
    f.rootDevice = disk.isRootDevice();
    f.displayName = displayNameForDisk(disk);
    return std::make_shared<HVDiskDevice>(std::move(f));
}
