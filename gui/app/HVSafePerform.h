// Deferred work for any object: the application object's safe performs,
// which need an HVApplication. Without one, the assertion handler is told
// "safelyPerformSelectorOnMainThread not supported" (which raises).
#pragma once

#include <functional>

namespace HVSafePerform {

void onMainThread(std::function<void()> perform);
void afterDelay(std::function<void()> perform, double seconds);

}  // namespace HVSafePerform
