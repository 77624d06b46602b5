#include "platform/diskarbitration/DiskRegistry.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <tuple>

#include <blkid/blkid.h>
#include <fcntl.h>
#include <libudev.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

#include "platform/diskarbitration/DeviceNames.h"
#include "platform/diskarbitration/DiskDescriptionKeys.h"
#include "platform/diskarbitration/UdevLock.h"

namespace fs = std::filesystem;

namespace {

std::string trim(std::string s) {
    auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && sp(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t i = 0;
    while (i < s.size() && sp(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

const std::string* prop(const HVDeviceProperties& p, const char* key) {
    auto it = p.find(key);
    return it == p.end() || it->second.empty() ? nullptr : &it->second;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The properties libblkid finds on the device, under udev's names.
HVDeviceProperties blkidProbe(const std::string& node) {
    HVDeviceProperties out;
    blkid_probe pr = blkid_new_probe_from_filename(node.c_str());
    if (!pr) return out;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
                                              BLKID_SUBLKS_USAGE | BLKID_SUBLKS_VERSION);
    blkid_probe_enable_partitions(pr, 1);
    blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
    if (blkid_do_safeprobe(pr) == 0) {
        static const std::pair<const char*, const char*> map[] = {
            {"TYPE", "ID_FS_TYPE"},
            {"LABEL", "ID_FS_LABEL"},
            {"UUID", "ID_FS_UUID"},
            {"USAGE", "ID_FS_USAGE"},
            {"VERSION", "ID_FS_VERSION"},
            {"PTTYPE", "ID_PART_TABLE_TYPE"},
            {"PTUUID", "ID_PART_TABLE_UUID"},
            {"PART_ENTRY_TYPE", "ID_PART_ENTRY_TYPE"},
            {"PART_ENTRY_NAME", "ID_PART_ENTRY_NAME"},
            {"PART_ENTRY_UUID", "ID_PART_ENTRY_UUID"},
            {"PART_ENTRY_NUMBER", "ID_PART_ENTRY_NUMBER"},
            {"PART_ENTRY_SCHEME", "ID_PART_ENTRY_SCHEME"},
        };
        for (auto& [b, u] : map) {
            const char* v = nullptr;
            if (blkid_probe_lookup_value(pr, b, &v, nullptr) == 0 && v) out[u] = v;
        }
    }
    blkid_free_probe(pr);
    return out;
}

}  // namespace

std::mutex& hv_udev_lock() {
    static std::mutex m;
    return m;
}

struct HVDiskRegistry::Udev {
    udev* ctx = nullptr;
    std::mutex lock;
    // Probe results by device number and media identity: diskseq and write
    // counters of the whole disk, size of the device.
    using Key = std::tuple<dev_t, std::string, std::string, uint64_t>;
    std::map<Key, HVDeviceProperties> probes;
    std::map<dev_t, Key> latest;  // the newest probe of each device
    ~Udev() {
        std::lock_guard g(hv_udev_lock());
        if (ctx) udev_unref(ctx);
    }
};

std::string hv_udev_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string hv_valid_utf8(const std::string& s) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Length and the range of the second byte, by the lead byte; the
        // ranges leave out overlong forms, surrogates and values past U+10FFFF.
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        size_t good = len ? 1 : 0;
        while (good < len && i + good < n) {
            const unsigned char b = static_cast<unsigned char>(s[i + good]);
            if (good == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
            ++good;
        }
        if (len && good == len) {
            out.append(s, i, len);
            i += len;
        } else {
            // One replacement for the longest start of a character found.
            out += kReplacement;
            i += good ? good : 1;
        }
    }
    return out;
}

std::optional<ValueData> hv_parse_uuid(const std::string& s) {
    if (s.size() != 36) return std::nullopt;
    ValueData out;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(s[i])) || !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

HVDiskRegistry::HVDiskRegistry(HVRegistryPaths paths, PropertySource source)
    : paths_(std::move(paths)), tree_(paths_.sysfs), source_(std::move(source)), prober_(blkidProbe),
      udev_(std::make_unique<Udev>()) {
    // The udev database describes the real devices only.
    if (!source_ && paths_.sysfs == "/sys") {
        std::lock_guard g(hv_udev_lock());
        udev_->ctx = udev_new();
    }
}

HVDiskRegistry::~HVDiskRegistry() = default;

bool HVDiskRegistry::isListedName(const std::string& n) {
    for (const char* p : {"ram", "zram", "dm-", "md", "fd", "nbd"}) {
        size_t l = std::char_traits<char>::length(p);
        if (n.compare(0, l, p) == 0) return false;
    }
    return true;
}

std::vector<HVBlockNode> HVDiskRegistry::devices() const {
    std::vector<HVBlockNode> out;
    for (auto& n : tree_.blockDevices()) {
        if (!isListedName(n.isPartition ? n.parentName : n.name)) continue;
        if (tree_.numericAttribute(n.name, "size").value_or(0) == 0) continue;
        out.push_back(n);
    }
    return out;
}

std::optional<HVBlockNode> HVDiskRegistry::device(const std::string& kernelName) const {
    return tree_.blockDevice(kernelName);
}

std::optional<HVMountTable> HVDiskRegistry::mountTable(HVError* error) const {
    return HVMountTable::read(paths_.mountinfo, paths_.swaps, error);
}

namespace {
// The write counters of a disk's I/O statistics (writes completed and
// merged, sectors written): they move whenever anything reaches the disk,
// through the disk itself or any of its partitions.
std::string writeCounters(const HVSysfsTree& tree, const std::string& whole) {
    std::istringstream in(tree.attribute(whole, "stat").value_or(""));
    std::string f[7];
    for (auto& v : f) in >> v;
    return f[4] + "/" + f[5] + "/" + f[6];
}

// udev's convention for probing a disk: a shared flock on the whole disk
// while the probe reads; a program rewriting the disk holds it exclusively
// (this program's claim does), and then the disk and its partitions stay
// closed. A partition opened by a probe is one the kernel can neither drop
// nor change, so a probe during a map write would leave the kernel with
// the old table.
class ProbeLock {
public:
    explicit ProbeLock(const std::string& wholeDiskNode) {
        if (wholeDiskNode.empty()) return;
        fd_ = ::open(wholeDiskNode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ >= 0 && ::flock(fd_, LOCK_SH | LOCK_NB) != 0) refused_ = errno == EWOULDBLOCK;
    }
    ~ProbeLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProbeLock(const ProbeLock&) = delete;
    ProbeLock& operator=(const ProbeLock&) = delete;
    bool refused() const { return refused_; }

private:
    int fd_ = -1;
    bool refused_ = false;
};
}  // namespace

bool HVDiskRegistry::mustNotWake(const HVBlockNode& node) const {
    const std::string whole = node.isPartition ? node.parentName : node.name;
    if (whole.compare(0, 2, "sr") == 0) return true;
    if (auto t = tree_.attribute(whole, "device/type"); t && trim(*t) == "5") return true;  // SCSI CD/DVD
    auto pm = tree_.attribute(whole, "device/power/runtime_status");
    return pm && trim(*pm) == "suspended";
}

HVDeviceProperties HVDiskRegistry::properties(const HVBlockNode& node, HVProbe probe) const {
    if (source_) return source_(node, probe == HVProbe::Fresh);
    HVDeviceProperties out;
    for (auto& [k, v] : tree_.uevent(node.name)) out[k] = v;
    bool haveDatabase = false;
    std::lock_guard g(udev_->lock);
    if (udev_->ctx) {
        std::lock_guard ug(hv_udev_lock());
        if (udev_device* d = udev_device_new_from_devnum(udev_->ctx, 'b', node.devno)) {
            haveDatabase = udev_device_get_is_initialized(d) > 0;
            for (auto* e = udev_device_get_properties_list_entry(d); e; e = udev_list_entry_get_next(e))
                if (udev_list_entry_get_value(e)) out[udev_list_entry_get_name(e)] = udev_list_entry_get_value(e);
            udev_device_unref(d);
        }
    }
    if (!haveDatabase) {
        // No udev daemon has probed the device: probe it ourselves (read-only).
        const std::string whole = node.isPartition ? node.parentName : node.name;
        Udev::Key key{node.devno, tree_.attribute(whole, "diskseq").value_or(""), writeCounters(tree_, whole),
                      tree_.numericAttribute(node.name, "size").value_or(0)};
        auto it = udev_->probes.find(key);
        // The last probe of the device while the medium is the same one
        // (diskseq and size), else none.
        auto lastOfThisMedium = [&] {
            auto last = udev_->latest.find(node.devno);
            if (last == udev_->latest.end() || std::get<1>(last->second) != std::get<1>(key) ||
                std::get<3>(last->second) != std::get<3>(key))
                return udev_->probes.end();
            return udev_->probes.find(last->second);
        };
        if (probe == HVProbe::Fresh || it == udev_->probes.end()) {
            if (probe == HVProbe::Idle && mustNotWake(node)) {
                // Left closed: the last probe stands.
                it = lastOfThisMedium();
            } else if (const ProbeLock lock(paths_.sysfs == "/sys" ? hv_device_node_for_name(whole) : std::string());
                       lock.refused()) {
                // A writer holds the disk (real devices only): left closed too.
                it = lastOfThisMedium();
            } else {
                if (udev_->probes.size() > 512) {
                    udev_->probes.clear();
                    udev_->latest.clear();
                }
                if (auto old = udev_->latest.find(node.devno); old != udev_->latest.end())
                    udev_->probes.erase(old->second);
                it = udev_->probes.insert_or_assign(key, prober_(hv_device_node_for_name(node.name))).first;
                udev_->latest[node.devno] = key;
            }
        }
        if (it != udev_->probes.end())
            for (auto& [k, v] : it->second) out.emplace(k, v);
    }
    return out;
}

std::set<dev_t> HVDiskRegistry::devicesUnder(const HVBlockNode& node) const {
    std::set<dev_t> out;
    std::vector<std::string> todo{node.name};
    if (!node.isPartition)
        for (auto& p : tree_.partitions(node.name)) todo.push_back(p);
    std::set<std::string> seen;
    while (!todo.empty()) {
        std::string n = todo.back();
        todo.pop_back();
        if (!seen.insert(n).second || seen.size() > 4096) continue;
        auto b = tree_.blockDevice(n);
        if (!b) continue;
        out.insert(b->devno);
        for (auto& h : tree_.holders(n)) todo.push_back(h);
    }
    return out;
}

dev_t HVDiskRegistry::resolveSwap(const HVSwapEntry& s) const {
    if (s.devno) return s.devno;
    std::string k = hv_kernel_name_for_node(s.path);
    if (k.empty()) return 0;
    auto b = tree_.blockDevice(k);
    return b ? b->devno : 0;
}

std::vector<HVDiskRegistry::MountUse> HVDiskRegistry::mountsUsing(const HVBlockNode& node,
                                                                  const HVMountTable& table) const {
    std::vector<MountUse> out;
    auto under = devicesUnder(node);
    for (auto& m : table.mounts)
        if (m.devno && under.count(m.devno)) out.push_back({hv_valid_utf8(m.source), hv_valid_utf8(m.target)});
    for (auto& s : table.swaps)
        if (dev_t d = resolveSwap(s); d && under.count(d))
            out.push_back({hv_valid_utf8(s.path), HVMountTable::kSwapMountPoint});
    return out;
}

namespace {
// Every text in a description, made valid UTF-8.
Value validTexts(const Value& v) {
    if (v.isString()) return Value(hv_valid_utf8(v.string()));
    if (const ValueDict* d = v.dictIf()) {
        ValueDict out;
        for (auto& [k, e] : *d) out[hv_valid_utf8(k)] = validTexts(e);
        return Value(std::move(out));
    }
    if (const ValueArray* a = v.arrayIf()) {
        ValueArray out;
        for (auto& e : *a) out.push_back(validTexts(e));
        return Value(std::move(out));
    }
    return v;
}
}  // namespace

Value HVDiskRegistry::describe(const HVBlockNode& node, const HVMountTable* mounts, HVProbe probe) const {
    using namespace HVDiskKey;
    ValueDict d;
    HVDeviceProperties p = properties(node, probe);
    const std::string whole = node.isPartition ? node.parentName : node.name;
    const auto wholeNode = node.isPartition ? tree_.blockDevice(whole) : std::optional<HVBlockNode>(node);

    d[MediaBSDName] = node.name;
    d[MediaBSDMajor] = uint64_t(major(node.devno));
    d[MediaBSDMinor] = uint64_t(minor(node.devno));
    if (wholeNode) d[MediaBSDUnit] = uint64_t(minor(wholeNode->devno));
    d[MediaSize] = tree_.numericAttribute(node.name, "size").value_or(0) * 512;
    d[MediaBlockSize] = tree_.numericAttribute(whole, "queue/logical_block_size").value_or(512);
    d[MediaWhole] = !node.isPartition;
    d[MediaLeaf] = node.isPartition || tree_.partitions(node.name).empty();
    d[MediaWritable] = tree_.numericAttribute(node.name, "ro").value_or(0) == 0;
    bool removable = tree_.numericAttribute(whole, "removable").value_or(0) != 0;
    const std::string* bus = prop(p, "ID_BUS");
    d[MediaRemovable] = removable;
    d[MediaEjectable] = removable || (bus && *bus == "usb");
    d[MediaKind] = "IOMedia";
    d[MediaPath] = node.syspath;
    if (auto seq = tree_.attribute(whole, "diskseq"); seq && !seq->empty()) d[MediaDiskSeq] = *seq;
    if (prop(p, "ID_CDROM")) d[MediaType] = "CD-ROM";

    // names and content
    if (node.isPartition) {
        if (auto* n = prop(p, "ID_PART_ENTRY_NAME")) d[MediaName] = hv_udev_decode(*n);
        else if (auto* pn = prop(p, "PARTNAME"))
            d[MediaName] = *pn;
        if (auto* t = prop(p, "ID_PART_ENTRY_TYPE")) d[MediaContent] = t->size() == 36 ? upper(*t) : *t;
    } else {
        std::string model, vendor;
        if (auto* m = prop(p, "ID_MODEL_ENC")) model = trim(hv_udev_decode(*m));
        else model = trim(tree_.attribute(whole, "device/model").value_or(""));
        if (auto* v = prop(p, "ID_VENDOR_ENC")) vendor = trim(hv_udev_decode(*v));
        else vendor = trim(tree_.attribute(whole, "device/vendor").value_or(""));
        if (vendor == "ATA") vendor.clear();  // libata's placeholder, not a maker
        // A vendor alone (virtio answers its PCI vendor number) names nothing.
        std::string name = model.empty() || vendor.empty() ? model : vendor + " " + model;
        d[MediaName] = name;
        if (auto* t = prop(p, "ID_PART_TABLE_TYPE")) {
            if (*t == "gpt") d[MediaContent] = "GUID_partition_scheme";
            else if (*t == "dos") d[MediaContent] = "FDisk_partition_scheme";
            else if (*t == "mac") d[MediaContent] = "Apple_partition_scheme";
            else d[MediaContent] = *t;
        } else if (auto* f = prop(p, "ID_FS_TYPE")) {
            d[MediaContent] = *f;
        }
    }

    // volume
    if (auto* t = prop(p, "ID_FS_TYPE")) d[VolumeKind] = *t;
    if (auto* u = prop(p, "ID_FS_USAGE")) d[VolumeMountable] = *u == "filesystem";
    if (auto* l = prop(p, "ID_FS_LABEL_ENC")) d[VolumeName] = hv_udev_decode(*l);
    else if (auto* l2 = prop(p, "ID_FS_LABEL")) d[VolumeName] = *l2;
    d[VolumeNetwork] = false;
    if (auto* u = prop(p, "ID_FS_UUID")) {
        if (auto b = hv_parse_uuid(*u)) d[VolumeUUID] = *b;
    }
    if (mounts) {
        for (auto& m : mounts->mounts)
            if (m.devno == node.devno) {
                d[VolumePath] = m.target;
                break;
            }
    }

    // device and bus, from the whole disk
    std::error_code ec;
    fs::path devLink = fs::path(tree_.root()) / "class/block" / whole / "device";
    if (fs::exists(devLink, ec)) {
        fs::path c = fs::canonical(devLink, ec);
        d[DevicePath] = ec ? devLink.string() : c.string();
        std::string leaf = c.filename().string();
        if (std::count(leaf.begin(), leaf.end(), ':') == 3) d[DeviceUnit] = uint64_t(std::strtoull(leaf.substr(leaf.rfind(':') + 1).c_str(), nullptr, 10));
    }
    if (!d.count(DeviceUnit)) d[DeviceUnit] = uint64_t(0);
    if (auto* m = prop(p, "ID_MODEL_ENC")) d[DeviceModel] = trim(hv_udev_decode(*m));
    else if (auto m2 = tree_.attribute(whole, "device/model"); m2 && !trim(*m2).empty()) d[DeviceModel] = trim(*m2);
    if (auto* v = prop(p, "ID_VENDOR_ENC")) d[DeviceVendor] = trim(hv_udev_decode(*v));
    else if (auto v2 = tree_.attribute(whole, "device/vendor"); v2 && !trim(*v2).empty()) d[DeviceVendor] = trim(*v2);
    if (auto* r = prop(p, "ID_REVISION")) d[DeviceRevision] = *r;
    else if (auto r2 = tree_.attribute(whole, "device/rev"); r2 && !trim(*r2).empty()) d[DeviceRevision] = trim(*r2);
    std::string protocol;
    if (bus) protocol = *bus;
    else if (whole.compare(0, 4, "nvme") == 0) protocol = "NVMe";
    else if (whole.compare(0, 2, "vd") == 0) protocol = "Virtio";
    else if (whole.compare(0, 4, "loop") == 0) protocol = "Virtual Interface";
    if (!protocol.empty()) d[DeviceProtocol] = protocol;
    bool external = removable || (bus && (*bus == "usb" || *bus == "ieee1394" || *bus == "mmc"));
    d[DeviceInternal] = !external;
    if (auto* w = prop(p, "ID_WWN")) d[DeviceGUID] = ValueData(w->begin(), w->end());
    if (auto* path = prop(p, "ID_PATH")) d[BusName] = *path;

    // icon, by freedesktop name
    std::string icon = "drive-harddisk";
    if (auto* h = prop(p, "UDISKS_ICON_NAME")) icon = *h;
    else if (prop(p, "ID_CDROM")) icon = "media-optical";
    else if (bus && *bus == "usb") icon = "drive-removable-media-usb";
    else if (removable) icon = "drive-removable-media";
    d[MediaIcon] = ValueDict{{IconName, icon}};
    // Labels, names, models and mount points are bytes from disks and
    // devices: every consumer gets valid text.
    return validTexts(Value(std::move(d)));
}
