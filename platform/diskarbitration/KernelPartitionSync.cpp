#include "platform/diskarbitration/KernelPartitionSync.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/Format.h"
#include "platform/diskarbitration/DeviceNames.h"

std::vector<HVKernelPartition> hv_kernel_partitions(const HVSysfsTree& tree, const std::string& disk) {
    std::vector<HVKernelPartition> out;
    for (auto& p : tree.partitions(disk)) {
        HVKernelPartition k;
        k.number = static_cast<unsigned>(tree.numericAttribute(p, "partition").value_or(0));
        k.start = tree.numericAttribute(p, "start").value_or(0);
        k.size = tree.numericAttribute(p, "size").value_or(0);
        out.push_back(k);
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.number < b.number; });
    return out;
}

namespace {

int blkpg(int fd, int op, const HVKernelPartition& p) {
    blkpg_partition part{};
    part.pno = static_cast<int>(p.number);
    part.start = static_cast<long long>(p.start * 512);
    part.length = static_cast<long long>(p.size * 512);
    blkpg_ioctl_arg arg{};
    arg.op = op;
    arg.datalen = sizeof part;
    arg.data = &part;
    return ioctl(fd, BLKPG, &arg);
}

const HVKernelPartition* find(const std::vector<HVKernelPartition>& v, unsigned n) {
    for (auto& p : v)
        if (p.number == n) return &p;
    return nullptr;
}

// Names every partition the kernel sees other than the disk holds it: the
// ones a program must not use until the kernel has re-read the disk.
std::string staleReport(const std::vector<HVKernelPartition>& now, const std::vector<HVKernelPartition>& expected,
                        const std::string& diskNode) {
    auto range = [](const HVKernelPartition& p) {
        return hv::format("sectors %llu to %llu", static_cast<unsigned long long>(p.start),
                          static_cast<unsigned long long>(p.start + (p.size ? p.size - 1 : 0)));
    };
    std::string out;
    auto add = [&](const std::string& line) { out += (out.empty() ? "" : "; ") + line; };
    for (auto& k : now) {
        const HVKernelPartition* e = find(expected, k.number);
        if (!e)
            add(hv::format("partition %u at %@, which the disk no longer has", k.number, range(k)));
        else if (!(*e == k))
            add(hv::format("partition %u at %@ instead of %@", k.number, range(k), range(*e)));
    }
    for (auto& e : expected)
        if (!find(now, e.number)) add(hv::format("partition %u missing (the disk has it at %@)", e.number, range(e)));
    if (out.empty()) return out;
    return hv::format("The kernel still sees on %@: %@. Do not use these partitions until the disk has been "
                      "re-read (detach and attach it again, or restart the computer).",
                      diskNode, out);
}

}  // namespace

bool hv_sync_kernel_partition_table(const std::string& diskNode, const std::vector<HVKernelPartition>& expectedIn,
                                    const HVSysfsTree& tree, HVError* error, int timeoutMs) {
    std::string disk = hv_kernel_name_for_node(diskNode);
    if (disk.empty()) return hv_set_error(error, HVPOSIXErrorDomain, EINVAL, "Not a disk device: " + diskNode);
    std::vector<HVKernelPartition> expected = expectedIn;
    std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.number < b.number; });
    for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i].number == 0 || (i && expected[i].number == expected[i - 1].number))
            return hv_set_error(error, HVPOSIXErrorDomain, EINVAL, "Bad partition numbers for " + diskNode);

    int fd = open(diskNode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (error) *error = hv_posix_error(errno);
        return false;
    }
    // BLKRRPART, unless refused (a partition is in use) or ignored (a kernel
    // that does not scan this disk answers 0 and changes nothing): then
    // change only the entries that differ, with BLKPG.
    bool reread = ioctl(fd, BLKRRPART) == 0;
    if (reread) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeoutMs, 500));
        while (hv_kernel_partitions(tree, disk) != expected && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reread = hv_kernel_partitions(tree, disk) == expected;
    }
    int firstErr = 0;
    std::string firstFailure;
    if (!reread) {
        // Deletions, then resizes (shrinking before growing), then additions,
        // so that no step meets an old entry that overlaps its new place. A
        // refused step does not stop the others: every stale entry that can
        // go, goes, and the kernel itself refuses overlaps.
        auto current = hv_kernel_partitions(tree, disk);
        auto refused = [&](const char* what, unsigned number) {
            int err = errno;
            if (firstErr) return;
            firstErr = err ? err : EIO;
            firstFailure = hv::format("The kernel refused to %s partition %u of %@: %s", what, number, diskNode,
                                      strerror(firstErr));
        };
        std::vector<HVKernelPartition> resizes;
        for (auto& c : current) {
            const HVKernelPartition* e = find(expected, c.number);
            if (e && *e == c) continue;
            if (e && e->start == c.start) {
                resizes.push_back(*e);
                continue;
            }
            if (blkpg(fd, BLKPG_DEL_PARTITION, c) != 0) refused("remove", c.number);
        }
        std::stable_partition(resizes.begin(), resizes.end(),
                              [&](const HVKernelPartition& e) { return e.size < find(current, e.number)->size; });
        for (auto& e : resizes)
            if (blkpg(fd, BLKPG_RESIZE_PARTITION, e) != 0) refused("resize", e.number);
        current = hv_kernel_partitions(tree, disk);
        for (auto& e : expected) {
            if (find(current, e.number)) continue;
            if (blkpg(fd, BLKPG_ADD_PARTITION, e) != 0) refused("add", e.number);
        }
    }
    close(fd);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto now = hv_kernel_partitions(tree, disk);
        if (now == expected) return true;
        if (firstErr || std::chrono::steady_clock::now() >= deadline) {
            std::string what = firstErr ? firstFailure + "."
                                        : hv::format("The kernel's partition table of %@ does not match the disk.",
                                                     diskNode);
            std::string stale = staleReport(now, expected, diskNode);
            if (!stale.empty()) what += " " + stale;
            return hv_set_error(error, HVPOSIXErrorDomain, firstErr ? firstErr : EIO, what);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
