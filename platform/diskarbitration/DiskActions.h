// Mount, unmount, eject and rename of disks: through udisks2 on the system
// bus, or with the mount system calls when running as root and udisks2 does
// not answer or does not know the device. Without udisks2 a request that
// needs it fails with NotReady, "udisks2 is not running". Calls block;
// callers run them off the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HVDAResult {
    uint32_t status = 0;     // HVDAStatus
    std::string reason;      // empty on success
    std::string mountPath;   // where a mount went
    bool ok() const { return status == 0; }
};

// Option bits, with the disk-arbitration service's values.
namespace HVDAOption {
inline constexpr uint32_t Whole = 0x00000001;  // mount / unmount every volume of the whole disk
inline constexpr uint32_t Force = 0x00080000;  // unmount even when busy
}  // namespace HVDAOption

class HVDiskActions {
public:
    enum class Backend { Automatic, UDisks, SystemCalls };

    explicit HVDiskActions(Backend backend = Backend::Automatic) : backend_(backend) {}

    // node: "/dev/NAME". fsType is the probed filesystem, needed by the
    // system-call path. For Whole requests, `members` lists the nodes of the
    // disk's partitions (and the disk itself) with their filesystem types.
    struct Target {
        std::string node;
        std::string fsType;
        std::string label;
    };
    HVDAResult mount(const Target& t, const std::string& path, uint32_t options);
    HVDAResult unmount(const Target& t, uint32_t options);
    HVDAResult eject(const Target& wholeDisk, const std::vector<Target>& members, uint32_t options);
    HVDAResult rename(const Target& t, const std::string& newName);

    // Whether udisks2 answers on the system bus (DBUS_SYSTEM_BUS_ADDRESS).
    static bool udisksAvailable();

private:
    bool useUDisks() const;
    // Automatic, as root, when udisks2 runs but does not know the device
    // (no udev daemon told it): the system calls do the work instead.
    bool fallBackToSystemCalls(bool unknown) const;
    Backend backend_;
};
