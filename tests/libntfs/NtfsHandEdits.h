// Hand edits of fixture images from the published on-disk layout: raw
// patches, update-sequence protection, run positions as istat shows them,
// and $LogFile restart pages.
#pragma once

#include <fstream>
#include <string>

#include "NtfsFixture.h"

namespace ntfstest {

// Raw access to an image for hand edits.
inline void patch(const std::string& image, uint64_t at, const void* data, size_t n) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    f.write(static_cast<const char*>(data), std::streamsize(n));
}
inline std::string peek(const std::string& image, uint64_t at, size_t n) {
    std::ifstream f(image, std::ios::binary);
    f.seekg(std::streamoff(at));
    std::string s(n, '\0');
    f.read(s.data(), std::streamsize(n));
    return s;
}
inline void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = char(v);
    s[at + 1] = char(v >> 8);
}
inline void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}
inline void put64(std::string& s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = char(v >> (8 * i));
}
inline uint16_t get16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8)); }
inline uint32_t get32(const std::string& s, size_t at) { return get16(s, at) | (uint32_t(get16(s, at + 2)) << 16); }

// Update-sequence protection in 512-byte strides, done here by hand.
inline void unprotect(std::string& rec) {
    const uint16_t at = get16(rec, 4), count = get16(rec, 6);
    for (uint16_t i = 1; i < count; ++i) rec.replace(size_t(i) * 512 - 2, 2, rec.substr(at + 2u * i, 2));
}
inline void protect(std::string& rec) {
    const uint16_t at = get16(rec, 4), count = get16(rec, 6);
    const uint16_t usn = uint16_t(get16(rec, at) + 1);
    put16(rec, at, usn);
    for (uint16_t i = 1; i < count; ++i) {
        rec.replace(at + 2u * i, 2, rec.substr(size_t(i) * 512 - 2, 2));
        put16(rec, size_t(i) * 512 - 2, usn);
    }
}

// First LCN of an attribute's runs as istat -r shows them.
inline uint64_t first_lcn(const std::string& image, uint64_t record, const std::string& type) {
    bool in = false;
    for (const std::string& line : lines(run("istat -r -f ntfs " + quote(image) + " " + std::to_string(record)).out)) {
        if (line.rfind("Type: ", 0) == 0) in = line.find(type) != std::string::npos;
        const size_t at = line.find("Starting address: ");
        if (in && at != std::string::npos) return std::stoull(line.substr(at + 18));
    }
    ADD_FAILURE() << "no runs of " << type << " in record " << record;
    return 0;
}

// Two restart pages of $LogFile as Windows leaves them, built from the
// published layout: page header, update sequence array, restart area and
// one client record "NTFS".
inline std::string restart_page(uint16_t in_use, uint16_t flags, uint16_t major, uint16_t minor, uint64_t log_size,
                         uint32_t log_page_size = 4096) {
    const uint32_t page_size = 4096;
    std::string p(page_size, '\0');
    p.replace(0, 4, "RSTR");
    put16(p, 4, 0x1E);
    put16(p, 6, uint16_t(page_size / 512 + 1));
    put32(p, 16, page_size);
    put32(p, 20, log_page_size);
    put16(p, 24, 0x30);
    put16(p, 26, minor);
    put16(p, 28, major);
    put16(p, 0x1E, 1);
    const size_t a = 0x30;
    put64(p, a, 0x100000);       // current LSN
    put16(p, a + 8, 1);          // clients
    put16(p, a + 10, in_use == 0xFFFF ? 0 : 0xFFFF);
    put16(p, a + 12, in_use);
    put16(p, a + 14, flags);
    int size_bits = 0;  // bits of the log's size
    while (size_bits < 64 && (log_size >> size_bits)) ++size_bits;
    put32(p, a + 16, uint32_t(67 - size_bits));  // sequence number bits for this log size
    put16(p, a + 20, 0xE0);      // restart area length: through the one client record
    put16(p, a + 22, 0x40);      // client array offset
    put64(p, a + 24, log_size);
    put16(p, a + 36, 0x30);      // log record header length
    put16(p, a + 38, 0x40);      // log page data offset
    const size_t c = a + 0x40;
    put16(p, c + 16, 0xFFFF);
    put16(p, c + 18, 0xFFFF);
    put32(p, c + 28, 8);
    for (int i = 0; i < 4; ++i) put16(p, c + 32 + 2 * i, uint16_t("NTFS"[i]));
    protect(p);
    return p;
}

}  // namespace ntfstest
