// The volumes the read tests judge: made by mkntfs, filled with ntfscp or
// through the ntfs-3g FUSE driver.
#pragma once

#include <sys/statvfs.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NtfsFixture.h"

namespace ntfstest {

struct FixtureKind {
    const char* name;
    const char* mkntfs;   // options after -F -Q
    uint32_t size_mib;
    bool fuse;            // fragmented, sparse, compressed, named streams, big folders
};

inline const std::vector<FixtureKind>& fixture_kinds() {
    static const std::vector<FixtureKind> kinds = {
        {"plain", "-c 4096 -L PLAIN", 24, false},
        {"sectors4k", "-s 4096 -c 4096 -L 'Four K'", 24, false},
        {"clusters1k", "-c 1024 -L small", 16, false},
        {"clusters64k", "-c 65536 -L big", 48, true},
        {"rich", "-c 4096 -L Rich", 32, true},
    };
    return kinds;
}

// Files copied in with ntfscp: resident, one-cluster, multi-cluster.
inline bool fill_with_ntfscp(const TempDir& dir, const std::string& image) {
    const struct {
        const char* name;
        std::string data;
    } files[] = {
        {"empty.txt", ""},
        {"one.txt", "x"},
        {"small.txt", text(600, 1)},
        {"cluster.bin", noise(4096, 2)},
        {"medium.bin", noise(70000, 3)},
        {"large.bin", noise(1500000, 4)},
    };
    for (const auto& f : files) {
        write_file(dir.file(f.name), f.data);
        const RunResult r = run("ntfscp -f " + quote(image) + " " + quote(dir.file(f.name)) + " /" + f.name);
        EXPECT_EQ(r.status, 0) << r.out;
        if (r.status != 0) return false;
    }
    return true;
}

// Through FUSE: sparse files, a compressed folder, named streams,
// a folder of 300 entries with index blocks, and Unicode names.
inline bool fill_through_fuse(const TempDir& dir, const std::string& image) {
    FuseMount m(image, dir.file("mnt"));
    if (!m.ok()) return false;
    {
        // Fragmentation: one-cluster files side by side, the rest of the
        // volume filled, every other small file deleted, then one file
        // written into the holes.
        struct statvfs st {};
        EXPECT_EQ(statvfs(m.path("").c_str(), &st), 0);
        const uint64_t cluster = st.f_bsize ? st.f_bsize : 4096;
        const int small = int(std::min<uint64_t>(700, st.f_bavail / 3));
        std::filesystem::create_directories(m.path("holes"));
        for (int i = 0; i < small; ++i) write_file(m.path("holes/h" + std::to_string(i)), noise(cluster, 50 + i));
        const int ballast = ::open(m.path("ballast.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        const std::string block = noise(cluster, 7);
        while (ballast >= 0 && ::write(ballast, block.data(), block.size()) == ssize_t(block.size())) {
        }
        if (ballast >= 0) ::close(ballast);
        for (int i = 1; i < small; i += 2) std::filesystem::remove(m.path("holes/h" + std::to_string(i)));
        write_file(m.path("frag.bin"), noise(cluster * uint64_t(small / 2 - 16), 8));
        std::filesystem::remove(m.path("ballast.bin"));
    }
    {
        std::ofstream s(m.path("sparse.bin"), std::ios::binary);
        s.seekp(300000);
        s << noise(70000, 5);
        s.seekp(3000000);
        s << "tail";
    }
    std::filesystem::create_directories(m.path("zip"));
    const uint32_t compressed = 0x800;
    const uint8_t be[4] = {uint8_t(compressed >> 24), uint8_t(compressed >> 16), uint8_t(compressed >> 8),
                           uint8_t(compressed)};
    const RunResult r = run("python3 -c \"import os; os.setxattr('" + m.path("zip") +
                            "', 'system.ntfs_attrib_be', bytes([" + std::to_string(be[0]) + "," +
                            std::to_string(be[1]) + "," + std::to_string(be[2]) + "," + std::to_string(be[3]) +
                            "]))\"");
    EXPECT_EQ(r.status, 0) << r.out;
    write_file(m.path("zip/text.txt"), text(300000, 9));
    write_file(m.path("zip/noise.bin"), noise(150000, 10));
    write_file(m.path("zip/mixed.bin"), text(70000, 11) + noise(70000, 12) + std::string(140000, '\0') + text(9000, 13));
    {
        std::ofstream s(m.path("zip/sparse.txt"), std::ios::binary);
        s.seekp(500000);
        s << text(20000, 14);
    }
    write_file(m.path("streams.txt"), "main data");
    const RunResult x = run("python3 -c \"import os; p='" + m.path("streams.txt") +
                            "'; os.setxattr(p, 'user.note', b'a named stream'); os.setxattr(p, 'user.big', b'y' * 9000)\"");
    EXPECT_EQ(x.status, 0) << x.out;
    std::filesystem::create_directories(m.path("many"));
    for (int i = 0; i < 300; ++i) write_file(m.path("many/File " + std::to_string(i * 7919 % 1000)), std::to_string(i));
    write_file(m.path("\xC3\x84rger \xE2\x82\xAC.txt"), "umlaut and euro");
    std::filesystem::create_directories(m.path("deep/a/b/c"));
    write_file(m.path("deep/a/b/c/leaf.txt"), text(5000, 15));
    m.unmount();
    return true;
}

inline bool build_fixture(const FixtureKind& k, const TempDir& dir, const std::string& image) {
    if (!make_volume(image, k.size_mib, k.mkntfs)) return false;
    if (!fill_with_ntfscp(dir, image)) return false;
    return !k.fuse || fill_through_fuse(dir, image);
}

}  // namespace ntfstest
