// Judging helpers for formatted and resized FAT images: fsck.fat, mtools
// trees copied out and compared, deterministic file contents, whole-image
// comparison.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "FatFixture.h"

namespace fattest {

// mtools refuses volumes whose sectors-per-track and head fields are 0, as
// new volumes have them; the judges skip that check.
inline void mtools_accept_any_geometry() { setenv("MTOOLS_SKIP_CHECK", "1", 1); }

// "" when fsck.fat -n -V finds the image clean, else its output.
inline std::string fsck_problems(const std::string& image) {
    const RunResult r = run("fsck.fat -n -V " + quote(image));
    const bool bad = r.status != 0 || r.out.find("differ") != std::string::npos ||
                     r.out.find("wrong") != std::string::npos || r.out.find("Bad") != std::string::npos || r.out.find("Invalid") != std::string::npos ||
                     r.out.find("Fixing") != std::string::npos || r.out.find("Dirty") != std::string::npos;
    return bad ? (r.out.empty() ? std::string("fsck.fat failed") : r.out) : std::string();
}

// Copies the volume's whole tree out with mcopy -s into a new folder `out`.
inline bool copy_tree_out(const std::string& image, const std::string& out) {
    std::filesystem::create_directories(out);
    return run("mcopy -s -n -i " + quote(image) + " ::/ " + quote(out + "/")).status == 0;
}

// "" when diff -r finds the two folders equal, else its output.
inline std::string tree_differences(const std::string& a, const std::string& b) {
    const RunResult r = run("diff -r " + quote(a) + " " + quote(b));
    return r.status == 0 ? std::string() : (r.out.empty() ? std::string("diff failed") : r.out);
}

// A file of `size` bytes whose contents depend on `seed`.
inline void write_pattern(const std::string& path, uint64_t size, uint32_t seed) {
    std::vector<char> data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

inline std::vector<char> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> data(size_t(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(data.data(), std::streamsize(data.size()));
    return data;
}

}  // namespace fattest
