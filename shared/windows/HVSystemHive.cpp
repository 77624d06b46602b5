#include "shared/windows/HVSystemHive.h"

#include <algorithm>
#include <cstdlib>

#include "base/Format.h"
#include "shared/model/QVLog.h"
#include "shared/windows/HVFileSystem.h"
#include "shared/windows/PartitionMap+Windows.h"
#include "shared/windows/winreg.h"

namespace {
constexpr const char kSystemHiveInWindows[] = "SYSTEM32/CONFIG/SYSTEM";
// A value name of MountedDevices is at most this long.
constexpr size_t kMaximumValueName = 255;

std::string shownName(const PartitionObj& p) {
    const auto& stored = p.storedName();
    return stored && !stored->empty() ? *stored : p.description();
}
}  // namespace

HVSystemHive::~HVSystemHive() {
    std::free(hive_);
    if (file_) file_->closeFile();
}

std::string HVSystemHive::normalisedDirectory(const std::string& windowsDirectory) {
    std::string directory = HVFile::upperCasedPath(windowsDirectory);
    std::replace(directory.begin(), directory.end(), '\\', '/');
    while (!directory.empty() && directory.back() == '/') directory.pop_back();
    directory.erase(0, directory.find_first_not_of('/'));
    return directory;
}

std::unique_ptr<HVSystemHive> HVSystemHive::openMountedDevices(HVFileSystem& fs, const std::string& windowsDirectory,
                                                               bool forWriting) {
    const std::string directory = normalisedDirectory(windowsDirectory);
    const std::string path = "/" + (directory.empty() ? std::string() : directory + "/") + kSystemHiveInWindows;
    std::unique_ptr<HVSystemHive> h(new HVSystemHive);
    h->file_ = forWriting ? fs.fileForWritingAtPath(path) : fs.fileForReadingAtPath(path);
    if (!h->file_) {
        qv_log(hv::format("Unable to open SYSTEM hive file on %@", shownName(*fs.partition())));
        return nullptr;
    }
    if (h->file_->size() > kSystemHiveMaximumSize) {
        qv_log("SYSTEM hive file is too big");
        return nullptr;
    }
    auto bytes = h->file_->contents();
    if (!bytes) {
        qv_log("Failed to read SYSTEM registry file");
        return nullptr;
    }
    h->image_ = std::move(*bytes);
    h->hive_ = winreg_open(h->image_.data(), static_cast<uint32_t>(h->image_.size()));
    if (!h->hive_) {
        qv_log("Failed to open SYSTEM registry file");
        return nullptr;
    }
    h->devices_ = winreg_find_key(h->hive_, nullptr, "MountedDevices");
    if (!h->devices_) {
        qv_log("SYSTEM registry hive missing MountedDevices key");
        return nullptr;
    }
    return h;
}

uint32_t HVSystemHive::valueCount() const {
    // Each value takes at least a 4-byte list entry of the image.
    return std::min<uint32_t>(winreg_value_count(devices_), hive_->length / 4);
}

uint8_t* HVSystemHive::valueAtIndex(uint32_t index, uint32_t* length, std::string* name) const {
    char buffer[kMaximumValueName + 1];
    uint8_t* data = winreg_value_at_index(hive_, devices_, index, name ? buffer : nullptr, name ? sizeof buffer : 0,
                                          nullptr, length);
    if (data && name) *name = buffer;
    return data;
}
