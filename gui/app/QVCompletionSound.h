// The sound played when the queue has been committed, through libcanberra:
// the desktop theme's "complete" sound, or a sound file of the user's
// choice. Silent when no sound service or device answers; nothing waits for
// the sound to end.
#pragma once

#include <string>

namespace QVCompletionSound {

// The file the preference names by default (the theme's own sound).
inline constexpr const char* kDefaultSoundFile = "/usr/share/sounds/freedesktop/stereo/complete.oga";

// Plays `soundFile`, or the theme's "complete" sound when it is empty or the
// default; false when nothing could be started.
bool play(const std::string& soundFile);

}  // namespace QVCompletionSound
