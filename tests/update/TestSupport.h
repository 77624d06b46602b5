// Helpers of the update tests: temporary folders, files and judge commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace update_test {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool haveTool(const std::string& name);
// Runs a fixed command line through /bin/sh; its standard output, or none
// when it exits with a failure.
std::optional<std::string> run(const std::string& command);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
void writeFile(const std::string& path, const std::string& text);
std::vector<uint8_t> readFile(const std::string& path);
std::string hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> bytes(const std::string& text);

}  // namespace update_test
