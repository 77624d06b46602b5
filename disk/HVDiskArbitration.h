// The one session with the disks of the system: reports disks appearing,
// disappearing and changing to its delegate on the main thread, posts
// HVDiskDisappeared, runs mount, unmount, eject, claim and rename requests,
// and makes disk objects from kernel names or sysfs media paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/HVThreadGroup.h"
#include "platform/diskarbitration/DiskActions.h"
#include "platform/diskarbitration/DiskEvents.h"
#include "platform/diskarbitration/DiskRegistry.h"

class HVDisk;
class HVDiskArbitration;

// Posted on the main thread after a disk disappears; the object is the
// HVDisk*, valid while observers run; userInfo holds its "DAMediaBSDName".
inline constexpr const char* HVDiskDisappeared = "HVDiskDisappeared";

enum class HVDAMessage {
    DiskAppeared,
    DiskDisappeared,
    PropertiesChanged,
    ShouldMount,
    ShouldUnmount,
    ShouldEject,
    ShouldRelease,
    DidProbe,
};

// Linux cannot let a process approve or refuse another's mounts, unmounts,
// ejects or claim take-overs: the approval and release messages are accepted
// (an approval session is kept as recorded state) but never sent.
class HVDiskArbitrationDelegate {
public:
    virtual ~HVDiskArbitrationDelegate() = default;
    // Which of the optional messages below the delegate answers.
    virtual bool respondsTo(HVDAMessage) const { return false; }

    using Disk = std::shared_ptr<HVDisk>;
    virtual void diskAppeared(HVDiskArbitration*, Disk) {}
    virtual void diskDisappeared(HVDiskArbitration*, Disk) {}
    virtual void propertiesChanged(HVDiskArbitration*, Disk, const std::vector<std::string>& keys) {}
    virtual bool shouldMountDisk(HVDiskArbitration*, Disk, std::string* reason) { return true; }
    virtual bool shouldUnmountDisk(HVDiskArbitration*, Disk, std::string* reason) { return true; }
    virtual bool shouldEjectDisk(HVDiskArbitration*, Disk, std::string* reason) { return true; }
    virtual bool shouldReleaseDisk(HVDiskArbitration*, Disk, std::string* reason) { return true; }

    virtual void mountSucceeded(HVDiskArbitration*, Disk) {}
    virtual void mountFailed(HVDiskArbitration*, Disk, uint32_t errorCode, const std::string& reason) {}
    virtual void unmountSucceeded(HVDiskArbitration*, Disk) {}
    virtual void unmountFailed(HVDiskArbitration*, Disk, uint32_t errorCode, const std::string& reason) {}
    virtual void ejectSucceeded(HVDiskArbitration*, Disk) {}
    virtual void ejectFailed(HVDiskArbitration*, Disk, uint32_t errorCode, const std::string& reason) {}
    virtual void claimSucceeded(HVDiskArbitration*, Disk) {}
    virtual void claimFailed(HVDiskArbitration*, Disk, uint32_t errorCode, const std::string& reason) {}
    virtual void renameSucceeded(HVDiskArbitration*, Disk) {}
    virtual void renameFailed(HVDiskArbitration*, Disk, uint32_t errorCode, const std::string& reason) {}
};

// A run loop is named by an identity; the main thread's queue is the one
// that delivers.
using HVRunLoop = const void*;

class HVDiskArbitration : public std::enable_shared_from_this<HVDiskArbitration> {
public:
    struct Options {
        HVRegistryPaths paths;
        HVDiskRegistry::PropertySource properties;  // default: libudev and libblkid
        HVDiskActions::Backend actions = HVDiskActions::Backend::Automatic;
        int rescanIntervalMs = 500;
        // open(2) of a device node for claims (tests refuse it to stand for
        // a user without permission); default ::open.
        std::function<int(const std::string& node, int flags)> openDevice;
    };

    // Raises HVException "diskArbitrationNotAvailable" ("Unable to connect
    // to Disk Arbitration") when the block devices cannot be read.
    static std::shared_ptr<HVDiskArbitration> create();
    static std::shared_ptr<HVDiskArbitration> create(Options options);
    explicit HVDiskArbitration(Options options);
    ~HVDiskArbitration();
    HVDiskArbitration(const HVDiskArbitration&) = delete;
    HVDiskArbitration& operator=(const HVDiskArbitration&) = delete;

    // The service session, used by disks to look themselves up again.
    HVDiskRegistry& session() { return *registry_; }

    HVDiskArbitrationDelegate* delegate() const { return delegate_; }
    void setDelegate(HVDiskArbitrationDelegate* delegate);

    static HVRunLoop mainRunLoop();
    void scheduleInRunLoop(HVRunLoop runLoop, const std::string& mode);
    void unscheduleFromRunLoop(HVRunLoop runLoop, const std::string& mode);
    struct Schedule {
        HVRunLoop runLoop;
        std::string mode;
        bool approval;
    };
    const std::vector<Schedule>& scheduledRunLoops() const { return scheduled_; }
    bool hasApprovalSession() const { return approvalSession_; }

    std::shared_ptr<HVDisk> diskFromBSDName(const std::string& name);
    std::shared_ptr<HVDisk> diskFromBSDNameInUTF8String(const char* name);
    std::shared_ptr<HVDisk> diskFromIOMedia(const std::string& sysfsPath);

    static std::string stringForErrorCode(uint32_t code);

    // Asynchronous requests; outcomes reach the delegate on the main thread.
    // Unmounting a volume that is not mounted succeeds.
    void mountDisk(const std::shared_ptr<HVDisk>& disk, const std::string& path, uint32_t options);
    void unmountDisk(const std::shared_ptr<HVDisk>& disk, uint32_t options);
    void ejectDisk(const std::shared_ptr<HVDisk>& disk, uint32_t options);
    // A claim is an exclusive open (O_EXCL) of the whole disk, held until
    // released; the kernel then refuses mounts and other exclusive opens.
    void claimDisk(const std::shared_ptr<HVDisk>& disk, uint32_t options);
    // Where an exclusive open that the kernel refuses for lack of
    // permission is asked for instead (diskgrant's claim, through the
    // device opener): a read-write descriptor, or -1 with errno.
    using ExclusiveOpener = std::function<int(const std::string& node)>;
    void setExclusiveOpener(ExclusiveOpener opener);
    // An exclusive descriptor of a node: read-write, else through the
    // exclusive opener when the open is refused for lack of permission,
    // else read-only; -1 with errno (EBUSY: someone else has it).
    int openExclusive(const std::string& node);
    // The error of the last claim of a whole disk when it failed; none while
    // a newer claim runs, or when it succeeded.
    std::optional<int> claimError(const std::string& wholeDiskName) const;
    void renameDisk(const std::shared_ptr<HVDisk>& disk, const std::string& name, uint32_t options);
    void releaseDisk(HVDisk& disk);
    // The claim's exclusive read-write descriptor of the whole disk, or -1.
    int claimDescriptor(const std::string& wholeDiskName) const;

    // Rescans the devices now (tests, and callers that just changed a disk).
    void rescan() { events_->rescan(); }

    // Where "Lost reference to disk" and similar lines go (default: stderr).
    static void setLogSink(std::function<void(const std::string&)> sink);
    static void log(const std::string& line);

private:
    struct Request;
    void setApproval(bool needed);
    void maybeFirstBurst();
    void report(const std::vector<HVDiskEvent>& events, uint64_t generation);
    void deliver(const HVDiskEvent& e, uint64_t generation);
    void runRequest(std::shared_ptr<HVDisk> disk, std::function<HVDAResult()> work,
                    std::function<void(HVDiskArbitrationDelegate*, std::shared_ptr<HVDisk>, const HVDAResult&)> done);
    HVDiskActions::Target targetFor(HVDisk& disk);
    std::shared_ptr<HVDisk> diskForNode(const HVBlockNode& node, std::optional<Value> description);

    Options options_;
    std::shared_ptr<HVDiskRegistry> registry_;
    std::unique_ptr<HVDiskEvents> events_;
    HVDiskActions actions_;
    HVDiskArbitrationDelegate* delegate_ = nullptr;
    std::vector<Schedule> scheduled_;
    bool approvalSession_ = false;
    bool appearedRegistered_ = false;
    bool burstPending_ = false;
    std::atomic<bool> delivering_{false};
    std::atomic<uint64_t> generation_{0};
    mutable std::mutex claimLock_;
    std::map<std::string, int> claims_;
    std::map<std::string, int> claimErrors_;
    ExclusiveOpener exclusiveOpener_;
    // The threads of mount, unmount, eject, claim and rename requests:
    // joined before the session goes.
    HVThreadGroup requestThreads_;
};
