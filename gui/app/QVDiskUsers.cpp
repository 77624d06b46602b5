/*
 * Finds the processes that keep a disk busy and words them for the user. processesUsingDisk asks
 * the helper first and falls back to walk, which has the dg_ functions write a listing into a
 * memory file and parses it back into records. describe then joins such records into one line of
 * text.
 */
#include "gui/app/QVDiskUsers.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "authorization/dg_listing.h"
#include "base/Format.h"
#include "base/Localize.h"

std::optional<std::vector<QVDiskProcess>> QVDiskUsers::walk(const std::string& device, const std::string& sys,
                                                            const std::string& proc) {
    struct stat st;
    if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    dg_targets targets;
    std::memset(&targets, 0, sizeof targets);
    const std::string mountinfo = proc + "/self/mountinfo", swaps = proc + "/swaps";
    // The targets come from the device number, not the path, so the block device check above has
    // to come first.
    dg_collect_targets(st.st_rdev, sys.c_str(), mountinfo.c_str(), swaps.c_str(), &targets);
    // A file in memory gives the writer a descriptor without leaving anything on disk; it vanishes
    // once closed.
    const int fd = ::memfd_create("quorvane-disk-users", MFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Writing leaves the offset at the end, so without the seek back the read below would find
    // nothing.
    if (dg_write_users(fd, &targets, proc.c_str(), ::getpid(), 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // Records of three lines: "p<pid>", "c<command>", "L<login>".
    std::vector<QVDiskProcess> out;
    QVDiskProcess p;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.empty()) continue;
        const std::string value = line.substr(1);
        switch (line[0]) {
        // "p" starts a fresh record and "L" completes it: "p42", "csleep", "Lann" gives one
        // process, while a record without its "L" line is dropped.
        case 'p': p = QVDiskProcess{value, {}, {}}; break;
        case 'c': p.processName = value; break;
        case 'L':
            p.user = value;
            out.push_back(p);
            break;
        default: break;
        }
    }
    return out;
}

std::optional<std::vector<QVDiskProcess>> QVDiskUsers::processesUsingDisk(const std::string& device,
                                                                          QVAuthorisationController* diskgrant) {
    // An empty list from the helper is still an answer; only a missing one leads to the walk.
    if (diskgrant)
        if (auto listed = diskgrant->processesUsingDisk(device)) return listed;
    return walk(device);
}

std::string QVDiskUsers::describe(const std::vector<QVDiskProcess>& processes) {
    std::string out;
    for (const QVDiskProcess& p : processes) {
        if (!out.empty()) out += ", ";
        if (p.processID == "0")
            out += hv::format(HVLocalized("the system (%@)"), p.processName);
        else
            out += hv::format(HVLocalized("%@ (process %@, user %@)"), p.processName, p.processID, p.user);
    }
    return out;
}
