#include "base/Localize.h"

#include <mutex>

namespace {
std::mutex g_lock;
HVLocalizer g_localizer;
}  // namespace

std::string HVLocalized(const std::string& english) {
    HVLocalizer l;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        l = g_localizer;
    }
    return l ? l(english) : english;
}

void hv_set_localizer(HVLocalizer localizer) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_localizer = std::move(localizer);
}
