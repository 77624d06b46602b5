/*
 * Passes a closure to the shared application object, to be run on the main thread or after a delay
 * in seconds.
 */
#include "gui/app/HVSafePerform.h"

#include "base/HVException.h"
#include "gui/app/HVApplication.h"

namespace HVSafePerform {

void onMainThread(std::function<void()> perform) {
    HVApplication* app = HVApplication::sharedApplication();
    // The check comes first because the next line calls through the pointer; the closure has not
    // been moved yet.
    if (!app) hv_assertion_failed("safelyPerformSelectorOnMainThread not supported", __func__, "gui/HVApplication", 17);
    app->safelyPerformOnMainThread(std::move(perform));
}

void afterDelay(std::function<void()> perform, double seconds) {
    HVApplication* app = HVApplication::sharedApplication();
    if (!app) hv_assertion_failed("safelyPerformSelectorOnMainThread not supported", __func__, "gui/HVApplication", 29);
    app->safelyPerformAfterDelay(std::move(perform), seconds);
}

}  // namespace HVSafePerform
