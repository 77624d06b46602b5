#include "shared/windows/PartitionMap+Windows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "base/Format.h"
#include "base/text_conv.h"
#include "shared/gpt/GPTPartitionObj.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/QVLog.h"
#include "shared/windows/HVFileSystem.h"
#include "shared/windows/HVSystemHive.h"
#include "shared/windows/winreg.h"

namespace {
constexpr const char kBootIniPath[] = "/BOOT.INI";
constexpr const char kBCDPath[] = "/BOOT/BCD";
// Where to search on after a line that is skipped: the shortest line.
constexpr size_t kShortestBootIniLine = 35;
constexpr size_t kMaximumDirectory = 1024;
constexpr uint32_t kBCDDeviceLength = 88;
constexpr uint32_t kBCDOSLoaderType = 0x10200003;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

std::string shownName(const PartitionObj& p) {
    const auto& stored = p.storedName();
    return stored && !stored->empty() ? *stored : p.description();
}

std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// A hive file read whole, with its hive handle; closes and frees in order.
struct OpenHive {
    std::unique_ptr<HVFile> file;
    std::vector<uint8_t> image;
    winreg_hive* hive = nullptr;
    ~OpenHive() {
        std::free(hive);
        if (file) file->closeFile();
    }
};

// The BCD device element of a partition on an MBR disk (22 words).
bool isMBRPartitionElement(const uint8_t* e) {
    auto w = [e](int i) { return le32(e + 4 * i); };
    for (int i : {0, 1, 2, 3, 5, 7, 10, 11, 12, 15, 16, 17, 18, 19, 20, 21})
        if (w(i) != 0) return false;
    return w(4) == 6 && w(6) == 72 && w(13) == 1;
}

// A count of list entries of `width` bytes cannot exceed what the image holds.
uint32_t boundedCount(uint32_t count, const winreg_hive* hive, uint32_t width) {
    return std::min<uint32_t>(count, hive->length / width);
}
}  // namespace

bool PartitionMapWindows::holdsWindowsFilesystem(PartitionObj& partition) {
    auto support = PartitionSupportClass::supportObjectWithPartition(partition);
    if (!support) return false;
    const PartitionSupportClass& c = support->filesystemSupportClass();
    for (const char* name : {"FATPartitionSupportClass", "NTFSPartitionSupportClass"})
        if (const PartitionSupportClass* windows = PartitionSupportClass::classNamed(name))
            if (&c == windows || c.isSubclassOfClass(*windows)) return true;
    return false;
}

PartitionObjRef PartitionMapWindows::partitionByID(int32_t id) const {
    return id < 0 || !s_.map ? nullptr : s_.map->partitionByID(id);
}

PartitionObjRef PartitionMapWindows::partitionAtOldSector(uint64_t sector, bool* known) const {
    auto it = s_.originalPositions.find(sector);
    *known = it != s_.originalPositions.end();
    return *known ? partitionByID(it->second) : nullptr;
}

bool PartitionMapWindows::fixWindowsIssuesOnPartition(const PartitionObjRef& partition, DiskCache* cache) {
    writeFailed_ = false;
    try {
        fixBootIniOnPartition(partition, cache, done_);
        fixBCDOnPartition(partition, cache, done_);
    } catch (const std::exception& e) {
        // Memory for a large hive, say: the map is written all the same.
        qv_log(hv::format("Windows boot data on %@ not updated: %@", shownName(*partition), std::string(e.what())));
    }
    return !writeFailed_;
}

// ---- MountedDevices ----

bool PartitionMapWindows::fixMountedDevicesOnFileSystem(HVFileSystem& fs, const std::string& windowsDirectory,
                                                        std::set<std::string>& done) {
    // "/WINDOWS" (from a BCD store) and "WINDOWS" (from boot.ini) are one directory.
    const std::string directory = HVSystemHive::normalisedDirectory(windowsDirectory);
    const std::string key = hv::format("%d/%@", static_cast<int>(fs.partition()->partitionID()), directory);
    if (!done.insert(key).second) return true;

    std::unique_ptr<HVSystemHive> h = HVSystemHive::openMountedDevices(fs, directory, true);
    if (!h) return false;
    const uint32_t count = h->valueCount();
    for (uint32_t i = 0; i < count; i++) {
        uint32_t length = 0;
        uint8_t* data = h->valueAtIndex(i, &length);
        if (!data || length != 12 || le32(data) != s_.diskSignature) continue;
        const uint64_t oldSector = le64(data + 4) >> 9;
        bool known = false;
        PartitionObjRef p = partitionAtOldSector(oldSector, &known);
        if (!known) {
            qv_log(hv::format("Unable to find partition for MountedDevices entry (%llu) on %@:%@",
                              static_cast<unsigned long long>(oldSector), shownName(*fs.partition()), directory));
            continue;
        }
        if (!p) {
            qv_log("MountedDevices entry refers to deleted partition");
            continue;
        }
        if (p->base() == oldSector) continue;
        put64(data + 4, p->baseInBytes());
        if (!h->file().writeBytes(data + 4, 8, h->fileOffsetOf(data + 4))) {
            qv_log(hv::format("Failed writing MountedDevices changes on %@", shownName(*fs.partition())));
            writeFailed_ = true;
        }
    }
    return true;
}

bool PartitionMapWindows::fixMountedDevicesOnPartition(const PartitionObjRef& holder, const PartitionObjRef& current,
                                                       HVFileSystem& currentFileSystem, DiskCache* cache,
                                                       const std::string& directory, std::set<std::string>& done) {
    if (holder->partitionID() == current->partitionID()) {
        fixMountedDevicesOnFileSystem(currentFileSystem, directory, done);
        return true;
    }
    auto other = HVFileSystem::fileSystemWithPartition(holder, cache, 0);
    if (!other) return false;
    fixMountedDevicesOnFileSystem(*other, directory, done);
    other->closeFileSystem();
    return true;
}

// ---- boot.ini ----

bool PartitionMapWindows::scanBootIniLine(const char* text, size_t length, BootIniLine* line) {
    size_t at = 0;
    auto literal = [&](const char* word) {
        const size_t n = std::strlen(word);
        if (length - at < n || std::memcmp(text + at, word, n) != 0) return false;
        at += n;
        return true;
    };
    auto number = [&](unsigned* value, size_t* digits) {
        size_t n = 0;
        unsigned long long v = 0;
        while (at + n < length && text[at + n] >= '0' && text[at + n] <= '9') {
            v = v * 10 + unsigned(text[at + n] - '0');
            if (++n > 9) return false;
        }
        if (n == 0) return false;
        *value = static_cast<unsigned>(v);
        if (digits) *digits = n;
        at += n;
        return true;
    };
    if (!literal("multi(") || !number(&line->multi, nullptr) || !literal(")disk(") ||
        !number(&line->disk, nullptr) || !literal(")rdisk(") || !number(&line->rdisk, nullptr) ||
        !literal(")partition("))
        return false;
    line->partitionAt = at;
    if (!number(&line->partition, &line->partitionDigits) || !literal(")\\")) return false;
    size_t n = 0;
    while (at + n < length && n < kMaximumDirectory && text[at + n] && !std::strchr("=\r\n", text[at + n])) n++;
    if (n == 0) return false;
    line->directory.assign(text + at, n);
    return true;
}

void PartitionMapWindows::fixBootIniOnPartition(const PartitionObjRef& partition, DiskCache* cache,
                                                std::set<std::string>& done) {
    auto fs = HVFileSystem::fileSystemWithPartition(partition, cache, 0);
    if (!fs) return;
    std::unique_ptr<HVFile> file = fs->fileForWritingAtPath(kBootIniPath);
    if (!file) return;
    struct Closer {
        HVFile& f;
        HVFileSystem& s;
        ~Closer() {
            f.closeFile();
            s.closeFileSystem();
        }
    } closer{*file, *fs};
    if (file->size() > kBootIniMaximumSize) {
        qv_log("BOOT.INI file is too big");
        return;
    }
    auto bytes = file->contents();
    if (!bytes) return;
    std::vector<uint8_t> text = std::move(*bytes);
    const size_t size = text.size();
    const char* t = reinterpret_cast<const char*>(text.data());

    bool changed = false, counted = false;
    BootIniLine first;
    for (size_t hit = 0; (hit = std::string_view(t, size).find("multi(", hit)) != std::string_view::npos;) {
        size_t b = hit;
        while (b > 0 && (t[b - 1] == ' ' || t[b - 1] == '\t')) b--;
        if (b > 0 && t[b - 1] != '\n' && t[b - 1] != '=') {
            hit += 6;
            continue;
        }
        BootIniLine line;
        if (!scanBootIniLine(t + hit, size - hit, &line)) {
            qv_log("Could not understand boot.ini");
            return;
        }
        const bool isFirst = !counted;
        if (isFirst) {
            first = line;
            counted = true;
        }
        const size_t start = hit, next = hit + kShortestBootIniLine;
        // Windows numbers partitions from 1; partition(0) names none.
        const unsigned n = line.partition;
        PartitionObjRef named =
            n >= 1 && n <= s_.oldARCOrder.size() ? partitionByID(s_.oldARCOrder[n - 1]) : nullptr;
        if (!named || (!isFirst && (line.multi != first.multi || line.disk != first.disk || line.rdisk != first.rdisk))) {
            hit = next;
            continue;
        }
        const std::string directory = slashes(line.directory);
        if (!fixMountedDevicesOnPartition(named, partition, *fs, cache, directory, done))
            qv_log(hv::format("Couldn't find a Windows filesystem on multi(%u)disk(%u)rdisk(%u)partition(%u)/%s",
                              line.multi, line.disk, line.rdisk, n, directory.c_str()));
        hit = next;
        if (s_.hybrid) {
            auto g = std::dynamic_pointer_cast<GPTPartitionObj>(named);
            if (!g || !g->visibleInWindows()) continue;
        }
        auto slot = std::find(s_.newARCOrder.begin(), s_.newARCOrder.end(), named->partitionID());
        if (slot == s_.newARCOrder.end()) continue;
        size_t index = static_cast<size_t>(slot - s_.newARCOrder.begin());
        if (s_.hybrid && !foundXPPartition_) {
            foundXPPartition_ = true;
            size_t last = index;
            while (last + 1 < s_.newARCOrder.size() && last + 1 < 4 && s_.newARCOrder[last + 1] >= 0) last++;
            if (last != index && s_.swapHybridRecords && s_.swapHybridRecords(index, last)) {
                std::swap(s_.newARCOrder[index], s_.newARCOrder[last]);
                index = last;
            }
        }
        const size_t number = index + 1;
        if (number == n) continue;
        if (line.partitionDigits != 1 || number > 9) {
            // The file keeps its size: only one digit can be rewritten.
            qv_log(hv::format("boot.ini partition number %u cannot be rewritten as %u", n,
                              static_cast<unsigned>(number)));
            continue;
        }
        text[start + line.partitionAt] = static_cast<uint8_t>('0' + number);
        changed = true;
    }
    if (changed && !file->writeBytes(text.data(), static_cast<uint32_t>(size), 0)) {
        qv_log("Failed writing changes to boot.ini");
        writeFailed_ = true;
    }
}

// ---- BCD ----

bool PartitionMapWindows::fixBCDOnPartition(const PartitionObjRef& partition, DiskCache* cache,
                                            std::set<std::string>& done) {
    auto fs = HVFileSystem::fileSystemWithPartition(partition, cache, 0);
    if (!fs) return false;
    OpenHive h;
    struct Closer {
        OpenHive& h;
        HVFileSystem& s;
        ~Closer() {
            std::free(h.hive);
            h.hive = nullptr;
            if (h.file) h.file->closeFile();
            s.closeFileSystem();
        }
    } closer{h, *fs};
    h.file = fs->fileForWritingAtPath(kBCDPath);
    if (!h.file) return true;
    if (h.file->size() > kBCDMaximumSize) {
        qv_log("BCD file is too big");
        return false;
    }
    auto bytes = h.file->contents();
    if (!bytes) {
        qv_log("Failed to read BCD file");
        return false;
    }
    h.image = std::move(*bytes);
    h.hive = winreg_open(h.image.data(), static_cast<uint32_t>(h.image.size()));
    if (!h.hive) return false;
    const winreg_key* objects = winreg_find_key(h.hive, nullptr, "Objects");
    if (!objects) return false;

    bool changed = false;
    const uint32_t count = boundedCount(winreg_subkey_count(objects), h.hive, 8);
    for (uint32_t i = 0; i < count; i++) {
        const winreg_key* object = winreg_subkey_at_index(h.hive, objects, i);
        if (!object) return false;
        for (const char* path : {"Elements/11000001", "Elements/21000001"}) {
            const winreg_key* element = winreg_find_key(h.hive, object, path);
            if (!element) continue;
            uint32_t length = 0;
            uint8_t* e = winreg_find_value(h.hive, element, "Element", &length);
            if (!e) {
                qv_log("BCD file corrupt");
                continue;
            }
            if (length != kBCDDeviceLength) {
                qv_log("BCD Device element unexpected length");
                continue;
            }
            if (!isMBRPartitionElement(e)) {
                qv_log("BCD Device element not as expected");
                continue;
            }
            if (le32(e + 4 * 14) != s_.diskSignature) continue;
            const uint64_t oldSector = le64(e + 4 * 8) >> 9;
            bool known = false;
            PartitionObjRef p = partitionAtOldSector(oldSector, &known);
            if (!known) {
                qv_log("Unabled to find partition for BCD device element");
                continue;
            }
            if (!p) {
                qv_log("BCD Device element refers to deleted partition");
                continue;
            }
            if (p->base() != oldSector) {
                put64(e + 4 * 8, p->baseInBytes());
                changed = true;
            }
            // An OS loader names its Windows directory.
            const winreg_key* description = winreg_find_key(h.hive, object, "Description");
            uint32_t typeLength = 0;
            const uint8_t* type = description ? winreg_find_value(h.hive, description, "Type", &typeLength) : nullptr;
            if (!type || typeLength != 4 || le32(type) != kBCDOSLoaderType) continue;
            const winreg_key* root = winreg_find_key(h.hive, object, "Elements/22000002");
            uint32_t rootLength = 0;
            const uint8_t* units = root ? winreg_find_value(h.hive, root, "Element", &rootLength) : nullptr;
            if (!units || rootLength < 2) continue;
            std::vector<uint16_t> utf16(rootLength / 2);
            std::memcpy(utf16.data(), units, utf16.size() * 2);
            while (!utf16.empty() && utf16.back() == 0) utf16.pop_back();
            std::string directory(utf16.size() * 3 + 1, '\0');
            const uint32_t n = utf16_to_utf8(utf16.data(), static_cast<uint32_t>(utf16.size()), directory.data(),
                                             static_cast<uint32_t>(directory.size()), 1);
            directory.resize(std::min<size_t>(n, directory.size()));
            directory = slashes(std::string(directory.c_str()));
            if (!fixMountedDevicesOnPartition(p, partition, *fs, cache, directory, done))
                qv_log(hv::format("Couldn't find a Windows filesystem on partition with old base %llu (%u) at path %s",
                                  static_cast<unsigned long long>(oldSector),
                                  static_cast<unsigned>(p->partitionID()), directory.c_str()));
        }
    }
    if (changed && !h.file->writeBytes(h.image.data(), static_cast<uint32_t>(h.image.size()), 0)) {
        qv_log("Problem writing changes to BCD");
        writeFailed_ = true;
    }
    return true;
}
