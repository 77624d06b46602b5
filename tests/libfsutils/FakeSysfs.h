// Test support: a fake sysfs tree with a disk behind an ahci controller
// (8:0) and a virtio disk (253:0).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "libfsutils/hv_fd.h"

// A fake sysfs tree: /dev/block/8:0 -> a disk under an ahci controller,
// /dev/block/253:0 -> a virtio disk.
struct FakeSysfs {
    using path = std::filesystem::path;
    FakeSysfs() {
        root = std::filesystem::temp_directory_path() / ("qv-sysfs-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter++));
        std::filesystem::create_directories(root / "dev/block");
        std::filesystem::create_directories(root / "bus/pci/drivers/ahci");
        std::filesystem::create_directories(root / "bus/scsi/drivers/sd");
        std::filesystem::create_directories(root / "bus/virtio/drivers/virtio_blk");
        std::filesystem::create_directories(root / "module/ahci");
        std::filesystem::path ctrl = root / "devices/pci0000:00/0000:00:1f.2";
        std::filesystem::path disk = ctrl / "ata1/host0/target0:0:0/0:0:0:0/block/sda";
        std::filesystem::create_directories(disk);
        std::filesystem::create_symlink("../../../../bus/pci/drivers/ahci", ctrl / "driver");
        std::filesystem::create_symlink("../../../../../../../../bus/scsi/drivers/sd",
                           ctrl / "ata1/host0/target0:0:0/0:0:0:0/driver");
        std::filesystem::create_symlink("../../devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda",
                           root / "dev/block/8:0");
        std::filesystem::path vdisk = root / "devices/pci0000:00/0000:00:04.0/virtio1/block/vda";
        std::filesystem::create_directories(vdisk);
        std::filesystem::create_symlink("../../../../bus/virtio/drivers/virtio_blk",
                           root / "devices/pci0000:00/0000:00:04.0/virtio1/driver");
        std::filesystem::create_symlink("../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda",
                           root / "dev/block/253:0");
        setVersion("1.2.3");
    }
    ~FakeSysfs() {
        hv_fd_set_sysfs_root(nullptr);
        hv_fd_set_ahci_workaround_versions(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void setVersion(const std::string& v) { std::ofstream(root / "module/ahci/version") << v << "\n"; }
    std::filesystem::path root;
    static inline int counter = 0;
};
