// The headless driver killed (SIGKILL) at random moments of a large move,
// then `qvdrive repair`: every partition must hold the bytes an uninterrupted
// move gives, and sgdisk must find the map sound. Also `show --json` on a
// disk that needs repair.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "shared/gpt/GPTTestSupport.h"
#include "shared/mover/MoverTestSupport.h"

using namespace gpttest;
using namespace movertest;

namespace {

const char* kDrive = QVDRIVE_PATH;

// Starts qvdrive with the arguments; its pid.
pid_t spawn(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kDrive));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(kDrive, argv.data());
        _exit(127);
    }
    return pid;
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

std::string makeImage(const TempDir& dir) {
    const std::string img = dir.path("kill.img");
    gpttest::makeImage(img, kDiskBlocks * 512);
    std::string cmd = "sgdisk -o -a 1";
    for (size_t i = 0; i < kParts.size(); i++)
        cmd += " -n " + std::to_string(i + 1) + ":" + std::to_string(kParts[i].base) + ":" +
               std::to_string(kParts[i].base + kParts[i].size - 1);
    EXPECT_EQ(run(cmd + " " + q(img) + " >/dev/null"), 0);
    for (size_t i = 0; i < kParts.size(); i++) fillTagged(img, kParts[i].base, kParts[i].size, uint32_t(i + 1));
    return img;
}

// The partitions `qvdrive show` lists: size -> (id, base).
std::map<uint64_t, std::pair<int, uint64_t>> shown(const std::string& img) {
    std::string out;
    run(std::string(kDrive) + " show " + q(img), &out, false);
    std::istringstream in(out);
    std::map<uint64_t, std::pair<int, uint64_t>> parts;
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        long long id;
        unsigned long long b, n;
        if (l >> id >> b >> n && id >= 0) parts[n] = {static_cast<int>(id), b};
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

}  // namespace

TEST(QVDriveKill, RepairFinishesEveryInterruptedMove) {
    GPT_REQUIRE_TOOL("sgdisk");
    TempDir dir;
    const std::string base = makeImage(dir);
    const auto pristine = readFile(base);
    const std::string img = dir.path("work.img");

    // How long an uninterrupted move takes.
    writeFile(img, pristine);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(waitFor(spawn(moveArgs(img))), 0);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    for (size_t i = 0; i < kParts.size(); i++)
        ASSERT_EQ(checksum(img, kDest[i], kParts[i].size), expectedChecksum(uint32_t(i + 1), kParts[i].size));

    std::mt19937_64 rng(20261219);
    std::uniform_int_distribution<int64_t> when(full.count() / 20, full.count());
    unsigned repaired = 0;
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        writeFile(img, pristine);
        const pid_t pid = spawn(moveArgs(img));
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
        run("sgdisk -v " + q(img), &v);
        if (v.find("No problems found") == std::string::npos) {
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
    RecordProperty("repaired", repaired);
}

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
