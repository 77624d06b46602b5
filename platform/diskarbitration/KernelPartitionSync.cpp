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
    if (!reread) {
        auto current = hv_kernel_partitions(tree, disk);
        auto find = [](const std::vector<HVKernelPartition>& v, unsigned n) -> const HVKernelPartition* {
            for (auto& p : v)
                if (p.number == n) return &p;
            return nullptr;
        };
        for (auto& c : current) {
            const HVKernelPartition* e = find(expected, c.number);
            if (e && *e == c) continue;
            int rc;
            if (e && e->start == c.start)
                rc = blkpg(fd, BLKPG_RESIZE_PARTITION, *e);
            else
                rc = blkpg(fd, BLKPG_DEL_PARTITION, c);
            if (rc != 0) {
                int err = errno;
                close(fd);
                return hv_set_error(error, HVPOSIXErrorDomain, err,
                                    hv::format("The kernel refused to change partition %u of %@: %s", c.number,
                                               diskNode, strerror(err)));
            }
        }
        current = hv_kernel_partitions(tree, disk);
        for (auto& e : expected) {
            if (find(current, e.number)) continue;
            if (blkpg(fd, BLKPG_ADD_PARTITION, e) != 0) {
                int err = errno;
                close(fd);
                return hv_set_error(error, HVPOSIXErrorDomain, err,
                                    hv::format("The kernel refused to add partition %u of %@: %s", e.number,
                                               diskNode, strerror(err)));
            }
        }
    }
    close(fd);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto now = hv_kernel_partitions(tree, disk);
        if (now == expected) return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return hv_set_error(error, HVPOSIXErrorDomain, EIO,
                                hv::format("The kernel's partition table of %@ does not match the disk", diskNode));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
