// A PC disk committed through `qvdrive run --commit` on a loop device: the
// kernel is given the partitions the disk now holds (as sfdisk reads them);
// when it refuses (a partition it would have to drop is open), the commit
// still succeeds with a warning that names what the kernel still sees, and
// the operations after the refused step still run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "shared/gpt/GPTTestSupport.h"
#include "testkit/LoopDevice.h"

using namespace gpttest;

namespace {

struct Entry {
    uint64_t start = 0, size = 0;
    bool operator==(const Entry&) const = default;
};

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The kernel's partitions of a disk, by number, from sysfs.
std::map<int, Entry> kernelEntries(const std::string& name) {
    std::map<int, Entry> out;
    for (int n = 1; n < 64; n++) {
        const std::string dir = "/sys/class/block/" + name + "p" + std::to_string(n);
        if (access(dir.c_str(), F_OK) != 0) continue;
        out[n] = {std::stoull(readText(dir + "/start")), std::stoull(readText(dir + "/size"))};
    }
    return out;
}

// The partitions sfdisk reads from the disk, by number; the extended one
// (type 5 or f) is left out, as its size in the kernel is a convention: its
// number and start come back apart.
std::map<int, Entry> sfdiskEntries(const std::string& node, uint64_t* extendedStart, int* extendedNumber = nullptr) {
    std::string out;
    EXPECT_EQ(run("sfdisk -d " + q(node), &out, false), 0);
    std::map<int, Entry> entries;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(" : start=");
        if (colon == std::string::npos) continue;
        size_t digits = colon;
        while (digits > 0 && isdigit(static_cast<unsigned char>(line[digits - 1]))) digits--;
        const int n = std::stoi(line.substr(digits, colon - digits));
        Entry e;
        e.start = std::stoull(line.substr(line.find("start=") + 6));
        e.size = std::stoull(line.substr(line.find("size=") + 5));
        const std::string type = line.substr(line.find("type=") + 5, 2);
        if (type == "5" || type == "f" || type == "5," || type == "f,") {
            *extendedStart = e.start;
            if (extendedNumber) *extendedNumber = n;
            continue;
        }
        entries[n] = e;
    }
    return entries;
}

std::string idAt(const std::string& node, uint64_t base) {
    std::string out;
    EXPECT_EQ(run(std::string(QVDRIVE_PATH) + " show " + q(node), &out, false), 0);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id;
        uint64_t b;
        if (words >> id >> b && b == base && id != "-1") return id;
    }
    ADD_FAILURE() << "no partition at " << base << "\n" << out;
    return "0";
}

TEST(QVDriveKernel, APCDisksPartitionsReachTheKernelOrAWarningSaysWhatItStillSees) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    GPT_REQUIRE_TOOL("sfdisk");
    TempDir d;
    const std::string img = d.path("p.img");
    makeImage(img, 40960 * 512);
    ASSERT_EQ(run("printf 'label: dos\\nstart=2048,size=4096,type=83\\nstart=6144,size=4096,type=83\\n"
                  "start=10240,size=4096,type=83\\nstart=14336,type=5\\nsize=4096,type=83\\n"
                  "size=4096,type=83\\nsize=4096,type=83\\n' | sfdisk -q " + q(img)),
              0);
    testkit::LoopDevice attached(img);
    ASSERT_FALSE(attached.path().empty()) << attached.error();
    const std::string loop = attached.path();
    const std::string name = loop.substr(5);

    // 1. The first partition grows and others move: the kernel learns the
    //    layout sfdisk reads (logical partitions numbered from 5).
    std::string out;
    ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(loop) + " --commit " + q("resize " + idAt(loop, 2048) + " 8192"),
                  &out),
              0)
        << out;
    EXPECT_EQ(out.find("warning: The disk"), std::string::npos) << out;
    // The extended partition keeps whichever MBR slot the disk gives it
    // (a primary may follow it); the kernel must number it the same.
    uint64_t extended = 0;
    int extendedNumber = 0;
    std::map<int, Entry> disk = sfdiskEntries(loop, &extended, &extendedNumber);
    ASSERT_EQ(disk.size(), 6u);
    ASSERT_GE(extendedNumber, 1);
    ASSERT_LE(extendedNumber, 4);
    std::map<int, Entry> kernel = kernelEntries(name);
    ASSERT_TRUE(kernel.count(extendedNumber)) << "no extended partition " << extendedNumber << " in the kernel";
    EXPECT_EQ(kernel[extendedNumber].start, extended);
    kernel.erase(extendedNumber);
    EXPECT_EQ(kernel, disk);
    EXPECT_EQ(disk[1].size, 8192u);

    // 2. Every partition held open: the kernel refuses to drop the ones that
    //    move. The commit answers success with a warning naming what the
    //    kernel still sees, and the grow queued after the move still runs.
    std::vector<int> held;
    for (const auto& [n, e] : kernelEntries(name)) {
        const int fd = open(("/dev/" + name + "p" + std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) held.push_back(fd);
    }
    struct Close {
        std::vector<int>& fds;
        ~Close() {
            for (int fd : fds) close(fd);
        }
    } closeAll{held};
    if (held.size() < 6) GTEST_SKIP() << "no device nodes for the loop device's partitions";
    ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(loop) + " --commit " + q("resize " + idAt(loop, 2048) + " 12288"),
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("qvdrive: warning: The disk \"" + loop + "\" was written"), std::string::npos) << out;
    EXPECT_NE(out.find("The kernel still sees on " + loop + ": partition"), std::string::npos) << out;
    bool grown = false;
    for (const auto& [n, e] : sfdiskEntries(loop, &extended)) grown |= e.size == 12288;
    EXPECT_TRUE(grown) << "the grow after the move did not run\n" << out;
    std::string verify;
    run("sfdisk --verify " + q(loop), &verify);
    EXPECT_NE(verify.find("No errors detected"), std::string::npos) << verify;
}

}  // namespace
