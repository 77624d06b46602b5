// Reads the number that begins a typed size: decimal digits, the locale's
// group separator in the integer part, and the decimal separator before the
// fraction. When the locale groups digits with a kind of space (U+00A0,
// U+202F, U+2009, a plain blank), every kind of horizontal space between
// digits counts as that separator, so text typed with a plain blank reads
// as text the formatter wrote with a no-break space. The size formatter and
// the unit fields both read with it. Text is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The user's number separators. The core formats with the English ones
// until the interface installs a provider that reads the user's locale.
struct QVNumberSeparators {
    std::string thousands = ",";
    std::string decimal = ".";
};

class QVNumberScanner {
public:
    struct Number {
        uint64_t integer = 0;
        // The first kMaxFractionDigits fraction digits; more cannot change a
        // 64-bit result, and the divisor stays exact.
        uint64_t fraction = 0;
        uint64_t fractionDivisor = 1;
        bool overflow = false;   // the integer part does not fit 64 bits
        size_t end = 0;          // byte offset just past the number
        // integer × scale + fraction × scale / divisor, truncated and exact
        // (callers saturate what exceeds 64 bits, and check `overflow`).
        unsigned __int128 scaled(uint64_t scale) const;
    };
    static constexpr unsigned kMaxFractionDigits = 18;

    // A thousands separator equal to the decimal separator would hide every
    // decimal point: the decimal separator wins then. With
    // `blanksBeforeSeparators` white space before a separator is skipped
    // with it ("1 ,5"), as the unit fields read; the formatter does not.
    explicit QVNumberScanner(QVNumberSeparators separators, bool blanksBeforeSeparators = false);

    // Scans from `pos` (leading white space skipped). No digits read as 0.
    Number scan(const std::string& text, size_t pos = 0) const;

    // Length of the white space character at `pos` (ASCII blanks and line
    // ends, and the Unicode spaces), 0 for anything else.
    static size_t whiteSpaceLength(const std::string& text, size_t pos);
    static size_t skipWhiteSpace(const std::string& text, size_t pos);
    // The text from `pos` with white space trimmed at both ends.
    static std::string trimmedRest(const std::string& text, size_t pos);

private:
    bool separatorAt(const std::string& text, size_t pos, size_t* length) const;

    QVNumberSeparators sep_;
    bool spaceGroups_;
    bool blanksBeforeSeparators_;
};
