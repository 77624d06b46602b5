#include "gui/kit/KitClock.h"

KitClock& KitClock::system() {
    static SystemClock clock;
    return clock;
}
