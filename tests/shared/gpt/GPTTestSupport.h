// Disk images in a temporary folder and the independent tools that judge
// them, for the GUID map tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace gpttest {

// A fresh temporary folder removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// A sparse image of `bytes` bytes.
void makeImage(const std::string& path, uint64_t bytes);
std::vector<uint8_t> readBytes(const std::string& path, uint64_t offset, size_t len);
void writeBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data);
uint64_t fileSize(const std::string& path);

// Runs a command line (arguments are our own fixed words and temp paths),
// answering its exit status and standard output (standard error too when
// `withStderr`).
int run(const std::string& command, std::string* output = nullptr, bool withStderr = true);
bool haveTool(const std::string& name);
// Runs of blanks become one blank.
std::string squeeze(const std::string& s);
// Single-quotes a path for the command line.
std::string q(const std::string& s);

// Both GUID headers of an image of `bs`-byte blocks, at block 1 and at the
// last block: `edit` may change each header's 92 defined bytes and the
// array it names (of its number and size of entries, read before `edit`),
// and the array and header CRCs are then computed again, so that a header
// field or an entry reaches the reader with valid CRCs. A header whose
// array does not fit in the image is resealed over its own bytes only.
void editGPT(const std::string& img, uint32_t bs,
             const std::function<void(std::vector<uint8_t>& header, std::vector<uint8_t>& array)>& edit);

}  // namespace gpttest

#define GPT_REQUIRE_TOOL(name)                                                       \
    do {                                                                             \
        if (!gpttest::haveTool(name)) GTEST_SKIP() << name " is not installed";     \
    } while (0)
