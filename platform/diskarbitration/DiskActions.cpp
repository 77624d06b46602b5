#include "platform/diskarbitration/DiskActions.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "platform/diskarbitration/DAStatus.h"
#include "platform/diskarbitration/DeviceNames.h"
#include "platform/diskarbitration/MountTable.h"

namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";

struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};
struct Msg {
    sd_bus_message* m = nullptr;
    ~Msg() {
        if (m) sd_bus_message_unref(m);
    }
};
struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
};

constexpr const char* kNotRunning = "udisks2 is not running";

HVDAResult busFailure(const BusError& err, int rc) {
    HVDAResult r;
    const char* name = sd_bus_error_is_set(&err.e) && err.e.name ? err.e.name : "";
    if (std::strcmp(name, "org.freedesktop.DBus.Error.ServiceUnknown") == 0 ||
        std::strcmp(name, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0) {
        r.status = HVDAStatus::NotReady;
        r.reason = kNotRunning;
        return r;
    }
    if (sd_bus_error_is_set(&err.e)) {
        r.status = hv_da_status_for_dbus_error(err.e.name ? err.e.name : "");
        r.reason = err.e.message ? err.e.message : err.e.name;
    } else {
        r.status = hv_da_status_for_errno(rc < 0 ? -rc : EIO);
        r.reason = strerror(rc < 0 ? -rc : EIO);
    }
    return r;
}

// Appends an a{sv} holding the Booleans and strings given.
int appendOptions(sd_bus_message* m, const std::vector<std::pair<std::string, bool>>& bools) {
    int rc = sd_bus_message_open_container(m, 'a', "{sv}");
    for (auto& [k, v] : bools) {
        if (rc >= 0) rc = sd_bus_message_append(m, "{sv}", k.c_str(), "b", int(v));
    }
    if (rc >= 0) rc = sd_bus_message_close_container(m);
    return rc;
}

int openBus(Bus& b) { return sd_bus_open_system(&b.bus); }

// No system bus at all: udisks2 cannot be running either.
HVDAResult noBus(int rc) {
    HVDAResult r;
    r.status = HVDAStatus::NotReady;
    r.reason = std::string(kNotRunning) + " (no system bus: " + strerror(rc < 0 ? -rc : EIO) + ")";
    return r;
}

constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";

// Resolves a device node to udisks' block object path.
int resolveBlock(sd_bus* bus, const std::string& node, std::string* objectPath, BusError& err) {
    Msg call, reply;
    int rc = sd_bus_message_new_method_call(bus, &call.m, kService, "/org/freedesktop/UDisks2/Manager",
                                            "org.freedesktop.UDisks2.Manager", "ResolveDevice");
    if (rc >= 0) rc = sd_bus_message_append(call.m, "a{sv}", 1, "path", "s", node.c_str());
    if (rc >= 0) rc = appendOptions(call.m, {});
    if (rc >= 0) rc = sd_bus_call(bus, call.m, 25 * 1000000ull, &err.e, &reply.m);
    if (rc < 0) return rc;
    rc = sd_bus_message_enter_container(reply.m, 'a', "o");
    const char* path = nullptr;
    if (rc >= 0) rc = sd_bus_message_read(reply.m, "o", &path);
    if (rc <= 0 || !path) {
        sd_bus_error_set(&err.e, kUnknownObject, ("No udisks2 object for " + node).c_str());
        return -ENOENT;
    }
    *objectPath = path;
    return 0;
}

// Reads an object-path property (Block.Drive is of D-Bus type "o").
int getObjectPathProperty(sd_bus* bus, const std::string& path, const char* iface, const char* name,
                          std::string* out, BusError& err) {
    Msg reply;
    int rc = sd_bus_get_property(bus, kService, path.c_str(), iface, name, &err.e, &reply.m, "o");
    if (rc < 0) return rc;
    const char* p = nullptr;
    rc = sd_bus_message_read(reply.m, "o", &p);
    if (rc < 0) return rc;
    if (p) *out = p;
    return 0;
}

// Calls method(a{sv} options) or method(s, a{sv}) on an object.
// `unknown` (when given) tells whether udisks2 runs but knows no object for
// the node (as when no udev daemon told it of the device).
HVDAResult callUDisks(const std::string& node, const char* iface, const char* method,
                      std::vector<std::pair<std::string, bool>> options, const std::string* stringArg = nullptr,
                      bool onDrive = false, bool* unknown = nullptr) {
    Bus b;
    BusError err;
    if (unknown) *unknown = false;
    int rc = openBus(b);
    if (rc < 0) return noBus(rc);
    std::string obj;
    rc = resolveBlock(b.bus, node, &obj, err);
    if (rc < 0) {
        if (unknown && sd_bus_error_has_name(&err.e, kUnknownObject)) *unknown = true;
        return busFailure(err, rc);
    }
    if (onDrive) {
        std::string drive;
        rc = getObjectPathProperty(b.bus, obj, "org.freedesktop.UDisks2.Block", "Drive", &drive, err);
        if (rc < 0) return busFailure(err, rc);
        if (drive.empty() || drive == "/") {
            HVDAResult r;
            r.status = HVDAStatus::Unsupported;
            r.reason = "No drive to eject for " + node;
            return r;
        }
        obj = drive;
    }
    Msg call, reply;
    rc = sd_bus_message_new_method_call(b.bus, &call.m, kService, obj.c_str(), iface, method);
    if (rc >= 0 && stringArg) rc = sd_bus_message_append(call.m, "s", stringArg->c_str());
    if (rc >= 0) rc = appendOptions(call.m, options);
    if (rc >= 0) rc = sd_bus_call(b.bus, call.m, 120 * 1000000ull, &err.e, &reply.m);
    if (rc < 0) return busFailure(err, rc);
    HVDAResult r;
    if (std::strcmp(method, "Mount") == 0) {
        const char* p = nullptr;
        if (sd_bus_message_read(reply.m, "s", &p) >= 0 && p) r.mountPath = p;
    }
    return r;
}

HVDAResult errnoResult(int err, const std::string& what) {
    HVDAResult r;
    r.status = hv_da_status_for_errno(err);
    r.reason = what + ": " + strerror(err);
    return r;
}

// A folder name from a label: no slashes, no leading dots, printable only.
std::string safeFolderName(const std::string& label, const std::string& fallback) {
    std::string s;
    for (unsigned char c : label) s.push_back(c < 0x20 || c == '/' || c == 0x7f ? '_' : static_cast<char>(c));
    while (!s.empty() && s[0] == '.') s.erase(0, 1);
    if (s.empty() || s.size() > 200) s = fallback;
    return s;
}

std::vector<std::string> mountTargetsOf(const std::string& node) {
    std::vector<std::string> out;
    struct stat st;
    if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return out;
    auto table = HVMountTable::read();
    if (!table) return out;
    for (auto& m : table->mounts)
        if (m.devno == st.st_rdev) out.push_back(m.target);
    return out;
}

// Where the root-only fallback mounts volumes, one folder each.
constexpr const char* kFallbackBase = "/run/media/root";

// The folders the fallback made, removed again when their volume goes.
std::mutex gMadeLock;
std::set<std::string> gMade;

// Makes a new folder for a volume: the label, else the device's name, with
// 1, 2, ... appended while that name is taken. mkdir decides, so two volumes
// of one label never share a folder, even when mounted at the same moment.
bool makeMountFolder(const std::string& name, std::string* where, int* err) {
    std::error_code ec;
    std::filesystem::create_directories(kFallbackBase, ec);
    if (ec) {
        *err = ec.value();
        *where = kFallbackBase;
        return false;
    }
    for (unsigned n = 0; n < 10000; ++n) {
        std::string candidate = std::string(kFallbackBase) + "/" + name + (n ? std::to_string(n) : "");
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            *where = candidate;
            std::lock_guard g(gMadeLock);
            gMade.insert(candidate);
            return true;
        }
        if (errno != EEXIST) {
            *err = errno;
            *where = candidate;
            return false;
        }
    }
    *err = EEXIST;
    *where = std::string(kFallbackBase) + "/" + name;
    return false;
}

void removeMadeFolder(const std::string& where) {
    std::lock_guard g(gMadeLock);
    if (!gMade.count(where)) return;
    // Only an empty folder that nothing is mounted on goes (rmdir refuses others).
    if (::rmdir(where.c_str()) == 0 || errno == ENOENT) gMade.erase(where);
}

// Whether the mount at index i is the one a path lookup of its target meets:
// no later mount (other than those already gone) sits on the same folder or
// on a folder above it.
bool isTopMount(const std::vector<HVMountEntry>& mounts, size_t i, const std::set<size_t>& gone) {
    const std::string& t = mounts[i].target;
    for (size_t j = i + 1; j < mounts.size(); ++j) {
        if (gone.count(j)) continue;
        const std::string& o = mounts[j].target;
        if (o == t) return false;
        std::string above = o == "/" ? o : o + "/";
        if (t.compare(0, above.size(), above) == 0) return false;
    }
    return true;
}

// Unmounts every mount of the device, by device: each mount point is
// unmounted only while the device's own mount is the top one there.
HVDAResult sysUnmount(const std::string& node, uint32_t options) {
    struct stat st;
    std::optional<HVMountTable> table;
    if (stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) table = HVMountTable::read();
    std::vector<size_t> ours;
    if (table)
        for (size_t i = 0; i < table->mounts.size(); ++i)
            if (table->mounts[i].devno == st.st_rdev) ours.push_back(i);
    if (ours.empty()) {
        HVDAResult r;
        r.status = HVDAStatus::NotMounted;
        r.reason = node + " is not mounted";
        return r;
    }
    std::set<size_t> gone;
    for (auto it = ours.rbegin(); it != ours.rend(); ++it) {
        const std::string& target = table->mounts[*it].target;
        if (!isTopMount(table->mounts, *it, gone)) {
            HVDAResult r;
            r.status = HVDAStatus::Busy;
            r.reason = "Another volume is mounted over " + target + ", where " + node + " is mounted";
            return r;
        }
        int flags = (options & HVDAOption::Force) ? MNT_FORCE : 0;
        if (umount2(target.c_str(), flags | UMOUNT_NOFOLLOW) != 0) return errnoResult(errno, "umount " + target);
        gone.insert(*it);
        removeMadeFolder(target);
    }
    return {};
}

}  // namespace

bool HVDiskActions::udisksAvailable() {
    Bus b;
    if (openBus(b) < 0) return false;
    int rc = sd_bus_get_name_creds(b.bus, kService, 0, nullptr);
    if (rc >= 0) return true;
    // The service may be activatable but not running yet.
    BusError err;
    Msg reply;
    rc = sd_bus_call_method(b.bus, kService, "/org/freedesktop/UDisks2/Manager", "org.freedesktop.DBus.Peer", "Ping",
                            &err.e, &reply.m, "");
    return rc >= 0;
}

bool HVDiskActions::useUDisks() const {
    switch (backend_) {
        case Backend::UDisks: return true;
        case Backend::SystemCalls: return false;
        case Backend::Automatic: return geteuid() != 0 || udisksAvailable();
    }
    return false;
}

bool HVDiskActions::fallBackToSystemCalls(bool unknown) const {
    return unknown && backend_ == Backend::Automatic && geteuid() == 0;
}

HVDAResult HVDiskActions::mount(const Target& t, const std::string& path, uint32_t options) {
    if (useUDisks() && path.empty()) {
        bool unknown = false;
        auto r = callUDisks(t.node, "org.freedesktop.UDisks2.Filesystem", "Mount", {}, nullptr, false, &unknown);
        if (!fallBackToSystemCalls(unknown)) return r;
    }
    if (geteuid() != 0) {
        HVDAResult r;
        r.status = path.empty() ? HVDAStatus::NotPrivileged : HVDAStatus::Unsupported;
        r.reason = path.empty() ? "Mounting needs udisks2 or root" : "Mounting at a chosen path needs root";
        return r;
    }
    if (t.fsType.empty()) return errnoResult(EINVAL, "No filesystem on " + t.node);
    std::string where = path;
    bool made = false;
    if (where.empty()) {
        std::string name = hv_kernel_name_for_node(t.node);
        int err = 0;
        if (!makeMountFolder(safeFolderName(t.label, name.empty() ? "disk" : name), &where, &err))
            return errnoResult(err, "mkdir " + where);
        made = true;
    }
    if (::mount(t.node.c_str(), where.c_str(), t.fsType.c_str(), MS_NOSUID | MS_NODEV, nullptr) != 0) {
        int err = errno;
        if (made) removeMadeFolder(where);
        return errnoResult(err, "mount " + t.node);
    }
    HVDAResult r;
    r.mountPath = where;
    return r;
}

HVDAResult HVDiskActions::unmount(const Target& t, uint32_t options) {
    if (useUDisks()) {
        bool unknown = false;
        auto r = callUDisks(t.node, "org.freedesktop.UDisks2.Filesystem", "Unmount",
                            {{"force", (options & HVDAOption::Force) != 0}}, nullptr, false, &unknown);
        if (!fallBackToSystemCalls(unknown)) return r;
    }
    if (geteuid() != 0) {
        HVDAResult r;
        r.status = HVDAStatus::NotPrivileged;
        r.reason = "Unmounting needs udisks2 or root";
        return r;
    }
    return sysUnmount(t.node, options);
}

HVDAResult HVDiskActions::eject(const Target& whole, const std::vector<Target>& members, uint32_t options) {
    bool loop = hv_kernel_name_for_node(whole.node).compare(0, 4, "loop") == 0;
    if (useUDisks()) {
        bool unknown = false;
        HVDAResult r;
        for (auto& m : members) {
            if (mountTargetsOf(m.node).empty()) continue;
            r = callUDisks(m.node, "org.freedesktop.UDisks2.Filesystem", "Unmount",
                           {{"force", (options & HVDAOption::Force) != 0}}, nullptr, false, &unknown);
            if (!r.ok()) break;
        }
        if (r.ok()) {
            if (loop)
                r = callUDisks(whole.node, "org.freedesktop.UDisks2.Loop", "Delete", {}, nullptr, false, &unknown);
            else
                r = callUDisks(whole.node, "org.freedesktop.UDisks2.Drive", "Eject", {}, nullptr, true, &unknown);
        }
        if (!fallBackToSystemCalls(unknown)) return r;
    }
    if (geteuid() != 0) {
        HVDAResult r;
        r.status = HVDAStatus::NotPrivileged;
        r.reason = "Ejecting needs udisks2 or root";
        return r;
    }
    for (auto& m : members) {
        if (mountTargetsOf(m.node).empty()) continue;
        auto r = sysUnmount(m.node, options);
        if (!r.ok()) return r;
    }
    int fd = open(whole.node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errnoResult(errno, "open " + whole.node);
    int rc = -1, err = ENOTSUP;
    if (loop) {
        rc = ioctl(fd, LOOP_CLR_FD, 0);
        err = errno;
    } else if (hv_kernel_name_for_node(whole.node).compare(0, 2, "sr") == 0) {
        rc = ioctl(fd, CDROMEJECT, 0);
        err = errno;
    }
    close(fd);
    if (rc != 0) return errnoResult(err, "eject " + whole.node);
    return {};
}

HVDAResult HVDiskActions::rename(const Target& t, const std::string& newName) {
    if (useUDisks())
        return callUDisks(t.node, "org.freedesktop.UDisks2.Filesystem", "SetLabel", {}, &newName);
    HVDAResult r;
    r.status = HVDAStatus::Unsupported;
    r.reason = "Renaming a volume needs udisks2";
    return r;
}
