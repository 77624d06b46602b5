// Waiting for readiness in tests: polling a condition under a cap far beyond
// any wait on a loaded machine (the cap only keeps a broken test from
// hanging), whether a thread of this process sleeps in the kernel, and how
// many threads the process has.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testkit {

inline constexpr std::chrono::seconds kReadyCap{120};

// Polls `ready` every `every` until it holds; false once `cap` has passed.
template <class Ready>
bool wait_until(Ready&& ready, std::chrono::milliseconds cap = kReadyCap,
                std::chrono::microseconds every = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + cap;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(every);
    }
}

// Whether a server accepts connections on the Unix socket at `path`. The
// socket file appears at bind(), before the server listens: a client that
// only waits for the file can still be refused.
inline bool socket_accepts(const std::string& path) {
    sockaddr_un a{};
    if (path.size() >= sizeof(a.sun_path)) return false;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// The kernel's id of the calling thread.
inline pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread `tid` of this process is asleep in the kernel (waiting on a
// lock, a condition or a read): its state is S or D.
inline bool thread_sleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'S' || state == 'D';
}

// Waits until thread `tid` sleeps, once `started` says it has begun the call
// it is to wait in; false after the cap.
template <class Started>
bool wait_until_waiting(pid_t tid, Started&& started) {
    return wait_until([&] { return started() && thread_sleeps(tid); });
}

inline size_t thread_count() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, n++;
    return n;
}

}  // namespace testkit
