// A shrink that relocates files and moves $MFT and $MFTMirr, cut at every
// write: a process resizing an image file killed (SIGKILL) as it makes that
// write, and the power failing there on the mover's test disk, whose writes
// stay volatile until a sync (a random share of the unsynced sectors
// lands). After each cut, and at most
// our own check's repair, ntfs-3g opens the volume read-write, ntfsresize
// finds it clean, every file reads back byte for byte through ntfscat and
// the boot sector gives the old size or the new one; a resize run again over
// a cut volume, unrepaired, finishes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NtfsFixture.h"
#include "NtfsHandEdits.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "libntfs/resize.h"
#include "libntfs/volume.h"
#include "shared/mover/PowerCutDevice.h"

using namespace ntfstest;

namespace {

const std::string kDrive = QVDRIVE_PATH;

struct Fixture {
    std::vector<uint8_t> image;
    std::vector<std::string> files;  // "path" or "path:stream"
    std::string digests;             // ntfscat's md5 of each, a line each
    uint64_t new_blocks = 0;
};

std::string digests(const std::string& image, const std::vector<std::string>& files) {
    std::string script;
    for (const std::string& f : files) {
        const size_t colon = f.find(':');
        const std::string options = colon == std::string::npos ? "" : "-a 0x80 -n " + quote(f.substr(colon + 1)) + " ";
        script += "{ ntfscat -f " + options + quote(image) + " " + quote("/" + f.substr(0, colon)) +
                  " || echo failed; } | md5sum; ";
    }
    return run(script, false).out;
}

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Writes the image sparsely (it is mostly zeros).
void save(const std::vector<uint8_t>& bytes, const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(bytes.size())), 0);
    static const uint8_t zero[4096] = {};
    for (size_t at = 0; at < bytes.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, bytes.size() - at);
        if (std::memcmp(bytes.data() + at, zero, n) != 0) {
            ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, off_t(at)), ssize_t(n));
        }
    }
    ::close(fd);
}

// Our format puts $MFT at a third of the volume and $MFTMirr in its middle,
// so that a shrink to the minimum moves both. Files through the ntfs-3g
// driver: small ones with every other one deleted, a large one, one written
// into the holes with a named stream, a sparse one with real data high up.
void build(const TempDir& dir, Fixture* fx) {
    const std::string image = dir.file("v.img");
    ASSERT_EQ(run("truncate -s 32M " + quote(image)).status, 0);
    RunResult r = run(quote(kDrive) + " ntfs format " + quote(image) + " --size 65536 --name Cut");
    ASSERT_EQ(r.status, 0) << r.out;
    {
        FuseMount m(image, dir.file("mnt"));
        ASSERT_TRUE(m.ok());
        std::filesystem::create_directories(m.path("d"));
        for (int i = 0; i < 24; ++i) write_file(m.path("d/f" + std::to_string(i)), noise(size_t(i) * 900 + 1, uint64_t(i)));
        write_file(m.path("big.bin"), noise(3000000, 100));
        for (int i = 0; i < 24; i += 2) std::filesystem::remove(m.path("d/f" + std::to_string(i)));
        write_file(m.path("late.bin"), noise(1500000, 101));
        r = run("python3 -c \"import os; os.setxattr('" + m.path("late.bin") + "', 'user.side', b'z' * 9000)\"");
        ASSERT_EQ(r.status, 0) << r.out;
        {
            std::ofstream sp(m.path("sparse.bin"), std::ios::binary);
            sp.seekp(20000000);
            sp << noise(70000, 102);
            sp.seekp(26000000);
            sp << "tail";
        }
        write_file(m.path("\xC3\x84rger \xE2\x82\xAC.txt"), "umlaut and euro");
        m.unmount();
    }
    for (int i = 1; i < 24; i += 2) fx->files.push_back("d/f" + std::to_string(i));
    for (const char* f : {"big.bin", "late.bin", "late.bin:side", "sparse.bin", "\xC3\x84rger \xE2\x82\xAC.txt"})
        fx->files.push_back(f);
    fx->digests = digests(image, fx->files);
    ASSERT_EQ(fx->digests.find("failed"), std::string::npos);
    r = run(quote(kDrive) + " ntfs limits " + quote(image), false);
    ASSERT_EQ(r.status, 0) << r.out;
    const size_t at = r.out.find("\"minimum_blocks\": ");
    ASSERT_NE(at, std::string::npos);
    // A little above the minimum, so that ntfsresize still finds room.
    fx->new_blocks = std::stoull(r.out.substr(at + 18)) + 512;
    fx->image.resize(std::filesystem::file_size(image));
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(fx->image.data()), std::streamsize(fx->image.size()));
}

struct Outcome {
    bool ok = false;
    uint64_t writes = 0;
    uint64_t syncs = 0;
};

// Resizes the image on the test disk, cut instead of write `cut`, and
// closes the volume as every caller does, failed or not.
Outcome shrink(std::vector<uint8_t>* image, uint64_t new_bytes, uint64_t cut, uint64_t seed) {
    movertest::PowerCutBackend backend(*image, seed, false);
    backend.cutAtWrite = cut;
    Outcome out;
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    hv_fd* fd = hv_fd_create_with_backend(null_fd, &backend);
    cache* c = simple_cache_create(fd, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    ntfs_volume* v = ntfs_volume_alloc();
    const bool opened = ntfs_volume_open(v, c, 0, image->size(), "w") == 0;
    const bool resized = opened && ntfs_volume_resize(v, new_bytes, nullptr, nullptr) == 0;
    opened ? ntfs_volume_close(v) : ntfs_volume_free(v);
    out.ok = resized && cache_flush(c) == 0;
    cache_close(c);
    hv_fd_release(fd);
    ::close(null_fd);
    out.writes = backend.writes;
    out.syncs = backend.syncs;
    *image = backend.durable;
    return out;
}

// The kernel's back-end that counts writes and kills its own process as it
// is about to make write `kill_at`. Copies go through reads and writes, so
// that every byte a move writes is counted.
class KillingBackend : public HVPosixIOBackend {
public:
    explicit KillingBackend(uint64_t kill_at) : kill_at_(kill_at) {}
    uint64_t writes = 0;
    ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t offset) override {
        if (writes++ == kill_at_) ::raise(SIGKILL);
        return HVPosixIOBackend::pwrite(fd, buf, len, offset);
    }
    ssize_t copy_range(int, uint64_t, uint64_t, size_t) override {
        errno = ENOSYS;
        return -1;
    }

private:
    uint64_t kill_at_;
};

// Resizes the image file in this process through the killing back-end:
// whether it finished, and the writes it made.
bool resize_file(const std::string& image, uint64_t new_bytes, uint64_t kill_at, uint64_t* writes) {
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    KillingBackend backend(kill_at);
    hv_fd* h = hv_fd_create_with_backend(fd, &backend);
    cache* c = simple_cache_create(h, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    ntfs_volume* v = ntfs_volume_alloc();
    const bool opened = ntfs_volume_open(v, c, 0, uint64_t(::lseek(fd, 0, SEEK_END)), "w") == 0;
    const bool resized = opened && ntfs_volume_resize(v, new_bytes, nullptr, nullptr) == 0;
    opened ? ntfs_volume_close(v) : ntfs_volume_free(v);
    const bool ok = resized && cache_flush(c) == 0;
    cache_close(c);
    hv_fd_release(h);
    ::close(fd);
    *writes = backend.writes;
    return ok;
}

// A child process resizes the image and is killed at write `kill_at`:
// whether it was killed (else it wrote less).
bool killed_resize(const std::string& image, uint64_t new_bytes, uint64_t kill_at) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        uint64_t writes = 0;
        ::_exit(resize_file(image, new_bytes, kill_at, &writes) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool probe_opens(const std::string& image, std::string* out) {
    const RunResult r = run("ntfs-3g.probe --readwrite " + quote(image));
    *out += r.out;
    return r.status == 0;
}

// ntfsresize's check and accounting find nothing wrong; a volume with no
// free cluster it reports as an error, and only that, which is no fault.
bool ntfsresize_clean(const std::string& image, std::string* out) {
    const RunResult r = run("ntfsresize --info --force " + quote(image));
    *out += r.out;
    if (r.status == 0) return true;
    for (const std::string& line : lines(r.out))
        if ((line.find("ERROR") != std::string::npos || line.find("failed") != std::string::npos) &&
            line.find("Volume is full") == std::string::npos)
            return false;
    return r.out.find("Volume is full") != std::string::npos;
}

// Resizes the fixture to `blocks`, cut at every write of the reference
// run, the writer killed and then the power failing, and judges each cut.
// Every `again`th cut volume is resized again as it was left.
void cut_everywhere(const TempDir& dir, const Fixture& fx, uint64_t blocks, uint64_t again_every) {
    const uint64_t old_total = le64(fx.image.data() + 40);
    const uint64_t new_bytes = blocks * 512;
    const uint64_t cluster = uint64_t(fx.image[11] | fx.image[12] << 8) * fx.image[13];
    const uint64_t new_total = (new_bytes - 512) / cluster * (cluster / 512);
    const std::string pristine = dir.file("pristine.img"), img = dir.file("cut.img");
    save(fx.image, pristine);
    for (const bool kill : {true, false}) {
        const char* mode = kill ? "killed" : "power cut";
        // The uncut run: the reference count of writes.
        uint64_t writes = 0, syncs = 0;
        if (kill) {
            save(fx.image, img);
            ASSERT_TRUE(resize_file(img, new_bytes, UINT64_MAX, &writes));
        } else {
            std::vector<uint8_t> whole = fx.image;
            const Outcome full = shrink(&whole, new_bytes, UINT64_MAX, 1);
            ASSERT_TRUE(full.ok);
            writes = full.writes;
            syncs = full.syncs;
        }
        uint64_t cuts = 0, mended = 0, old_size = 0, new_size = 0, repeated = 0;
        // One cut run judged; false when the run wrote less than the cut.
        const auto judge = [&](uint64_t cut, uint64_t seed, bool again) {
            SCOPED_TRACE(std::string(mode) + " at write " + std::to_string(cut));
            std::vector<uint8_t> after;
            if (kill) {
                EXPECT_EQ(run("cp --sparse=always " + quote(pristine) + " " + quote(img)).status, 0);
                if (!killed_resize(img, new_bytes, cut)) return false;
            } else {
                after = fx.image;
                if (shrink(&after, new_bytes, cut, seed).ok) return false;
                save(after, img);
            }
            ++cuts;
            const std::string left = dir.file("left.img");
            EXPECT_EQ(run("cp --sparse=always " + quote(img) + " " + quote(left)).status, 0);
            std::string why;
            if (!probe_opens(img, &why) || !ntfsresize_clean(img, &why)) {
                ++mended;
                const RunResult r = run(quote(kDrive) + " ntfs check " + quote(img) + " --repair");
                EXPECT_EQ(r.status, 0) << why << r.out;
            }
            std::string out;
            EXPECT_TRUE(probe_opens(img, &out)) << why << out;
            EXPECT_TRUE(ntfsresize_clean(img, &out)) << why << out;
            EXPECT_EQ(digests(img, fx.files), fx.digests) << why;
            const std::string boot = peek(img, 0, 512);
            const uint64_t total = le64(reinterpret_cast<const uint8_t*>(boot.data()) + 40);
            EXPECT_TRUE(total == old_total || total == new_total) << total;
            (total == old_total ? old_size : new_size)++;
            if (again) {
                // The cut volume as it was left, resized again.
                ++repeated;
                const RunResult r = run(quote(kDrive) + " ntfs resize " + quote(left) + " --size " + std::to_string(blocks));
                EXPECT_EQ(r.status, 0) << r.out;
                out.clear();
                EXPECT_TRUE(probe_opens(left, &out) && ntfsresize_clean(left, &out)) << out;
                EXPECT_EQ(digests(left, fx.files), fx.digests);
            }
            return true;
        };
        for (uint64_t cut = 0; cut < writes && !::testing::Test::HasFailure(); ++cut)
            judge(cut, 1000 + cut, cut % again_every == 0);
        // The background write-back merges writes differently from run to
        // run, so the reference count can miss the few writes after the new
        // boot sector: cut one of the last writes of a fresh uncut run.
        for (uint64_t attempt = 0; new_size == 0 && attempt < 24 && !::testing::Test::HasFailure(); ++attempt) {
            uint64_t last = 0;
            if (kill) {
                save(fx.image, img);
                if (!resize_file(img, new_bytes, UINT64_MAX, &last)) continue;
            } else {
                std::vector<uint8_t> again = fx.image;
                const Outcome ref = shrink(&again, new_bytes, UINT64_MAX, 2000 + attempt);
                if (!ref.ok) continue;
                last = ref.writes;
            }
            const uint64_t back = 1 + attempt % 4;
            if (last > back) judge(last - back, 3000 + attempt, attempt == 0);
        }
        std::printf("%s: %llu cuts of about %llu writes (%llu syncs): %llu left the old size, %llu the new; %llu "
                    "needed our check's repair; %llu resized again\n",
                    mode, static_cast<unsigned long long>(cuts), static_cast<unsigned long long>(writes),
                    static_cast<unsigned long long>(syncs), static_cast<unsigned long long>(old_size),
                    static_cast<unsigned long long>(new_size), static_cast<unsigned long long>(mended),
                    static_cast<unsigned long long>(repeated));
        EXPECT_GT(cuts, writes / 2);
        EXPECT_GT(new_size, 0u);
    }
}

TEST(NtfsPowerCut, ShrinkCutAtEveryWriteKeepsEveryFile) {
    REQUIRE_TOOLS("ntfs-3g", "ntfs-3g.probe", "ntfsresize", "ntfscat", "python3");
    TempDir dir;
    Fixture fx;
    build(dir, &fx);
    if (HasFatalFailure()) return;
    // The uncut shrink moves $MFT and $MFTMirr below the new end and leaves
    // a volume the judges find sound.
    std::vector<uint8_t> whole = fx.image;
    ASSERT_TRUE(shrink(&whole, fx.new_blocks * 512, UINT64_MAX, 1).ok);
    const uint64_t new_clusters = (fx.new_blocks * 512 - 512) / 4096;
    EXPECT_EQ(le64(whole.data() + 40), new_clusters * 8);
    for (uint32_t field : {48u, 56u}) {
        EXPECT_NE(le64(whole.data() + field), le64(fx.image.data() + field)) << "boot field " << field;
        EXPECT_LT(le64(whole.data() + field), new_clusters) << "boot field " << field;
    }
    const std::string done = dir.file("done.img");
    save(whole, done);
    std::string out;
    EXPECT_TRUE(probe_opens(done, &out) && ntfsresize_clean(done, &out)) << out;
    EXPECT_EQ(digests(done, fx.files), fx.digests);
    cut_everywhere(dir, fx, fx.new_blocks, 16);
}

// A volume of 512-byte clusters filled to its last cluster grown fourfold:
// $Bitmap's growth takes clusters the grow adds, which the boot sector
// names last.
TEST(NtfsPowerCut, FullVolumeGrowCutAtEveryWriteKeepsEveryFile) {
    REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfs-3g.probe", "ntfsresize", "ntfscat");
    TempDir dir;
    Fixture fx;
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(make_volume(image, 12, "-c 512 -L Full"));
    {
        FuseMount m(image, dir.file("mnt"));
        ASSERT_TRUE(m.ok());
        for (int i = 0; i < 8; ++i) write_file(m.path("f" + std::to_string(i)), noise(size_t(i) * 5000 + 1, uint64_t(i)));
        const int fd = ::open(m.path("ballast.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        const std::string block = noise(4096, 9);
        while (fd >= 0 && ::write(fd, block.data(), block.size()) == ssize_t(block.size())) {
        }
        while (fd >= 0 && ::write(fd, block.data(), 512) == 512) {
        }
        if (fd >= 0) ::close(fd);
        m.unmount();
    }
    for (int i = 0; i < 8; ++i) fx.files.push_back("f" + std::to_string(i));
    fx.files.push_back("ballast.bin");
    fx.digests = digests(image, fx.files);
    ASSERT_EQ(fx.digests.find("failed"), std::string::npos);
    EXPECT_NE(run("ntfsresize --info --force " + quote(image)).out.find("Volume is full"), std::string::npos);
    const uint64_t blocks = std::filesystem::file_size(image) / 512 * 4 + 1;
    std::filesystem::resize_file(image, blocks * 512);
    fx.image.resize(std::filesystem::file_size(image));
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(fx.image.data()), std::streamsize(fx.image.size()));
    cut_everywhere(dir, fx, blocks, 4);
}

}  // namespace
