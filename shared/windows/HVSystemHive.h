// The SYSTEM hive of a Windows installation, read whole from its volume,
// with its MountedDevices key: the one reading of it that the MountedDevices
// fix-up (which writes changed values back in place) and the MountedDevices
// window (which only shows them) share, with the same size limit and the
// same log lines for each way it can fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/windows/HVFile.h"

class HVFileSystem;
struct winreg_hive;
struct winreg_key;

class HVSystemHive {
public:
    ~HVSystemHive();
    HVSystemHive(const HVSystemHive&) = delete;
    HVSystemHive& operator=(const HVSystemHive&) = delete;

    // "<windowsDirectory>/SYSTEM32/CONFIG/SYSTEM" of the volume, opened for
    // writing in place or only for reading; null (after the log line) when
    // the file is missing, above the size limit, unreadable, no hive, or has
    // no MountedDevices key.
    static std::unique_ptr<HVSystemHive> openMountedDevices(HVFileSystem& fileSystem,
                                                            const std::string& windowsDirectory, bool forWriting);
    // "WINDOWS" for "/Windows/", "windows" or "/WINDOWS": one directory.
    static std::string normalisedDirectory(const std::string& windowsDirectory);

    HVFile& file() const { return *file_; }
    std::vector<uint8_t>& image() { return image_; }
    const winreg_hive* hive() const { return hive_; }
    const winreg_key* mountedDevices() const { return devices_; }

    // MountedDevices' values, as many as the image can hold.
    uint32_t valueCount() const;
    // The data of the value at an index (its length in *length, its name in
    // `name` when given: at most 255 bytes, else none); null when unreadable.
    uint8_t* valueAtIndex(uint32_t index, uint32_t* length, std::string* name = nullptr) const;
    // Where in the file a byte of the image lies.
    uint64_t fileOffsetOf(const uint8_t* byte) const { return static_cast<uint64_t>(byte - image_.data()); }

private:
    HVSystemHive() = default;
    std::unique_ptr<HVFile> file_;
    std::vector<uint8_t> image_;
    winreg_hive* hive_ = nullptr;
    const winreg_key* devices_ = nullptr;
};
