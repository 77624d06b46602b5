/*
 * Holds stateless decisions about disks, all worked out from the arguments alone. One matches a
 * mount path against fixed lists, one tests a set of changed keys, and one composes an alert text
 * from a reason or an error code.
 */
#include "gui/app/QVDiskRules.h"

#include <algorithm>
#include <cstdio>

#include "base/Localize.h"
#include "platform/diskarbitration/DiskDescriptionKeys.h"

namespace QVDiskRules {

bool isSystemMountPoint(const std::string& path) {
    static const char* const exact[] = {"/",        "/usr",  "/var", "/boot",     "/boot/efi", "/home",
                                        "/opt",     "/srv",  "/tmp", "/media",    "/mnt",      "/run/media",
                                        "/cdrom"};
    static const char* const prefixes[] = {"/run/live/", "/lib/live/"};
    for (const char* e : exact)
        if (path == e) return true;
    // rfind with position 0 looks only at the start, so "/run/live/medium" matches while
    // "/run/live" without the final slash does not.
    for (const char* p : prefixes)
        if (path.rfind(p, 0) == 0) return true;
    return false;
}

bool changeKeepsSelection(const std::vector<std::string>& changedKeys) {
    // An empty list of keys also counts as keeping the selection.
    return std::all_of(changedKeys.begin(), changedKeys.end(), [](const std::string& k) {
        return k == HVDiskKey::VolumeName || k == HVDiskKey::MediaIcon || k == HVDiskKey::VolumePath;
    });
}

std::string failureText(const std::string& reason, uint32_t errorCode, const std::string& codeText) {
    std::string why = reason;
    if (why.empty()) {
        // The template is ours; the code's text is only ever inserted.
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", errorCode);
        std::string t = HVLocalized("No reason was given; the error code provided by the system was 0x%08x (%@).");
        // The code goes in before the system's text, so nothing inside that text is taken for a
        // placeholder. Error 5 becomes "0x00000005".
        if (auto at = t.find("0x%08x"); at != std::string::npos) t.replace(at, 6, code);
        if (auto at = t.find("%@"); at != std::string::npos) t.replace(at, 2, codeText);
        why = t;
    }
    return why + HVLocalized("\n\nUsually this type of error means that something else is using the disk.  Try closing "
                             "other programs or disabling file indexing for the disk in question.");
}

}  // namespace QVDiskRules
