#include "shared/windows/MountedDevicesList.h"

#include <cstring>

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/windows/HVSystemHive.h"

namespace {
constexpr const char kVolumePrefix[] = "\\??\\Volume{";
constexpr const char kDrivePrefix[] = "\\DosDevices\\";
constexpr size_t kGUIDLength = 36;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
}  // namespace

const std::optional<std::string>* MountedDevicesRow::column(const std::string& identifier) const {
    if (identifier == "uuid") return &uuid;
    if (identifier == "drive") return &drive;
    if (identifier == "disk") return &disk;
    if (identifier == "partition") return &partition;
    return nullptr;
}

std::vector<MountedDevicesRow> MountedDevicesList::rows(const std::vector<MountedDevicesValue>& values,
                                                        const MountedDevicesDisk& chosen, const NextDisk& nextDisk) {
    std::vector<MountedDevicesRow> rows;
    std::map<std::array<uint8_t, 12>, size_t> index;
    // Disks by signature, and the disks looked at (the chosen one first).
    std::vector<MountedDevicesDisk> disks{chosen};
    std::map<uint32_t, size_t> bySignature;
    if (chosen.signature) bySignature[*chosen.signature] = 0;
    bool allLookedAt = false;

    for (const MountedDevicesValue& v : values) {
        if (v.data.size() != 12) continue;
        std::array<uint8_t, 12> key;
        std::memcpy(key.data(), v.data.data(), 12);
        auto [at, made] = index.emplace(key, rows.size());
        if (made) {
            rows.emplace_back();
            rows.back().key = key;
        }
        MountedDevicesRow& row = rows[at->second];
        if (startsWith(v.name, kVolumePrefix))
            row.uuid = v.name.substr(std::strlen(kVolumePrefix), kGUIDLength);
        else if (startsWith(v.name, kDrivePrefix))
            row.drive = v.name.substr(std::strlen(kDrivePrefix));

        const uint32_t signature = le32(key.data());
        const uint64_t offset = le64(key.data() + 4);
        auto known = bySignature.find(signature);
        while (known == bySignature.end() && !allLookedAt) {
            std::optional<MountedDevicesDisk> next = nextDisk ? nextDisk() : std::nullopt;
            if (!next) {
                allLookedAt = true;
                break;
            }
            disks.push_back(std::move(*next));
            if (disks.back().signature && !bySignature.count(*disks.back().signature))
                bySignature[*disks.back().signature] = disks.size() - 1;
            known = bySignature.find(signature);
        }
        std::optional<std::string> partition;
        if (known != bySignature.end()) {
            const MountedDevicesDisk& disk = disks[known->second];
            row.disk = disk.name;
            for (const auto& [base, name] : disk.partitions)
                if (base == offset) {
                    partition = name;
                    break;
                }
        }
        row.partition = partition ? *partition
                                  : hv::format(HVLocalized("partition at %llu blocks"),
                                               static_cast<unsigned long long>(offset / 512));
    }
    return rows;
}

std::vector<MountedDevicesValue> MountedDevicesList::values(const HVSystemHive& hive) {
    std::vector<MountedDevicesValue> out;
    const uint32_t count = hive.valueCount();
    for (uint32_t i = 0; i < count; i++) {
        MountedDevicesValue v;
        uint32_t length = 0;
        const uint8_t* data = hive.valueAtIndex(i, &length, &v.name);
        if (!data) continue;
        v.data.assign(data, data + length);
        out.push_back(std::move(v));
    }
    return out;
}
