// A GUID disk of four partitions for the window's tests: "Alpha" (8 MiB,
// Windows data), "Beta" (16 MiB, Linux) with some 330 MiB free after it,
// "Files" (64 MiB, Windows data holding a FAT16 volume made by mkfs.fat and
// filled by mcopy, with free space after it), and "Delta" (16 MiB, Linux).
// Needs sgdisk, mkfs.fat and mcopy.
#pragma once

#include <string>

#include "AppTestSupport.h"

namespace apptest {

struct FourPartitionDisk {
    static constexpr uint64_t kBlocks = 1048576;  // 512 MiB
    static constexpr uint64_t kFatBase = 700416, kFatBlocks = 131072;
    static constexpr uint64_t kDeltaBase = 901120;

    static bool toolsPresent() {
        return testkit::have_tool("sgdisk") && testkit::have_tool("mkfs.fat") && testkit::have_tool("mcopy");
    }
    static std::string fatImage(const std::string& image) {
        return testkit::quote(image + "@@" + std::to_string(kFatBase * 512));
    }

    // Writes the map, the volume and its files (a copy kept in `files`).
    static bool make(AppHarness& h, const std::string& files) {
        const std::string img = testkit::quote(h.image);
        const std::string map = "sgdisk -n1:2048:+8M -c1:Alpha -t1:0700 -n2:0:+16M -c2:Beta -t2:8300 -n3:" +
                                std::to_string(kFatBase) + ":+" + std::to_string(kFatBlocks / 2048) +
                                "M -c3:Files -t3:0700 -n4:" + std::to_string(kDeltaBase) +
                                ":+16M -c4:Delta -t4:8300 " +
                                // Fixed identifiers, so that pictures of the views repeat.
                                "-U 5A1E0C3B-7D21-4F6A-9C0E-0123456789AB -u 1:11111111-2222-4333-8444-555555555501 "
                                "-u 2:11111111-2222-4333-8444-555555555502 -u 3:11111111-2222-4333-8444-555555555503 "
                                "-u 4:11111111-2222-4333-8444-555555555504 " + img;
        if (testkit::run(map).status != 0) return false;
        if (testkit::run("mkfs.fat -F 16 -n FILES --invariant --offset=" + std::to_string(kFatBase) + " " + img + " " +
                         std::to_string(kFatBlocks / 2))
                .status != 0)
            return false;
        const std::string f = testkit::quote(files);
        if (testkit::run("mkdir -p " + f + "/docs/deep && head -c 300000 /dev/urandom > " + f + "/big.bin && " +
                         "echo hello > " + f + "/docs/a.txt && seq 1 20000 > " + f + "/docs/deep/numbers.txt")
                .status != 0)
            return false;
        return testkit::run("mcopy -s -i " + fatImage(h.image) + " " + f + "/big.bin " + f + "/docs ::/").status == 0;
    }
};

}  // namespace apptest
