// libudev keeps process-wide state (hash seeds) that it sets up lazily and
// without locks: every libudev call of ours holds this one lock.
#pragma once

#include <mutex>

std::mutex& hv_udev_lock();
