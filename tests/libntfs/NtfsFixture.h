// Test support for the NTFS engine: volumes made by mkntfs in a temporary
// folder, filled with ntfscp or through the ntfs-3g FUSE driver, opened
// through the real block cache, and the judges' output read back.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "libntfs/file.h"
#include "libntfs/index.h"
#include "libntfs/volume.h"
#include "base/text_conv.h"
#include "testkit/ImageDisk.h"
#include "testkit/PrivateMounts.h"
#include "testkit/Tools.h"
#include "testkit/Wait.h"

namespace ntfstest {

using testkit::have_tool;
using testkit::lines;
using testkit::quote;
using testkit::run;
using testkit::RunResult;

class TempDir : public testkit::TempDir {
public:
    TempDir() : testkit::TempDir("qvntfs") {}
};

// The value after "key:" on the first line that names it (ntfsinfo's
// and ntfsresize's reports), or "<none>".
inline std::string info_field(const std::string& out, const std::string& key) {
    for (const std::string& line : lines(out)) {
        const size_t at = line.find(key + ":");
        if (at == std::string::npos) continue;
        std::string v = line.substr(at + key.size() + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        return v;
    }
    return "<none>";
}

// truncate + mkntfs; false (with the tool's output added to the failure).
inline bool make_volume(const std::string& image, uint32_t size_mib, const std::string& options) {
    std::filesystem::remove(image);
    RunResult r = run("truncate -s " + std::to_string(size_mib) + "M " + quote(image));
    if (r.status == 0) r = run("mkntfs -F -Q " + options + " " + quote(image));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0;
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deterministic bytes: compressible text or noise.
inline std::string noise(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        s[i] = char(seed >> 56);
    }
    return s;
}
inline std::string text(size_t n, uint64_t seed) {
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(seed++ % 977) + " of text that compresses well\n";
    s.resize(n);
    return s;
}

// The volume mounted through the ntfs-3g FUSE driver for the life of the
// object (with compression, so compressed folders compress new files). As
// root the mount stays in the test's own mount namespace and the driver
// ends with the test, so a killed test leaves neither behind.
class FuseMount {
public:
    FuseMount(const std::string& image, const std::string& dir) : dir_(dir) {
        std::filesystem::create_directories(dir);
        // As the mount table names it.
        dir_ = std::filesystem::canonical(dir).string();
        if (geteuid() != 0 || !testkit::private_mount_namespace().empty()) {
            const RunResult r = run("ntfs-3g -o compression " + quote(image) + " " + quote(dir));
            ok_ = r.status == 0;
            EXPECT_TRUE(ok_) << "ntfs-3g could not mount the fixture (is /dev/fuse there?): " << r.out;
            return;
        }
        driver_ = fork();
        if (driver_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execlp("ntfs-3g", "ntfs-3g", "-o", "compression,no_detach", image.c_str(), dir_.c_str(), nullptr);
            _exit(127);
        }
        // Ready once the mount is there; a driver that ends first failed.
        int status = 0;
        ok_ = driver_ > 0 && testkit::wait_until([&] {
                  return mounted() || waitpid(driver_, &status, WNOHANG) == driver_;
              }) && mounted();
        EXPECT_TRUE(ok_) << "ntfs-3g could not mount the fixture (is /dev/fuse there?)";
    }
    ~FuseMount() { unmount(); }
    bool ok() const { return ok_; }
    std::string path(const std::string& p) const { return dir_ + "/" + p; }
    void unmount() {
        bool unmounted = true;
        if (ok_) {
            ok_ = false;
            const RunResult r = run("umount " + quote(dir_));
            EXPECT_EQ(r.status, 0) << r.out;
            unmounted = r.status == 0;
        }
        if (driver_ > 0) {
            // A driver whose volume would not unmount does not end by itself.
            if (!unmounted) kill(driver_, SIGKILL);
            waitpid(driver_, nullptr, 0);
            driver_ = -1;
        }
    }

private:
    bool mounted() const {
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);)
            if (line.find(" " + dir_ + " ") != std::string::npos) return true;
        return false;
    }
    std::string dir_;
    pid_t driver_ = -1;
    bool ok_ = false;
};

// A disk image opened read-write through hv_fd and the simple block cache.
using Disk = testkit::ImageDisk;

// An open volume over a whole image (or from a byte offset), freed at the end.
class Volume {
public:
    explicit Volume(const std::string& image, const char* mode = "r", uint64_t offset = 0) : disk_(image) {
        v_ = ntfs_volume_alloc();
        rc_ = disk_.get() ? ntfs_volume_open(v_, disk_.get(), offset, disk_.size() - offset, mode) : -1;
    }
    ~Volume() { ntfs_volume_free(v_); }
    bool ok() const { return rc_ == 0; }
    int error() const { return ntfs_volume_last_error(v_); }
    ntfs_volume* get() const { return v_; }

private:
    Disk disk_;
    ntfs_volume* v_ = nullptr;
    int rc_ = -1;
};

// The reference of a '/'-separated path from the root directory, or -1.
inline int64_t lookup_path(ntfs_volume* v, const std::string& path) {
    uint64_t ref = 5;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/')) {
        if (part.empty()) continue;
        const int64_t next = ntfs_dir_lookup(v, ntfs_ref_lo(ref), ntfs_ref_hi(ref), part.c_str());
        if (next < 0) return -1;
        ref = uint64_t(next);
    }
    return int64_t(ref);
}

// The whole of a $DATA stream ("" for the unnamed one); false when it
// cannot be opened or read.
inline bool read_stream(ntfs_volume* v, uint64_t ref, const std::string& name, std::string* out) {
    ntfs_stream* s = ntfs_stream_open(v, ntfs_ref_lo(ref), ntfs_ref_hi(ref), 0x80, name.c_str());
    if (!s) return false;
    const uint64_t size = ntfs_stream_size(s);
    out->assign(size_t(size), '\0');
    bool ok = true;
    for (uint64_t at = 0; at < size && ok;) {
        const uint32_t want = uint32_t(std::min<uint64_t>(size - at, 1 << 20));
        const int32_t n = ntfs_stream_read(s, at, out->data() + at, want);
        ok = n == int32_t(want);
        at += want;
    }
    ntfs_stream_close(s);
    return ok;
}

// Every stream of $DATA that sleuthkit's fls lists on the volume, as
// "path" or "path:stream", deleted entries left out.
inline std::vector<std::string> fls_data_streams(const std::string& image) {
    std::vector<std::string> out;
    for (const std::string& line : lines(run("fls -r -p -f ntfs " + quote(image), false).out)) {
        const size_t tab = line.find('\t');
        if (line.rfind("r/r ", 0) != 0 || tab == std::string::npos || line.find('*') < tab) continue;
        const std::string address = line.substr(4, tab - 4);
        if (address.find("-128-") == std::string::npos) continue;
        out.push_back(line.substr(tab + 1));
    }
    return out;
}

// ntfscat's bytes of "path" or "path:stream".
inline RunResult ntfscat(const std::string& image, const std::string& target) {
    const size_t colon = target.find(':');
    const std::string path = "/" + target.substr(0, colon);
    std::string options;
    if (colon != std::string::npos) options = "-a 0x80 -n " + quote(target.substr(colon + 1)) + " ";
    return run("ntfscat " + options + quote(image) + " " + quote(path), false);
}

}  // namespace ntfstest

#define REQUIRE_TOOLS(...)                                                          \
    do {                                                                            \
        for (const char* t : {__VA_ARGS__})                                         \
            if (!ntfstest::have_tool(t)) GTEST_SKIP() << t << " is not installed (scripts/packages/ntfs.txt)"; \
    } while (0)
