// Fixtures of the disk-operation tests: the headless driver, random partition
// contents and their sums, and the independent judges' view of a map.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace diskopstest {

struct Extent {
    uint64_t base, size;  // 512-byte blocks
    bool operator==(const Extent&) const = default;
};
void PrintTo(const Extent& e, std::ostream* os);

// Fails the test when a judge is not installed.
// The judges a test needs: false, with the test marked skipped and the
// reason, when one is missing.
bool requireTools(const std::vector<std::string>& tools);
int qvdrive(const std::string& args, std::string* out = nullptr);
void fillRandom(const std::string& img, const std::vector<Extent>& extents);
// md5 of each extent's bytes.
std::vector<std::string> partitionSums(const std::string& img, const std::vector<Extent>& extents);
// The data partitions the judges see, sorted by base: sfdisk for "dos" and
// "gpt", mmls for "mac" (the map's own entry and free entries left out).
std::vector<Extent> judgedExtents(const std::string& img, const std::string& label);
// sfdisk --verify ("dos"), sgdisk -v ("gpt"), parted and mmls ("mac") accept
// the disk as a map of that scheme.
bool judgeAccepts(const std::string& img, const std::string& label);

}  // namespace diskopstest
