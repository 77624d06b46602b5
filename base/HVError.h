// Error value passed as an out-parameter: a domain, a code and a localised
// description, in the manner of the failures operations report to the user.
#pragma once

#include <cstdint>
#include <string>

struct HVError {
    std::string domain;
    int64_t code = 0;
    std::string localizedDescription;

    HVError() = default;
    HVError(std::string d, int64_t c, std::string text)
        : domain(std::move(d)), code(c), localizedDescription(std::move(text)) {}

    bool operator==(const HVError&) const = default;
    std::string description() const;
};

// Stores an error into an optional out-parameter; answers false so callers
// can write `return hv_set_error(error, ...);`.
bool hv_set_error(HVError* out, std::string domain, int64_t code, std::string text);

// The system-wide error domain for POSIX errno values.
inline constexpr const char* HVPOSIXErrorDomain = "NSPOSIXErrorDomain";
// Makes a POSIX-domain error with the text of strerror(err).
HVError hv_posix_error(int err);
