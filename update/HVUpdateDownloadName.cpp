#include "update/HVUpdateDownloadName.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; none on a broken escape.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string latin1ToUTF8(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool isSafeName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

void skipSpace(std::string_view s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// The header's parameters, names lowered; none when it cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> parameters(std::string_view h) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    // The disposition type.
    while (i < h.size() && h[i] != ';') ++i;
    while (i < h.size()) {
        ++i;  // the ';'
        skipSpace(h, i);
        if (i >= h.size()) break;
        size_t nameStart = i;
        while (i < h.size() && h[i] != '=' && h[i] != ';' && h[i] != ' ' && h[i] != '\t') ++i;
        std::string name(h.substr(nameStart, i - nameStart));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        skipSpace(h, i);
        if (i >= h.size() || h[i] != '=') return std::nullopt;
        ++i;
        skipSpace(h, i);
        std::string value;
        if (i < h.size() && h[i] == '"') {
            ++i;
            bool closed = false;
            while (i < h.size()) {
                char c = h[i++];
                if (c == '\\') {
                    if (i >= h.size()) return std::nullopt;
                    value += h[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed) return std::nullopt;
        } else {
            size_t start = i;
            while (i < h.size() && h[i] != ';') ++i;
            value = std::string(h.substr(start, i - start));
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        }
        skipSpace(h, i);
        if (i < h.size() && h[i] != ';') return std::nullopt;
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// "charset'language'percent-encoded" (RFC 5987).
std::optional<std::string> extendedValue(const std::string& v) {
    size_t q1 = v.find('\'');
    if (q1 == std::string::npos) return std::nullopt;
    size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string::npos) return std::nullopt;
    std::string charset = v.substr(0, q1);
    for (char& c : charset)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto decoded = percentDecode(std::string_view(v).substr(q2 + 1));
    if (!decoded) return std::nullopt;
    if (charset == "UTF-8") return decoded;
    if (charset == "ISO-8859-1") return latin1ToUTF8(*decoded);
    return std::nullopt;
}

}  // namespace

HVUpdateArchiveKind hv_update_archive_kind(std::string_view name) {
    static const std::array<std::pair<const char*, HVUpdateArchiveKind>, 8> kinds{{
        {".tar.bz2", HVUpdateArchiveKind::TarBzip2},
        {".tbz", HVUpdateArchiveKind::TarBzip2},
        {".tar.gz", HVUpdateArchiveKind::TarGzip},
        {".tgz", HVUpdateArchiveKind::TarGzip},
        {".tar.xz", HVUpdateArchiveKind::TarXz},
        {".txz", HVUpdateArchiveKind::TarXz},
        {".tar", HVUpdateArchiveKind::Tar},
        {".zip", HVUpdateArchiveKind::Zip},
    }};
    for (const auto& [suffix, kind] : kinds)
        if (endsWith(name, suffix)) return kind;
    return HVUpdateArchiveKind::None;
}

const char* hv_update_archive_suffix(HVUpdateArchiveKind kind) {
    switch (kind) {
    case HVUpdateArchiveKind::TarBzip2: return ".tar.bz2";
    case HVUpdateArchiveKind::TarGzip: return ".tar.gz";
    case HVUpdateArchiveKind::TarXz: return ".tar.xz";
    case HVUpdateArchiveKind::Tar: return ".tar";
    case HVUpdateArchiveKind::Zip: return ".zip";
    case HVUpdateArchiveKind::None: break;
    }
    return "";
}

std::optional<std::string> hv_update_suggested_name(const std::string& contentDisposition,
                                                    const std::string& urlPath) {
    std::optional<std::string> name;
    if (!contentDisposition.empty()) {
        auto params = parameters(contentDisposition);
        if (!params) return std::nullopt;
        std::optional<std::string> plain, extended;
        for (const auto& [key, value] : *params) {
            if (key == "filename*") {
                extended = extendedValue(value);
                if (!extended) return std::nullopt;
            } else if (key == "filename") {
                plain = value;
            }
        }
        name = extended ? extended : plain;
    }
    if (!name) {
        size_t slash = urlPath.rfind('/');
        name = percentDecode(slash == std::string::npos ? urlPath : urlPath.substr(slash + 1));
        if (!name) return std::nullopt;
    }
    if (!isSafeName(*name)) return std::nullopt;
    return name;
}
