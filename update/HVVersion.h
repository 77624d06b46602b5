// Version numbers as the update framework reads, orders and shows them:
// "3", "3.1.1", "3.1b2", "2.0d15a", "3.1.1 (311.5)".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class HVVersion {
public:
    enum Status { Development = 0, Alpha = 1, Beta = 2, Final = 3 };

    // Parses the text form; none when it does not begin with a decimal digit
    // or a "." is not followed by a digit. Trailing text is ignored. The
    // bracketed real number is not read when it lies outside a double's range
    // or is dotted like a version ("1.2.3 (1.2.3)": the dotted parts decide).
    static std::optional<HVVersion> versionFromString(std::string_view text);

    const std::string& majorVersion() const { return major_; }
    const std::vector<std::string>& minorVersions() const { return minors_; }
    int versionStatus() const { return status_; }
    const std::optional<std::string>& buildNumber() const { return build_; }
    double realVersion() const { return real_; }
    bool gotRealVersion() const { return gotReal_; }
    bool isFinal() const { return status_ == Final; }

    // -1 when this version is older than `other`, 0 the same, 1 newer.
    // Builds decide only when both versions have one. Equality is not
    // transitive across versions with and without a real number, so a
    // version is never a key of a hashed or ordered container.
    int compare(const HVVersion& other) const;
    bool isEqual(const HVVersion& other) const { return compare(other) == 0; }
    size_t hash() const;

    // The text shown to the user and stored as the last version found; it
    // reads back as the same version, real number included.
    std::string description() const;

private:
    HVVersion() = default;

    std::string major_;
    std::vector<std::string> minors_;
    int status_ = Final;
    std::optional<std::string> build_;
    double real_ = 0;
    bool gotReal_ = false;
};
