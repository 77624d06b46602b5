// PC disk images with FAT and NTFS volumes holding Windows boot files, made
// by sfdisk, mkfs.fat, mtools, mkntfs and ntfscp, and read back by mtype and
// ntfscat.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/gpt/GPTTestSupport.h"

namespace wintest {

// A judge or fixture tool that is missing fails the test.
#define WIN_REQUIRE_TOOLS(...)                                                                          \
    do {                                                                                                \
        for (const char* t : {__VA_ARGS__})                                                             \
            if (!gpttest::haveTool(t)) GTEST_SKIP() << t << " is not installed (scripts/packages/support.txt)"; \
    } while (0)

inline constexpr uint32_t kDiskSignature = 0x5EEDF00D;

struct DiskPart {
    uint64_t base, size;
    const char* type;  // sfdisk type code
    bool active = false;
};
// A PC image of `blocks` 512-byte blocks with the disk signature above;
// each part in its MBR slot in order (a part of size 0 leaves the slot empty).
void makeDisk(const std::string& path, uint64_t blocks, const std::vector<DiskPart>& parts);

// A FAT16 volume at a base; files copied in with mcopy ("/"-separated DOS
// paths, directories made with mmd).
void makeFAT(const std::string& img, uint64_t base, uint64_t blocks);
void fatPut(const std::string& img, uint64_t base, const std::string& path, const std::vector<uint8_t>& bytes);
// mtype's output for the file; none when it fails.
std::optional<std::string> fatGet(const std::string& img, uint64_t base, const std::string& path);

// An NTFS volume placed at a base with these files; directories (made
// through an ntfs-3g mount, as ntfscp makes none) are given by `directories`.
// False when the volume needs directories and no mount could make them.
bool makeNTFS(const std::string& img, uint64_t base, uint64_t blocks, const std::vector<std::string>& directories,
              const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files);
// ntfscat's output for the file of the volume at a base.
std::optional<std::string> ntfsGet(const std::string& img, uint64_t base, uint64_t blocks, const std::string& path);

std::vector<uint8_t> bytesOf(const std::string& text);

}  // namespace wintest
