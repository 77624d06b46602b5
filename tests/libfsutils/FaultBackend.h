// Test support: a disk image in a temporary file, and an I/O back-end over it
// that counts every call and injects read and write errors, short transfers,
// corrupted read-backs and fake geometry.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libfsutils/HVIOBackend.h"

// A temporary image file filled with a position-dependent pattern.
class TempImage {
public:
    // sparse: a file of zeros made by ftruncate (no pattern written).
    explicit TempImage(uint64_t size, uint32_t seed = 1, bool sparse = false) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/qv-img-XXXXXX";
        fd_ = ::mkstemp(path_.data());
        if (fd_ < 0) return;
        if (sparse) {
            (void)::ftruncate(fd_, static_cast<off_t>(size));
            return;
        }
        std::vector<uint8_t> buf(1 << 20);
        for (uint64_t off = 0; off < size; off += buf.size()) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
            fill(buf.data(), off, n, seed);
            if (::pwrite(fd_, buf.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) break;
        }
        if (size == 0) (void)::ftruncate(fd_, 0);
    }
    ~TempImage() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempImage(const TempImage&) = delete;
    TempImage& operator=(const TempImage&) = delete;

    // The pattern byte at absolute position pos.
    static uint8_t pattern(uint64_t pos, uint32_t seed) {
        return static_cast<uint8_t>(word(pos >> 3, seed) >> ((pos & 7) * 8));
    }
    static void fill(uint8_t* buf, uint64_t off, size_t n, uint32_t seed) {
        size_t i = 0;
        for (; i < n && ((off + i) & 7); ++i) buf[i] = pattern(off + i, seed);
        for (; i + 8 <= n; i += 8) {
            uint64_t w = word((off + i) >> 3, seed);
            std::memcpy(buf + i, &w, 8);
        }
        for (; i < n; ++i) buf[i] = pattern(off + i, seed);
    }

    int fd() const { return fd_; }
    static uint64_t word(uint64_t index, uint32_t seed) {
        uint64_t x = (index + 1) * 0x9E3779B97F4A7C15ull ^ (seed * 0x632BE59BD9B4E019ull);
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        return x ^ (x >> 29);
    }
    const std::string& path() const { return path_; }
    std::vector<uint8_t> read(uint64_t off, size_t n) const {
        std::vector<uint8_t> out(n);
        ssize_t r = ::pread(fd_, out.data(), n, static_cast<off_t>(off));
        out.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return out;
    }
    void write(uint64_t off, const void* data, size_t n) const {
        (void)::pwrite(fd_, data, n, static_cast<off_t>(off));
    }
    uint64_t size() const {
        struct stat st;
        return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    std::vector<uint8_t> all() const { return read(0, static_cast<size_t>(size())); }

private:
    std::string path_;
    int fd_ = -1;
};

// One recorded call.
struct IOCall {
    enum Kind { Read, Write, Sync, Drop } kind;
    uint64_t offset;
    uint64_t length;
};

// A rule that makes matching calls fail, move fewer bytes or return
// altered data. A call matches when its kind matches and its byte range
// overlaps [from, to).
struct IOFault {
    IOCall::Kind kind = IOCall::Read;
    uint64_t from = 0;
    uint64_t to = UINT64_MAX;
    int error = EIO;        // errno to fail with; 0: do not fail
    int times = -1;         // how many matching calls it affects; -1 forever
    int64_t short_to = -1;  // >= 0: transfer only this many bytes (no error)
    bool corrupt = false;   // reads: flip the first byte of the data returned
    // Reads: a media error at [from, to) as the kernel reports one. A read
    // that starts before `from` returns the bytes up to it (a short read);
    // one that starts inside fails with `error`.
    bool partial = false;
};

class FaultBackend : public HVIOBackend {
public:
    // Geometry override: when set, info() reports this instead of fstat.
    struct FakeInfo {
        bool enabled = false;
        mode_t mode = S_IFBLK | 0600;
        dev_t rdev = 0;
        uint32_t sector_size = 512;
        uint64_t size_bytes = 0;
    };

    ssize_t pread(int fd, void* buf, size_t len, uint64_t off) override {
        IOFault f;
        if (take(IOCall::Read, off, len, &f)) {
            if (f.partial && off < f.from) return real_.pread(fd, buf, static_cast<size_t>(f.from - off), off);
            if (f.error) {
                errno = f.error;
                return -1;
            }
        }
        size_t n = f.short_to >= 0 ? std::min<size_t>(len, static_cast<size_t>(f.short_to)) : len;
        ssize_t r = real_.pread(fd, buf, n, off);
        if (r > 0 && f.corrupt) static_cast<uint8_t*>(buf)[0] ^= 0xFF;
        return r;
    }
    ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t off) override {
        if (onWrite) onWrite(off, len);
        IOFault f;
        if (take(IOCall::Write, off, len, &f)) {
            if (f.error) {
                errno = f.error;
                return -1;
            }
        }
        size_t n = f.short_to >= 0 ? std::min<size_t>(len, static_cast<size_t>(f.short_to)) : len;
        return real_.pwrite(fd, buf, n, off);
    }
    int sync(int fd) override {
        IOFault f;
        if (take(IOCall::Sync, 0, 1, &f) && f.error) {
            errno = f.error;
            return -1;
        }
        return real_.sync(fd);
    }
    int drop_cache(int fd, uint64_t off, uint64_t len) override {
        IOFault f;
        take(IOCall::Drop, off, len ? len : 1, &f);
        return real_.drop_cache(fd, off, len);
    }
    int info(int fd, hv_io_info* out) override {
        std::lock_guard<std::mutex> g(mu_);
        if (!fake_.enabled) return real_.info(fd, out);
        *out = hv_io_info{};
        out->mode = fake_.mode;
        out->rdev = fake_.rdev;
        out->sector_size = fake_.sector_size;
        out->size_bytes = fake_.size_bytes;
        return 0;
    }

    // Called before every write, outside the back-end's lock (a test may
    // block here to hold a writer).
    std::function<void(uint64_t offset, size_t length)> onWrite;

    void setFakeInfo(FakeInfo info) {
        std::lock_guard<std::mutex> g(mu_);
        fake_ = info;
    }
    void addFault(IOFault f) {
        std::lock_guard<std::mutex> g(mu_);
        faults_.push_back(f);
    }
    void clearFaults() {
        std::lock_guard<std::mutex> g(mu_);
        faults_.clear();
    }
    std::vector<IOCall> calls() const {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> g(mu_);
        calls_.clear();
    }
    size_t count(IOCall::Kind k) const {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        for (const auto& c : calls_) n += c.kind == k;
        return n;
    }
    std::vector<uint64_t> lengths(IOCall::Kind k) const {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<uint64_t> out;
        for (const auto& c : calls_)
            if (c.kind == k) out.push_back(c.length);
        return out;
    }
    std::vector<uint64_t> offsets(IOCall::Kind k) const {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<uint64_t> out;
        for (const auto& c : calls_)
            if (c.kind == k) out.push_back(c.offset);
        return out;
    }

private:
    bool take(IOCall::Kind k, uint64_t off, uint64_t len, IOFault* out) {
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back({k, off, len});
        for (auto& f : faults_) {
            if (f.kind != k || f.times == 0) continue;
            uint64_t end = off + (len ? len : 1);
            if (end <= f.from || off >= f.to) continue;
            if (f.times > 0) --f.times;
            *out = f;
            return true;
        }
        return false;
    }

    mutable std::mutex mu_;
    HVPosixIOBackend real_;
    std::vector<IOCall> calls_;
    std::vector<IOFault> faults_;
    FakeInfo fake_;
};

// Holds the first write that reaches the back-end until opened.
struct WriteGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    bool used = false;
    void install(FaultBackend& io) {
        io.onWrite = [this](uint64_t, size_t) {
            std::unique_lock<std::mutex> lk(m);
            if (used) return;
            used = true;
            entered = true;
            cv.notify_all();
            cv.wait(lk, [this] { return open; });
        };
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(m);
        open = true;
        cv.notify_all();
    }
};
