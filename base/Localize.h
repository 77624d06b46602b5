// Localisation hook: every user-visible text goes through HVLocalized.
#pragma once

#include <functional>
#include <string>

using HVLocalizer = std::function<std::string(const std::string& english)>;

// Answers the text in the user's language; today, the English text itself
// unless a localizer has been installed.
std::string HVLocalized(const std::string& english);
void hv_set_localizer(HVLocalizer localizer);
