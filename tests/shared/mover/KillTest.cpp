// The headless driver killed (SIGKILL) at random moments of a large move on
// GUID and Apple disks, then `qvdrive repair`: every partition must hold the
// bytes an uninterrupted move gives, and sgdisk (parted for Apple maps) must
// find the map sound. Also `show --json` on a disk that needs repair; a PC
// move ended by SIGTERM, which says which partitions may be damaged; and a
// move that fails on a disk keeping a record, which names the repair.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "shared/gpt/GPTTestSupport.h"
#include "shared/mover/MoverTestSupport.h"
#include "testkit/Tools.h"
#include "testkit/Wait.h"
#include "testkit/LoopDevice.h"

using namespace gpttest;
using namespace movertest;

namespace {

const char* kDrive = QVDRIVE_PATH;

// Starts qvdrive with the arguments; its pid. Standard error goes to
// `errPath` when given; `fileSizeLimit` (bytes) makes every write at or past
// that offset of a file fail (EFBIG).
pid_t spawn(const std::vector<std::string>& args, const std::string& errPath = {}, rlim_t fileSizeLimit = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kDrive));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        const int err = errPath.empty() ? devnull : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        if (fileSizeLimit) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit l{fileSizeLimit, fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &l);
        }
        execv(kDrive, argv.data());
        _exit(127);
    }
    return pid;
}

// A file's modification time; waitForChange returns once it differs from
// `was` (the first write of a process into the file).
std::pair<long, long> mtimeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}
void waitForChange(const std::string& path, const std::pair<long, long>& was) {
    // Finely: the kill points are counted from this moment.
    EXPECT_TRUE(testkit::wait_until([&] { return mtimeOf(path) != was; }, testkit::kReadyCap,
                                    std::chrono::microseconds(50)))
        << path << " never changed";
}

std::string readText(const std::string& path) {
    const auto b = readFile(path);
    return std::string(b.begin(), b.end());
}

int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

struct Part {
    uint64_t base, size;
};

// 96 MiB: a small partition and a 12 MiB one go to the end, then a 40 MiB
// one shifts over itself by 14 MiB (one manual move after the other).
const uint64_t kDiskBlocks = 196608;
const std::vector<Part> kParts = {{2048, 81920}, {83968, 24576}, {110000, 4096}};
// In this order; each partition moves by itself.
const std::vector<size_t> kOrder = {2, 1, 0};
const std::vector<uint64_t> kDest = {30000, 140000, 180000};

// The map's partitions made by an independent tool, tagged.
std::string makeGPTImage(const std::string& img, const std::vector<Part>& parts) {
    std::string cmd = "sgdisk -o -a 1";
    for (size_t i = 0; i < parts.size(); i++)
        cmd += " -n " + std::to_string(i + 1) + ":" + std::to_string(parts[i].base) + ":" +
               std::to_string(parts[i].base + parts[i].size - 1);
    return cmd + " " + q(img) + " >/dev/null";
}
std::string makeAppleImage(const std::string& img, const std::vector<Part>& parts) {
    std::string cmd = "parted -s -a none " + q(img) + " unit s mklabel mac";
    for (size_t i = 0; i < parts.size(); i++)
        cmd += " mkpart p" + std::to_string(i + 1) + " hfs+ " + std::to_string(parts[i].base) + " " +
               std::to_string(parts[i].base + parts[i].size - 1);
    return cmd + " >/dev/null";
}
std::string makePCImage(const std::string& img, const std::vector<Part>& parts) {
    std::string script;
    for (const auto& p : parts) script += std::to_string(p.base) + "," + std::to_string(p.size) + ",83\n";
    return "printf '" + script + "' | sfdisk -q --label dos " + q(img) + " >/dev/null";
}

// sgdisk or parted reads the map and finds each partition at `where`.
bool judgeGPT(const std::string& img, const std::vector<uint64_t>&, std::string* out) {
    run("sgdisk -v " + q(img), out);
    return out->find("No problems found") != std::string::npos;
}
bool judgeApple(const std::string& img, const std::vector<uint64_t>& where, std::string* out) {
    if (run("parted -s -m " + q(img) + " unit s print", out) != 0) return false;
    for (size_t i = 0; i < where.size(); i++)
        if (out->find(":" + std::to_string(where[i]) + "s:" + std::to_string(where[i] + kParts[i].size - 1) + "s:") ==
            std::string::npos)
            return false;
    return true;
}

struct Scheme {
    const char* name;
    const char* tool;
    std::string (*make)(const std::string& img, const std::vector<Part>& parts);
    bool (*judge)(const std::string& img, const std::vector<uint64_t>& where, std::string* out);
};
const Scheme kGPT{"gpt", "sgdisk", makeGPTImage, judgeGPT};
const Scheme kApple{"apple", "parted", makeAppleImage, judgeApple};

std::string makeImage(const TempDir& dir, const Scheme& s = kGPT, const std::vector<Part>& parts = kParts) {
    const std::string img = dir.path("kill.img");
    gpttest::makeImage(img, kDiskBlocks * 512);
    EXPECT_EQ(run(s.make(img, parts)), 0);
    for (size_t i = 0; i < parts.size(); i++) fillTagged(img, parts[i].base, parts[i].size, uint32_t(i + 1));
    return img;
}

// The partitions `qvdrive show` lists (not free space, not a map's own
// entry): size -> (id, base).
std::map<uint64_t, std::pair<int, uint64_t>> shown(const std::string& img) {
    std::string out;
    run(std::string(kDrive) + " show " + q(img), &out, false);
    std::istringstream in(out);
    std::map<uint64_t, std::pair<int, uint64_t>> parts;
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        long long id;
        unsigned long long b, n;
        std::string type;
        if (l >> id >> b >> n >> type && id >= 0 && type != "Apple_Free" && type != "Apple_partition_map")
            parts[n] = {static_cast<int>(id), b};
    }
    return parts;
}

// Moves the partitions still at their first places, in kOrder, by the IDs
// `show` gives them.
std::vector<std::string> moveArgs(const std::string& img) {
    std::vector<std::string> a = {"run", img, "--commit"};
    const auto parts = shown(img);
    for (size_t i : kOrder) {
        const auto it = parts.find(kParts[i].size);
        if (it == parts.end() || it->second.second != kParts[i].base) continue;
        a.push_back("move " + std::to_string(it->second.first) + " " + std::to_string(kDest[i]));
    }
    return a;
}

class QVDriveKill : public ::testing::TestWithParam<const Scheme*> {};

}  // namespace

TEST_P(QVDriveKill, RepairFinishesEveryInterruptedMove) {
    const Scheme& scheme = *GetParam();
    if (!haveTool(scheme.tool)) GTEST_SKIP() << scheme.tool << " is not installed";
    const bool gpt = &scheme == &kGPT;
    TempDir dir;
    const std::string base = makeImage(dir, scheme);
    const auto pristine = readFile(base);
    const std::string img = dir.path("work.img");

    // How long an uninterrupted move takes from its first write (the
    // record's mark) on.
    writeFile(img, pristine);
    auto written = mtimeOf(img);
    const pid_t first = spawn(moveArgs(img));
    waitForChange(img, written);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(waitFor(first), 0);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    for (size_t i = 0; i < kParts.size(); i++)
        ASSERT_EQ(checksum(img, kDest[i], kParts[i].size), expectedChecksum(uint32_t(i + 1), kParts[i].size));

    std::mt19937_64 rng(20261219);
    std::uniform_int_distribution<int64_t> when(0, full.count() / 2);
    unsigned repaired = 0;
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        writeFile(img, pristine);
        written = mtimeOf(img);
        const pid_t pid = spawn(moveArgs(img));
        waitForChange(img, written);
        std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
        kill(pid, SIGKILL);
        const int status = waitFor(pid);
        std::string json;
        ASSERT_EQ(run(std::string(kDrive) + " show " + q(img) + " --json", &json, false), 0);
        if (json.find("\"repairState\": 1") != std::string::npos) {
            ++repaired;
            EXPECT_NE(json.find("\"failedDuring\""), std::string::npos) << json;
            std::string out;
            // Nothing else is accepted before the repair.
            const int small = shown(img).at(kParts[2].size).first;
            EXPECT_NE(run(std::string(kDrive) + " run " + q(img) + " 'move " + std::to_string(small) + " 170000'", &out),
                      0);
            EXPECT_NE(out.find("refused"), std::string::npos) << out;
            ASSERT_EQ(run(std::string(kDrive) + " repair " + q(img), &out), 0) << out;
        } else {
            EXPECT_NE(json.find("\"repair\": null"), std::string::npos) << json;
            std::string out;
            EXPECT_NE(run(std::string(kDrive) + " repair " + q(img), &out), 0) << "a sound disk needs no repair";
        }
        // A move that never started (or whose repair only put the map back)
        // is made again.
        // The map puts each partition where it was or where it goes, and its
        // bytes are there; the moves not made yet are made again.
        const auto parts = shown(img);
        for (size_t i = 0; i < kParts.size(); i++) {
            ASSERT_TRUE(parts.count(kParts[i].size));
            const uint64_t at = parts.at(kParts[i].size).second;
            ASSERT_TRUE(at == kParts[i].base || at == kDest[i]) << "partition " << i + 1 << " at " << at;
            EXPECT_EQ(checksum(img, at, kParts[i].size), expectedChecksum(uint32_t(i + 1), kParts[i].size))
                << "partition " << i + 1 << " at " << at << " (killed with status " << status << ")";
        }
        const auto again = moveArgs(img);
        if (again.size() > 3) {
            std::string cmd = std::string(kDrive), out;
            for (const auto& w : again) cmd += " " + q(w);
            ASSERT_EQ(run(cmd, &out), 0) << cmd << "\n" << out;
        }
        for (size_t i = 0; i < kParts.size(); i++)
            EXPECT_EQ(checksum(img, kDest[i], kParts[i].size), expectedChecksum(uint32_t(i + 1), kParts[i].size))
                << "partition " << i + 1;
        std::string v;
        if (!scheme.judge(img, kDest, &v)) {
            ASSERT_TRUE(gpt) << v;
            // Killed between the two copies of the moved map: the primary
            // is whole and the next write of the map mends the backup.
            EXPECT_NE(v.find("Main header: OK"), std::string::npos) << v;
            EXPECT_NE(v.find("Main partition table: OK"), std::string::npos) << v;
            std::string log;
            run(std::string(kDrive) + " show " + q(img), &log);
            EXPECT_NE(log.find("Invalid alternate GUID partition header"), std::string::npos) << log;
            // The next move writes the backup again before marking it.
            const int small = shown(img).at(kParts[2].size).first;
            std::string out;
            ASSERT_EQ(run(std::string(kDrive) + " run " + q(img) + " --commit 'move " + std::to_string(small) +
                              " 170000'",
                          &out),
                      0)
                << out;
            EXPECT_EQ(checksum(img, 170000, kParts[2].size), expectedChecksum(3, kParts[2].size));
            run("sgdisk -v " + q(img), &v);
            EXPECT_NE(v.find("No problems found"), std::string::npos) << v;
        }
    }
    EXPECT_GT(repaired, 0u) << "no kill came during the move";
    RecordProperty("repaired", repaired);
}

INSTANTIATE_TEST_SUITE_P(Schemes, QVDriveKill, ::testing::Values(&kGPT, &kApple),
                         [](const ::testing::TestParamInfo<const Scheme*>& i) { return std::string(i.param->name); });

TEST(QVDriveMove, RefusalsWriteNothing) {
    GPT_REQUIRE_TOOL("sgdisk");
    TempDir dir;
    const std::string img = makeImage(dir);
    const auto before = readFile(img);
    const int small = shown(img).at(kParts[2].size).first;
    const int big = shown(img).at(kParts[0].size).first;
    struct Case {
        std::string op, says;
    } cases[] = {
        {"move 99999 4096", "partition has ID 99999"},
        {"move " + std::to_string(big) + " 150000", "refused"},  // past the usable end
        {"move " + std::to_string(small) + " 196000", "refused"},  // beyond the usable end
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(run(std::string(kDrive) + " run " + q(img) + " --commit " + q(c.op), &out), 1) << c.op;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.op << ": " << out;
    }
    EXPECT_TRUE(readFile(img) == before);
}

TEST(QVDriveTerminate, PCMoveEndedBySignalNamesThePartitionsThatMayBeDamaged) {
    GPT_REQUIRE_TOOL("sfdisk");
    TempDir dir;
    // The two partitions swap sides: many steps, with data parked on the way.
    const std::vector<Part> parts = {{2048, 81920}, {83968, 24576}};
    const std::vector<uint64_t> dest = {110000, 2048};
    const std::string base = dir.path("pc.img");
    gpttest::makeImage(base, kDiskBlocks * 512);
    ASSERT_EQ(run(makePCImage(base, parts)), 0);
    for (size_t i = 0; i < parts.size(); i++) fillTagged(base, parts[i].base, parts[i].size, uint32_t(i + 1));
    const auto pristine = readFile(base);
    const std::string img = dir.path("work.img"), err = dir.path("err.txt");
    writeFile(img, pristine);
    const auto ids = shown(img);
    const std::vector<std::string> args = {"run", img, "--commit",
                                           "move " + std::to_string(ids.at(parts[0].size).first) + " 110000",
                                           "move " + std::to_string(ids.at(parts[1].size).first) + " 2048"};
    ASSERT_EQ(waitFor(spawn(args, err)), 0) << readText(err);
    const auto moved = readFile(img);
    for (size_t i = 0; i < parts.size(); i++)
        ASSERT_EQ(checksum(img, dest[i], parts[i].size), expectedChecksum(uint32_t(i + 1), parts[i].size));

    // The map is written last, so the image's first change is the move's
    // first data write: the signal comes that long after it.
    unsigned damaged = 0;
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        writeFile(img, pristine);
        const auto written = mtimeOf(img);
        const pid_t pid = spawn(args, err);
        waitForChange(img, written);
        std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
        kill(pid, SIGTERM);
        const int status = waitFor(pid);
        const std::string said = readText(err);
        const auto now = readFile(img);
        if (said.find("may be damaged") != std::string::npos) {
            ++damaged;
            EXPECT_EQ(status, -SIGTERM) << said;
            EXPECT_NE(said.find("cannot be repaired"), std::string::npos) << said;
            for (const auto& p : parts)
                EXPECT_NE(said.find("at block " + std::to_string(p.base)), std::string::npos) << said;
        } else {
            // Stopped before the move wrote, or after it was done.
            EXPECT_TRUE(now == pristine || now == moved) << "the disk changed with no word of damage: " << said;
        }
    }
    EXPECT_GT(damaged, 0u) << "no signal came during the move";
    RecordProperty("damaged", damaged);
}

// A loop device over an image, or none (no root, no loop devices), that the
// kernel detaches however the test ends.
struct Loop {
    std::unique_ptr<testkit::LoopDevice> device;
    std::string dev;
    explicit Loop(const std::string& image) {
        if (::geteuid() != 0) return;
        device = std::make_unique<testkit::LoopDevice>(image);
        dev = device->path();
    }
};

// A write that fails in the middle of a move on a disk that keeps a record:
// the failure names the repair with the disk's path, the disk reads as
// needing repair, and after the repair every partition is where it was or
// where it goes, with its bytes. On Apple disks the record lives at the
// start, so a file size limit below a destination fails the writes there;
// on GUID disks the backup table at the end rules that out, and a loop
// device is made read-only once the record is on it.
TEST(QVDriveMoveFailure, FailedMoveOnARecordedDiskNamesTheRepair) {
    struct Case {
        const Scheme* scheme;
        bool loop;
    } cases[] = {{&kApple, false}, {&kGPT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme->name);
        if (!haveTool(c.scheme->tool)) {
            testkit::skip_for_missing_judge(c.scheme->tool, "mover.txt");
            continue;
        }
        TempDir dir;
        const std::string img = makeImage(dir, *c.scheme);
        const std::string err = dir.path("err.txt");
        std::unique_ptr<Loop> loop;
        std::string disk = img;
        if (c.loop) {
            loop = std::make_unique<Loop>(img);
            if (loop->dev.empty()) {
                if (::geteuid() != 0)
                    testkit::skip_part(std::string(c.scheme->name) + ": a loop device needs root");
                else
                    ADD_FAILURE() << loop->device->error();
                continue;
            }
            disk = loop->dev;
        }
        std::vector<std::string> args = moveArgs(disk);
        ASSERT_EQ(args.size(), 3 + kParts.size());
        int status;
        if (!c.loop) {
            status = waitFor(spawn(args, err, rlim_t(175000) * 512));
        } else {
            const pid_t pid = spawn(args, err);
            // Read-only from the moment the record is on the device.
            const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            char head[8] = {};
            EXPECT_TRUE(testkit::wait_until(
                [&] { return ::pread(fd, head, 8, 512) == 8 && std::memcmp(head, "Quorvane", 8) == 0; },
                testkit::kReadyCap, std::chrono::microseconds(50)))
                << "no record on " << disk;
            int one = 1;
            EXPECT_EQ(::ioctl(fd, BLKROSET, &one), 0);
            status = waitFor(pid);
            int zero = 0;
            EXPECT_EQ(::ioctl(fd, BLKROSET, &zero), 0);
            ::close(fd);
        }
        const std::string said = readText(err);
        EXPECT_EQ(status, 1) << said;
        EXPECT_NE(said.find("the commit failed"), std::string::npos) << said;
        EXPECT_NE(said.find("`qvdrive repair " + disk + "` finishes it"), std::string::npos) << said;
        std::string json;
        ASSERT_EQ(run(std::string(kDrive) + " show " + q(disk) + " --json", &json, false), 0);
        EXPECT_NE(json.find("\"repairState\": 1"), std::string::npos) << json;
        std::string out;
        ASSERT_EQ(run(std::string(kDrive) + " repair " + q(disk), &out), 0) << out;
        const auto parts = shown(disk);
        loop.reset();
        std::vector<uint64_t> where;
        for (size_t i = 0; i < kParts.size(); i++) {
            ASSERT_TRUE(parts.count(kParts[i].size));
            const uint64_t at = parts.at(kParts[i].size).second;
            EXPECT_TRUE(at == kParts[i].base || at == kDest[i]) << "partition " << i + 1 << " at " << at;
            EXPECT_EQ(checksum(img, at, kParts[i].size), expectedChecksum(uint32_t(i + 1), kParts[i].size))
                << "partition " << i + 1 << " at " << at;
            where.push_back(at);
        }
        EXPECT_TRUE(c.scheme->judge(img, where, &out)) << out;
    }
}
