#include "shared/gpt/GPTTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>


namespace gpttest {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvgpt.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void makeImage(const std::string& path, uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) throw std::runtime_error("makeImage");
    ::close(fd);
}

std::vector<uint8_t> readBytes(const std::string& path, uint64_t offset, size_t len) {
    std::vector<uint8_t> out(len);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("open " + path);
    const ssize_t n = pread(fd, out.data(), len, static_cast<off_t>(offset));
    ::close(fd);
    if (n != static_cast<ssize_t>(len)) throw std::runtime_error("short read " + path);
    return out;
}

void writeBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) throw std::runtime_error("open " + path);
    const ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    ::close(fd);
    if (n != static_cast<ssize_t>(data.size())) throw std::runtime_error("short write " + path);
}

uint64_t fileSize(const std::string& path) { return std::filesystem::file_size(path); }

int run(const std::string& command, std::string* output, bool withStderr) {
    const std::string cmd = command + (withStderr ? " 2>&1" : " 2>/dev/null");
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const int st = pclose(f);
    if (output) *output = out;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool haveTool(const std::string& name) {
    return run("command -v " + name + " >/dev/null", nullptr) == 0;
}

std::string squeeze(const std::string& s) {
    std::string out;
    for (char c : s) {
        if ((c == ' ' || c == '\t') && !out.empty() && out.back() == ' ') continue;
        out += c == '\t' ? ' ' : c;
    }
    return out;
}

std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

namespace {
uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }
void putLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
}  // namespace

void editGPT(const std::string& img, uint32_t bs,
             const std::function<void(std::vector<uint8_t>& header, std::vector<uint8_t>& array)>& edit) {
    const uint64_t blocks = fileSize(img) / bs;
    for (uint64_t lba : {uint64_t(1), blocks - 1}) {
        std::vector<uint8_t> hdr = readBytes(img, lba * bs, bs);
        const uint64_t arrayLBA = le64(&hdr[72]);
        const uint64_t len = uint64_t(le32(&hdr[80])) * le32(&hdr[84]);
        const bool fits = len <= (1u << 24) && arrayLBA < blocks && len <= (blocks - arrayLBA) * bs;
        std::vector<uint8_t> arr = fits ? readBytes(img, arrayLBA * bs, len) : std::vector<uint8_t>();
        edit(hdr, arr);
        if (fits) {
            writeBytes(img, arrayLBA * bs, arr);
            putLE32(&hdr[88], crc32(arr.data(), arr.size()));
        }
        const uint32_t size = std::min<uint32_t>(std::max<uint32_t>(le32(&hdr[12]), 20), bs);
        putLE32(&hdr[16], 0);
        putLE32(&hdr[16], crc32(hdr.data(), size));
        writeBytes(img, lba * bs, hdr);
    }
}

}  // namespace gpttest
