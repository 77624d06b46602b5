// Raw device handle: version-list grammar, driver lookup over a fake sysfs
// tree, chunked transfers, image files and geometry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "libfsutils/FakeSysfs.h"
#include "libfsutils/FaultBackend.h"
#include "libfsutils/ahci_workaround.h"
#include "libfsutils/hv_fd.h"

namespace fs = std::filesystem;

TEST(HvFdVersionList, GrammarAndMatching) {
    struct Case {
        const char* list;
        hv_version v;
        bool match;
    } cases[] = {
        {"1.2.3", {1, 2, 3}, true},
        {"1.2.3", {1, 2, 4}, false},
        {"1.0.0-1.9.9", {1, 0, 0}, true},
        {"1.0.0-1.9.9", {1, 9, 9}, true},
        {"1.0.0-1.9.9", {2, 0, 0}, false},
        {"1.0.0-1.9.9", {0, 9, 9}, false},
        {"1.0.0-", {7, 0, 0}, true},
        {"1.5.0-", {1, 4, 9}, false},
        {"1.2.0-1.2.9, 2.0.0", {2, 0, 0}, true},
        {"1.2.0-1.2.9, 2.0.0", {1, 2, 5}, true},
        {"1.2.0-1.2.9, 2.0.0", {1, 3, 0}, false},
        {" 1.2.3 , 4.5.6 ", {4, 5, 6}, true},
        {"1.2.3-, 9.9.9", {2, 0, 0}, true},
        {"3.0.0-,1.0.0", {1, 0, 0}, true},
        {"1.2, 1.2.3", {1, 2, 3}, false},   // two numbers only: scan ends
        {"1.0.0; 1.2.3", {1, 2, 3}, false}, // semicolon: scan ends
        {"1.0.0-x, 1.2.3", {1, 2, 3}, false},
        {"", {1, 2, 3}, false},
        {"1.2.3,", {1, 2, 3}, true},
        {"1.2.2,", {1, 2, 3}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hv_version_list_matches(c.list, c.v), c.match)
            << "list \"" << c.list << "\" version " << c.v.a << "." << c.v.b << "." << c.v.c;
    EXPECT_FALSE(hv_version_list_matches(nullptr, {1, 2, 3}));
}

namespace {

bool chunkedFor(FaultBackend& io, int fd, dev_t rdev, mode_t mode = S_IFBLK | 0600) {
    FaultBackend::FakeInfo info;
    info.enabled = true;
    info.mode = mode;
    info.rdev = rdev;
    info.size_bytes = 1 << 20;
    io.setFakeInfo(info);
    hv_fd* h = hv_fd_create_with_backend(fd, &io);
    bool chunked = h->chunked_io;
    hv_fd_release(h);
    return chunked;
}

}  // namespace

TEST(HvFdDriverLookup, FindsTheAhciVersionThroughSysfs) {
    FakeSysfs sys;
    hv_version v;
    ASSERT_TRUE(hv_ahci_driver_version(sys.root.string(), 8, 0, &v));
    EXPECT_EQ(v.a, 1u);
    EXPECT_EQ(v.b, 2u);
    EXPECT_EQ(v.c, 3u);
    EXPECT_FALSE(hv_ahci_driver_version(sys.root.string(), 253, 0, &v));  // virtio
    EXPECT_FALSE(hv_ahci_driver_version(sys.root.string(), 7, 0, &v));    // no node
    sys.setVersion("3.0");  // the kernel's own form: not a triple
    EXPECT_FALSE(hv_ahci_driver_version(sys.root.string(), 8, 0, &v));
}

TEST(HvFdDriverLookup, DecidesChunkingAtCreation) {
    FakeSysfs sys;
    TempImage img(4096);
    FaultBackend io;
    hv_fd_set_sysfs_root(sys.root.c_str());

    // No list stored: never chunked.
    hv_fd_set_ahci_workaround_versions(nullptr);
    EXPECT_FALSE(chunkedFor(io, img.fd(), makedev(8, 0)));

    hv_fd_set_ahci_workaround_versions("1.2.3");
    EXPECT_TRUE(chunkedFor(io, img.fd(), makedev(8, 0)));
    EXPECT_FALSE(chunkedFor(io, img.fd(), makedev(253, 0)));          // not behind ahci
    EXPECT_FALSE(chunkedFor(io, img.fd(), makedev(9, 9)));            // unknown device
    EXPECT_FALSE(chunkedFor(io, img.fd(), makedev(8, 0), S_IFREG | 0600));  // a file

    sys.setVersion("1.2.4");
    EXPECT_FALSE(chunkedFor(io, img.fd(), makedev(8, 0)));
    hv_fd_set_ahci_workaround_versions("1.0.0-1.9.9");
    EXPECT_TRUE(chunkedFor(io, img.fd(), makedev(8, 0)));

    // A real image file is never chunked.
    hv_fd* h = hv_fd_create(img.fd());
    EXPECT_EQ(h->chunked_io, 0);
    EXPECT_EQ(h->kind, HV_FD_REGULAR_FILE);
    hv_fd_release(h);
}

TEST(HvFdTransfer, ChunkedPiecesAndShortOrFailedPieces) {
    TempImage img(1 << 20);
    FaultBackend io;
    hv_fd* h = hv_fd_create_with_backend(img.fd(), &io);
    h->chunked_io = 1;
    std::vector<uint8_t> buf(200000);

    struct Case {
        uint32_t length;
        std::vector<uint64_t> calls;
    } cases[] = {
        {65536, {65536}},
        {65537, {65536, 1}},
        {0, {0}},
        {150000, {65536, 65536, 18928}},
    };
    for (const auto& c : cases) {
        io.clearCalls();
        EXPECT_EQ(hv_fd_pread(h, buf.data(), c.length, 1000), static_cast<ssize_t>(c.length));
        EXPECT_EQ(io.lengths(IOCall::Read), c.calls) << c.length;
        io.clearCalls();
        EXPECT_EQ(hv_fd_pwrite(h, buf.data(), c.length, 1000), static_cast<ssize_t>(c.length));
        EXPECT_EQ(io.lengths(IOCall::Write), c.calls) << c.length;
    }

    // A failure in the second piece is returned without the first's count.
    io.clearCalls();
    io.addFault({IOCall::Read, 65536 + 1000, 65536 + 1001, EIO, 1});
    errno = 0;
    EXPECT_LT(hv_fd_pread(h, buf.data(), 100000, 1000), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(io.count(IOCall::Read), 2u);

    // A short piece ends the loop; the total so far is returned.
    io.clearFaults();
    io.clearCalls();
    IOFault shortRead{IOCall::Read, 0, UINT64_MAX, 0, 1};
    shortRead.short_to = 100;
    io.addFault(shortRead);
    EXPECT_EQ(hv_fd_pread(h, buf.data(), 100000, 1000), 100);
    EXPECT_EQ(io.count(IOCall::Read), 1u);

    // Unchunked: one call of the whole length.
    h->chunked_io = 0;
    io.clearCalls();
    EXPECT_EQ(hv_fd_pread(h, buf.data(), 150000, 0), 150000);
    EXPECT_EQ(io.lengths(IOCall::Read), std::vector<uint64_t>{150000});
    hv_fd_release(h);
}

TEST(HvFdImage, WritesNeverGrowTheFileAndGeometryIs512) {
    TempImage img(10000);
    hv_fd* h = hv_fd_create(img.fd());
    uint32_t ss = 0;
    uint64_t size = 0;
    ASSERT_EQ(hv_fd_geometry(h, &ss, &size), 0);
    EXPECT_EQ(ss, 512u);
    EXPECT_EQ(size, 10000u);
    EXPECT_EQ(hv_fd_set_image_sector_size(h, 4096), 0);
    ASSERT_EQ(hv_fd_geometry(h, &ss, &size), 0);
    EXPECT_EQ(ss, 4096u);
    EXPECT_EQ(hv_fd_set_image_sector_size(h, 3000), -1);
    EXPECT_EQ(errno, EINVAL);

    std::vector<uint8_t> buf(4096, 0xAB);
    EXPECT_EQ(hv_fd_pwrite(h, buf.data(), 4096, 8000), 2000);  // cut at the end
    errno = 0;
    EXPECT_EQ(hv_fd_pwrite(h, buf.data(), 4096, 10000), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(img.size(), 10000u);
    EXPECT_EQ(hv_fd_sync(h), 0);
    EXPECT_EQ(hv_fd_fileno(h), img.fd());
    hv_fd_release(h);
}

TEST(HvFdImage, CloseClosesTheDescriptor) {
    TempImage img(4096);
    int dup = ::dup(img.fd());
    hv_fd* h = hv_fd_create(dup);
    EXPECT_EQ(hv_fd_close(h), 0);
    EXPECT_EQ(::fcntl(dup, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}
