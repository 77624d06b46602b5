#include "base/HVPipe.h"

#include <sys/socket.h>
#include <unistd.h>

std::shared_ptr<HVPipe> HVPipe::pipe() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
    return std::make_shared<HVPipe>(sv[0], sv[1]);
}

HVPipe::~HVPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
}
