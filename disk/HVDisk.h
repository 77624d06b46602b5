// One disk or partition as the disk-arbitration session reports it: its
// description through named accessors, device names, best name, current
// mounts and start-up disk flag, ATA geometry, and requests forwarded to the
// session. Made only by HVDiskArbitration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/Value.h"

class HVDiskArbitration;

// What identifies the device behind a disk object: its kernel name, device
// number and the kernel's diskseq of its media (empty when unknown).
struct HVDiskRef {
    std::string name;
    std::string parentName;  // the whole disk of a partition
    dev_t devno = 0;
    std::string diskSeq;
    bool isPartition = false;
};

class HVDisk : public std::enable_shared_from_this<HVDisk> {
public:
    // Made by the session (appeared and disappeared reports, look-ups).
    static std::shared_ptr<HVDisk> diskFromRef(HVDiskRef ref, std::shared_ptr<HVDiskArbitration> session,
                                               std::optional<Value> description = std::nullopt);
    HVDisk(HVDiskRef ref, std::shared_ptr<HVDiskArbitration> session, std::optional<Value> description);

    // The reference, or nothing once it was lost.
    const std::optional<HVDiskRef>& diskRef() const { return ref_; }
    const std::shared_ptr<HVDiskArbitration>& diskArbitration() const { return session_; }

    // The cached description; nil (a null Value) when the device is gone.
    Value properties();
    void flushCachedInformation();

    // Description accessors: "", false or 0 when the key is missing.
    std::string volumeKind();
    bool volumeIsMountable();
    std::string volumeName();
    bool volumeIsNetworked();
    std::string volumePath();  // the mount point (a file path)
    ValueData volumeUUID();
    uint32_t mediaBlockSize();
    uint32_t mediaBSDMajor();
    uint32_t mediaBSDMinor();
    uint32_t mediaBSDUnit();
    std::string mediaContent();
    bool mediaIsEjectable();
    Value mediaIconDictionary();
    std::string mediaKind();
    bool mediaIsLeaf();
    std::string mediaName();
    std::string mediaPath();
    bool mediaIsRemovable();
    uint64_t mediaSize();
    std::string mediaType();
    bool mediaIsWhole();
    bool mediaIsWritable();
    ValueData deviceGUID();
    bool deviceIsInternal();
    std::string deviceModel();
    std::string deviceVendor();
    std::string deviceRevision();
    std::string deviceProtocol();
    std::string devicePath();
    uint32_t deviceUnit();
    std::string busName();
    std::string busPath();

    // The sysfs path of the media (Linux's registry media object).
    std::string copyIOMediaObject();
    std::shared_ptr<HVDisk> wholeDisk();

    const std::string& mediaBSDName() const { return myBSDName_; }
    // "/dev/" + the kernel name; there is no raw twin on Linux.
    std::string diskDeviceName() const;
    std::string rawDiskDeviceName() const;

    std::string bestName();
    // {"Partition": source, "Mounted At": mount point} for every mount and
    // swap area on the disk, its partitions and their holders; nil when the
    // mount table cannot be read.
    Value currentMounts();
    bool isRootDevice();

    // {"Cylinders", "Heads", "Sectors"}, or nil.
    Value ataDiskGeometry();
    // The freedesktop icon name of the media.
    std::string mediaIconName();

    void mount();
    void mountAtPath(const std::string& path, uint32_t options);
    void unmount();
    void unmountWithOptions(uint32_t options);
    void eject();
    void ejectWithOptions(uint32_t options);
    void claim();
    void claimWithOptions(uint32_t options);
    void rename(const std::string& name);
    void rename(const std::string& name, uint32_t options);
    void unclaim();

    // Linux keeps no per-disk option bits: 0, and setting answers false.
    uint32_t options() const { return 0; }
    bool setOptions(uint32_t) { return false; }
    bool clearOptions(uint32_t) { return false; }

    size_t hash();
    bool isEqual(HVDisk& other);
    std::string description() const;
    std::shared_ptr<HVDisk> copy();

private:
    std::string stringKey(const char* key);
    bool boolKey(const char* key);
    uint64_t numberKey(const char* key);
    ValueData dataKey(const char* key);
    void buildMounts();

    std::shared_ptr<HVDiskArbitration> session_;
    std::optional<HVDiskRef> ref_;
    HVDiskRef identity_;  // kept when the reference is lost
    std::optional<Value> properties_;
    std::optional<std::string> bestName_;
    std::optional<Value> currentMounts_;
    bool isRootDevice_ = false;
    std::string myBSDName_;
};

// The best-name rules: a partition keeps its media name; a whole disk drops a
// trailing " Media", shows the "Apple Computer, Inc." prefix as "Apple", is
// trimmed, and an ancestor's product name (later ones higher up) overrides.
std::string hv_best_disk_name(const std::string& mediaName, bool whole,
                              const std::vector<std::string>& ancestorProductNames);
