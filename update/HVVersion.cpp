#include "update/HVVersion.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view scanDigits(std::string_view s, size_t& i) {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return s.substr(start, i - start);
}

// A floating-point number in the scanner's syntax: optional sign, digits with
// an optional fraction, optional exponent. Answers false when none reads,
// when the number lies outside a double's range (1e400, 1e-400), and when a
// "." and a digit follow it: a dotted build number such as 1.2.3 is no number.
bool scanDouble(std::string_view s, size_t i, double& out) {
    size_t p = i;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    size_t numStart = p;
    size_t intDigits = scanDigits(s, p).size();
    size_t fracDigits = 0;
    if (p < s.size() && s[p] == '.') {
        size_t q = p + 1;
        fracDigits = scanDigits(s, q).size();
        if (intDigits + fracDigits > 0) p = q;
    }
    if (intDigits + fracDigits == 0) return false;
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
        size_t q = p + 1;
        if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
        if (!scanDigits(s, q).empty()) p = q;
    }
    if (p + 1 < s.size() && s[p] == '.' && isDigit(s[p + 1])) return false;
    double v = 0;
    auto r = std::from_chars(s.data() + numStart, s.data() + p, v);
    if (r.ec != std::errc() || r.ptr != s.data() + p || !std::isfinite(v)) return false;
    out = negative ? -v : v;
    return true;
}

// Decimal digits without their leading zeros, as they compare.
std::string_view significant(std::string_view digits) {
    size_t z = 0;
    while (z < digits.size() && digits[z] == '0') ++z;
    return digits.substr(z);
}

// Compares two strings of decimal digits as non-negative integers.
int compareDecimal(std::string_view a, std::string_view b) {
    a = significant(a);
    b = significant(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<HVVersion> HVVersion::versionFromString(std::string_view s) {
    HVVersion v;
    size_t i = 0;
    std::string_view major = scanDigits(s, i);
    if (major.empty()) return std::nullopt;
    v.major_ = std::string(major);
    while (i < s.size() && s[i] == '.') {
        ++i;
        std::string_view minor = scanDigits(s, i);
        if (minor.empty()) return std::nullopt;
        v.minors_.emplace_back(minor);
    }
    if (i < s.size()) {
        static constexpr char kLetters[] = {'d', 'a', 'b', 'f'};
        char c = char(std::tolower(static_cast<unsigned char>(s[i])));
        for (int st = 0; st < 4; ++st) {
            if (c != kLetters[st]) continue;
            v.status_ = st;
            size_t start = ++i;
            while (i < s.size() && isAlnum(s[i])) ++i;
            if (i > start) v.build_ = std::string(s.substr(start, i - start));
            break;
        }
    }
    size_t p = i;
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
    if (p > i && p < s.size() && s[p] == '(') {
        double real = 0;
        if (scanDouble(s, p + 1, real)) {
            v.real_ = real;
            v.gotReal_ = true;
        }
    }
    return v;
}

int HVVersion::compare(const HVVersion& o) const {
    if (gotReal_ && o.gotReal_) {
        if (real_ < o.real_) return -1;
        if (real_ > o.real_) return 1;
        return 0;
    }
    if (int c = compareDecimal(major_, o.major_)) return c;
    size_t shared = std::min(minors_.size(), o.minors_.size());
    for (size_t k = 0; k < shared; ++k)
        if (int c = compareDecimal(minors_[k], o.minors_[k])) return c;
    if (minors_.size() != o.minors_.size()) return minors_.size() < o.minors_.size() ? -1 : 1;
    if (status_ != o.status_) return status_ < o.status_ ? -1 : 1;
    if (!build_ || !o.build_) return 0;
    int c = build_->compare(*o.build_);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

size_t HVVersion::hash() const {
    std::hash<std::string_view> h;
    size_t minors = 0;
    for (const auto& m : minors_) minors = minors * 31 + h(significant(m));
    size_t whole = gotReal_ && std::isfinite(real_) && std::fabs(real_) < 1e18 ? size_t(int64_t(real_)) : 0;
    return h(significant(major_)) ^ minors ^ (build_ ? h(*build_) : 0) ^ size_t(status_) ^ whole;
}

std::string HVVersion::description() const {
    std::string out = major_;
    for (const auto& m : minors_) out += "." + m;
    if (status_ != Final) {
        out += "dab"[status_];
        if (build_) out += *build_;
    }
    if (gotReal_) {
        // The shortest text that reads back as the same number: every digit
        // of a build number stays.
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, real_);
        out += " (" + std::string(buf, r.ptr) + ")";
    }
    return out;
}
