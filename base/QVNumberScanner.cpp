#include "base/QVNumberScanner.h"

#include <utility>

namespace {

// The code point of the UTF-8 sequence at `pos` and its length; a stray or
// truncated byte counts as one unknown character.
char32_t codePointAt(const std::string& s, size_t pos, size_t* length) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const unsigned char c = byte(0);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || pos + n > s.size()) {
        *length = 1;
        return 0xFFFD;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t i = 1; i < n; i++) {
        if ((byte(i) & 0xC0) != 0x80) {
            *length = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    *length = n;
    return cp;
}

// Unicode's space separators: what a locale may put between digit groups.
bool isHorizontalSpace(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

size_t horizontalSpaceLength(const std::string& s, size_t pos) {
    if (pos >= s.size()) return 0;
    size_t n;
    return isHorizontalSpace(codePointAt(s, pos, &n)) ? n : 0;
}

bool continuesWith(const std::string& s, size_t pos, const std::string& word) {
    return !word.empty() && s.size() - pos >= word.size() && s.compare(pos, word.size(), word) == 0;
}

bool allHorizontalSpace(const std::string& s) {
    if (s.empty()) return false;
    for (size_t pos = 0; pos < s.size();) {
        const size_t n = horizontalSpaceLength(s, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

}  // namespace

unsigned __int128 QVNumberScanner::Number::scaled(uint64_t scale) const {
    // Both terms fit: (2^64 - 1)^2 + 2^64 < 2^128, and fraction < 10^18.
    const unsigned __int128 s = scale;
    return static_cast<unsigned __int128>(integer) * s + static_cast<unsigned __int128>(fraction) * s / fractionDivisor;
}

QVNumberScanner::QVNumberScanner(QVNumberSeparators separators, bool blanksBeforeSeparators)
    : sep_(std::move(separators)), blanksBeforeSeparators_(blanksBeforeSeparators) {
    if (sep_.thousands == sep_.decimal) sep_.thousands.clear();
    spaceGroups_ = allHorizontalSpace(sep_.thousands) && !allHorizontalSpace(sep_.decimal);
}

size_t QVNumberScanner::whiteSpaceLength(const std::string& s, size_t pos) {
    if (pos >= s.size()) return 0;
    size_t n;
    const char32_t c = codePointAt(s, pos, &n);
    const bool white = isHorizontalSpace(c) || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
    return white ? n : 0;
}

size_t QVNumberScanner::skipWhiteSpace(const std::string& s, size_t pos) {
    while (size_t n = whiteSpaceLength(s, pos)) pos += n;
    return pos;
}

std::string QVNumberScanner::trimmedRest(const std::string& s, size_t pos) {
    pos = skipWhiteSpace(s, pos);
    size_t end = pos, at = pos;
    while (at < s.size()) {
        const size_t n = whiteSpaceLength(s, at);
        if (n) {
            at += n;
            continue;
        }
        size_t len;
        codePointAt(s, at, &len);
        at += len;
        end = at;
    }
    return s.substr(pos, end - pos);
}

bool QVNumberScanner::separatorAt(const std::string& s, size_t pos, size_t* length) const {
    if (continuesWith(s, pos, sep_.thousands)) {
        *length = sep_.thousands.size();
        return true;
    }
    if (spaceGroups_) {
        *length = horizontalSpaceLength(s, pos);
        return *length > 0;
    }
    return false;
}

QVNumberScanner::Number QVNumberScanner::scan(const std::string& s, size_t pos) const {
    Number n;
    pos = skipWhiteSpace(s, pos);
    unsigned fractionDigits = 0;
    bool inFraction = false;
    while (pos < s.size()) {
        if (!inFraction) {
            // The group separator is tried before anything is skipped as
            // blank: it may itself be a kind of space.
            size_t length;
            if (separatorAt(s, pos, &length)) {
                pos += length;
                continue;
            }
            if (continuesWith(s, pos, sep_.decimal)) {
                pos += sep_.decimal.size();
                inFraction = true;
                continue;
            }
            if (blanksBeforeSeparators_) {
                const size_t at = skipWhiteSpace(s, pos);
                if (at != pos && at < s.size()) {
                    if (separatorAt(s, at, &length)) {
                        pos = at + length;
                        continue;
                    }
                    if (continuesWith(s, at, sep_.decimal)) {
                        pos = at + sep_.decimal.size();
                        inFraction = true;
                        continue;
                    }
                }
            }
        }
        const char c = s[pos];
        if (c < '0' || c > '9') break;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (!inFraction) {
            if (__builtin_mul_overflow(n.integer, 10u, &n.integer) || __builtin_add_overflow(n.integer, digit, &n.integer))
                n.overflow = true;
        } else if (fractionDigits < kMaxFractionDigits) {
            n.fraction = n.fraction * 10 + digit;
            n.fractionDivisor *= 10;
            fractionDigits++;
        }
        pos++;
    }
    n.end = pos;
    return n;
}
