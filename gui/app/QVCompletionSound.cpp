/*
 * Starts the completion sound on a libcanberra context that is created at first use and then kept,
 * and reports whether the start succeeded.
 */
#include "gui/app/QVCompletionSound.h"

#include <canberra.h>

#include <mutex>

namespace {

// One context for the process: a context that goes away stops its sounds.
ca_context* context() {
    static std::once_flag once;
    static ca_context* ctx = nullptr;
    // Calls from several threads still create one context. A failed creation is not tried again:
    // ctx stays null and later plays return false.
    std::call_once(once, [] {
        if (ca_context_create(&ctx) != CA_SUCCESS) ctx = nullptr;
        else ca_context_change_props(ctx, CA_PROP_APPLICATION_NAME, "Quorvane", CA_PROP_APPLICATION_ID,
                                     "com.halvorn.quorvane", nullptr);
    });
    return ctx;
}

}  // namespace

bool QVCompletionSound::play(const std::string& soundFile) {
    ca_context* ctx = context();
    if (!ctx) return false;
    int r;
    // The default path is played by event name, so the desktop theme picks the sound; another path
    // is played as that file.
    if (soundFile.empty() || soundFile == kDefaultSoundFile)
        r = ca_context_play(ctx, 0, CA_PROP_EVENT_ID, "complete", CA_PROP_EVENT_DESCRIPTION,
                            "The disks have been changed", nullptr);
    else
        r = ca_context_play(ctx, 0, CA_PROP_MEDIA_FILENAME, soundFile.c_str(), CA_PROP_EVENT_DESCRIPTION,
                            "The disks have been changed", nullptr);
    return r == CA_SUCCESS;
}
