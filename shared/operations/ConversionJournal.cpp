#include "shared/operations/ConversionJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Format.h"
#include "base/engine_log.h"
#include "disk/DiskCache.h"
#include "shared/model/QVLog.h"

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'C', 'N', 'V', 'J', '0', '1'};
constexpr const char* kSuffix = ".qvconv";
constexpr uint32_t kMaxSectors = 16384;  // both copies of the largest GUID tables, an Apple map, the erasure
constexpr uint32_t kMaxCommand = 4096;
constexpr size_t kEntryBytes = 8 + 512 + 512;

// A disk cache over another one that keeps writes as whole 512-byte sectors
// of its own (reads see them) instead of passing them on; read-only, it only
// shows the sectors it was given. The engines' block cache stays the inner
// one's.
class SectorOverlayCache : public DiskCache {
public:
    SectorOverlayCache(DiskCache& inner, bool readOnly) : inner_(inner), readOnly_(readOnly) {}
    std::map<uint64_t, ConversionJournal::SectorBytes> sectors;

    bool readFrom(uint64_t offset, void* buf, uint32_t length) override {
        if (!inner_.readFrom(offset, buf, length)) return false;
        patch(offset, static_cast<uint8_t*>(buf), length);
        return true;
    }
    bool writeTo(uint64_t offset, const void* buf, uint32_t length) override {
        if (readOnly_) return false;
        const auto* b = static_cast<const uint8_t*>(buf);
        for (uint64_t pos = offset, end = offset + length; pos < end;) {
            const uint64_t index = pos / 512, stop = std::min(end, (index + 1) * 512);
            auto it = sectors.find(index);
            if (it == sectors.end()) {
                ConversionJournal::SectorBytes bytes{};
                if (!inner_.readFrom(index * 512, bytes.data(), 512)) return false;
                it = sectors.emplace(index, bytes).first;
            }
            std::memcpy(it->second.data() + (pos - index * 512), b + (pos - offset), stop - pos);
            pos = stop;
        }
        return true;
    }
    bool readFromBlockCount(uint64_t offset, void* buf, uint32_t blockCount) override {
        if (!inner_.readFromBlockCount(offset, buf, blockCount)) return false;
        patch(offset, static_cast<uint8_t*>(buf), uint64_t(blockCount) * 512);
        return true;
    }
    bool writeToBlockCount(uint64_t offset, const void* buf, uint32_t blockCount) override {
        return uint64_t(blockCount) * 512 <= UINT32_MAX && writeTo(offset, buf, blockCount * 512);
    }
    bool moveFrom(uint64_t, uint64_t, uint64_t) override { return false; }
    bool flush() override { return true; }
    void invalidate() override {}
    uint64_t windowStart() const override { return inner_.windowStart(); }
    uint64_t windowEnd() const override { return inner_.windowEnd(); }
    uint32_t sectorSize() const override { return inner_.sectorSize(); }
    ::cache* cache() const override { return inner_.cache(); }
    hv_fd* fileDescriptor() const override { return inner_.fileDescriptor(); }
    bool close() override { return true; }

private:
    void patch(uint64_t offset, uint8_t* buf, uint64_t length) const {
        if (sectors.empty()) return;
        for (auto it = sectors.lower_bound(offset / 512); it != sectors.end() && it->first * 512 < offset + length;
             ++it) {
            const uint64_t s = std::max(offset, it->first * 512), e = std::min(offset + length, it->first * 512 + 512);
            std::memcpy(buf + (s - offset), it->second.data() + (s - it->first * 512), e - s);
        }
    }
    DiskCache& inner_;
    bool readOnly_;
};

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; k++) out.push_back(uint8_t(v >> (8 * k)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int k = 0; k < 8; k++) out.push_back(uint8_t(v >> (8 * k)));
}
uint64_t get(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int k = n - 1; k >= 0; k--) v = (v << 8) | p[k];
    return v;
}

// Makes each missing folder of the path, private to the user.
bool makeFolders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); at++) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

std::string randomName() {
    uint8_t r[12] = {};
    if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r))
        for (size_t k = 0; k < sizeof r; k++) r[k] = uint8_t(::rand());
    std::string s;
    char hex[3];
    for (uint8_t b : r) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        s += hex;
    }
    return s;
}

// Syncs after each run of adjacent sectors, and around sector 0, so that a
// cut leaves every earlier run whole on the disk.
bool runEndsBefore(uint64_t previous, uint64_t next) {
    const uint64_t gap = previous > next ? previous - next : next - previous;
    return gap != 1 || previous == 0 || next == 0;
}

}  // namespace

ConversionJournal::ConversionJournal(std::string command, uint64_t deviceBytes, std::vector<Sector> sectors)
    : command_(std::move(command)), deviceBytes_(deviceBytes), sectors_(std::move(sectors)) {}

std::string ConversionJournal::folder() {
    const std::string state = hv_engine_log_folder();
    return state.empty() ? std::string() : state + "/conversions";
}

bool ConversionJournal::plannedWrites(DiskCache& inner, const std::function<bool(DiskCache&)>& write,
                                      std::map<uint64_t, SectorBytes>* sectors) {
    SectorOverlayCache overlay(inner, false);
    const bool ok = write(overlay);
    *sectors = std::move(overlay.sectors);
    return ok;
}

std::unique_ptr<DiskCache> ConversionJournal::finishedView(DiskCache& inner) const {
    auto view = std::make_unique<SectorOverlayCache>(inner, true);
    for (const Sector& s : sectors_) view->sectors[s.index] = s.after;
    return view;
}

bool ConversionJournal::save(std::string* why) {
    const std::string dir = folder();
    if (dir.empty() || !makeFolders(dir)) {
        if (why) *why = dir.empty() ? "no state folder is known" : "the folder " + dir + " cannot be made";
        return false;
    }
    std::vector<uint8_t> bytes(kMagic, kMagic + sizeof kMagic);
    put64(bytes, deviceBytes_);
    put32(bytes, uint32_t(command_.size()));
    bytes.insert(bytes.end(), command_.begin(), command_.end());
    put32(bytes, uint32_t(sectors_.size()));
    for (const Sector& s : sectors_) {
        put64(bytes, s.index);
        bytes.insert(bytes.end(), s.before.begin(), s.before.end());
        bytes.insert(bytes.end(), s.after.begin(), s.after.end());
    }
    put32(bytes, uint32_t(crc32(crc32(0, nullptr, 0), bytes.data(), uInt(bytes.size()))));
    const std::string name = randomName();
    const std::string part = dir + "/" + name + ".part", whole = dir + "/" + name + kSuffix;
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(part.c_str(), whole.c_str()) == 0 && syncFolder(dir);
    if (!ok) {
        if (why) *why = std::string(std::strerror(errno ? errno : EIO)) + " writing " + whole;
        ::unlink(part.c_str());
        ::unlink(whole.c_str());
        return false;
    }
    path_ = whole;
    return true;
}

void ConversionJournal::remove() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    syncFolder(folder());
    path_.clear();
}

std::shared_ptr<ConversionJournal> ConversionJournal::load(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st {};
    const uint64_t largest = 8 + 8 + 4 + kMaxCommand + 4 + uint64_t(kMaxSectors) * kEntryBytes + 4;
    std::vector<uint8_t> b;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= largest) {
        b.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < b.size()) {
            const ssize_t r = ::read(fd, b.data() + got, b.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += size_t(r);
        }
        b.resize(got);
    }
    ::close(fd);
    // Every length is checked against the file before it is used.
    if (b.size() < 8 + 8 + 4 + 4 + 4 || std::memcmp(b.data(), kMagic, 8) != 0) return nullptr;
    const uint32_t crc = uint32_t(get(b.data() + b.size() - 4, 4));
    if (crc != uint32_t(crc32(crc32(0, nullptr, 0), b.data(), uInt(b.size() - 4)))) return nullptr;
    size_t at = 8;
    const uint64_t deviceBytes = get(b.data() + at, 8);
    at += 8;
    const uint32_t commandLength = uint32_t(get(b.data() + at, 4));
    at += 4;
    if (commandLength > kMaxCommand || b.size() - 4 < at + commandLength + 4) return nullptr;
    std::string command(reinterpret_cast<const char*>(b.data() + at), commandLength);
    at += commandLength;
    const uint32_t count = uint32_t(get(b.data() + at, 4));
    at += 4;
    if (count == 0 || count > kMaxSectors || b.size() - 4 - at != uint64_t(count) * kEntryBytes) return nullptr;
    std::vector<Sector> sectors(count);
    for (Sector& s : sectors) {
        s.index = get(b.data() + at, 8);
        if (s.index >= deviceBytes / 512) return nullptr;
        std::memcpy(s.before.data(), b.data() + at + 8, 512);
        std::memcpy(s.after.data(), b.data() + at + 8 + 512, 512);
        at += kEntryBytes;
    }
    auto journal = std::make_shared<ConversionJournal>(std::move(command), deviceBytes, std::move(sectors));
    journal->path_ = path;
    return journal;
}

int ConversionJournal::stateOn(DiskCache& cache) const {
    bool anyOld = false, anyNew = false;
    SectorBytes now{};
    for (const Sector& s : sectors_) {
        if (!cache.readFrom(s.index * 512, now.data(), 512)) return 0;
        if (now == s.after)
            anyNew = true;
        else if (now == s.before)
            anyOld = true;
        else
            return 0;
    }
    return anyOld && anyNew ? 3 : anyNew ? 2 : 1;
}

std::shared_ptr<ConversionJournal> ConversionJournal::pendingFor(DiskCache& cache, uint64_t deviceBytes) {
    const std::string dir = folder();
    if (dir.empty()) return nullptr;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return nullptr;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > std::strlen(kSuffix) && name.compare(name.size() - std::strlen(kSuffix), std::string::npos, kSuffix) == 0)
            names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        auto journal = load(dir + "/" + name);
        if (!journal || journal->deviceBytes_ != deviceBytes || journal->sectors_.back().index >= deviceBytes / 512)
            continue;
        if (journal->stateOn(cache) == 3) {
            qv_log(hv::format("The disk holds a scheme conversion that was cut short (%@); a repair finishes it.",
                              journal->command_));
            return journal;
        }
    }
    return nullptr;
}

bool ConversionJournal::writeRange(DiskCache& cache, size_t begin, size_t end, std::string* why) {
    SectorBytes now{};
    end = std::min(end, sectors_.size());
    for (size_t k = begin; k < end; k++) {
        const Sector& s = sectors_[k];
        if (k > begin && runEndsBefore(sectors_[k - 1].index, s.index) && !cache.flush()) {
            if (why) *why = "the disk could not be written";
            return false;
        }
        if (cache.readFrom(s.index * 512, now.data(), 512) && now == s.after) continue;
        if (!cache.writeTo(s.index * 512, s.after.data(), 512)) {
            if (why) *why = hv::format("sector %llu could not be written", static_cast<unsigned long long>(s.index));
            return false;
        }
    }
    if (!cache.flush()) {
        if (why) *why = "the disk could not be written";
        return false;
    }
    // Read back from the device: a write the cache failed to write back in
    // the background shows here.
    for (size_t k = begin; k < end; k++)
        if (!cache.readFromBlockCount(sectors_[k].index * 512, now.data(), 1) || now != sectors_[k].after) {
            if (why)
                *why = hv::format("sector %llu does not read back as written",
                                  static_cast<unsigned long long>(sectors_[k].index));
            return false;
        }
    return true;
}

bool ConversionJournal::finish(DiskCache& cache, std::string* why) {
    if (!writeRange(cache, 0, sectors_.size(), why)) return false;
    remove();
    return true;
}

bool ConversionJournal::putBack(DiskCache& cache) {
    for (size_t k = sectors_.size(); k-- > 0;) {
        const Sector& s = sectors_[k];
        if (k + 1 < sectors_.size() && runEndsBefore(sectors_[k + 1].index, s.index)) cache.flush();
        cache.writeTo(s.index * 512, s.before.data(), 512);
    }
    cache.flush();
    SectorBytes now{};
    for (const Sector& s : sectors_)
        if (!cache.readFromBlockCount(s.index * 512, now.data(), 1) || now != s.before) return false;
    remove();
    return true;
}
