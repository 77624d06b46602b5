/*
 * Builds, stores and prints error values.
 */
#include "base/HVError.h"

#include <cstring>

std::string HVError::description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription + "\"";
}

bool hv_set_error(HVError* out, std::string domain, int64_t code, std::string text) {
    if (out) *out = HVError(std::move(domain), code, std::move(text));
    return false;
}

HVError hv_posix_error(int err) {
    char buf[256];
    // This uses the GNU strerror_r, whose returned pointer may not be buf, so only the result is
    // read.
    const char* text = strerror_r(err, buf, sizeof buf);
    return HVError(HVPOSIXErrorDomain, err, text);
}
