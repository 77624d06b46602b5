// A pipe made of a Unix-domain stream socket pair, so descriptors can travel
// over it; each end is handed out as a new HVFileHandle that leaves closing
// to the pipe.
#pragma once

#include <memory>

#include "base/HVFileHandle.h"

class HVPipe {
public:
    // None when no socket pair could be made.
    static std::shared_ptr<HVPipe> pipe();
    HVPipe(int readEnd, int writeEnd) : fds_{readEnd, writeEnd} {}
    ~HVPipe();
    HVPipe(const HVPipe&) = delete;
    HVPipe& operator=(const HVPipe&) = delete;

    std::shared_ptr<HVFileHandle> fileHandleForReading() const {
        return std::make_shared<HVFileHandle>(fds_[0], false);
    }
    std::shared_ptr<HVFileHandle> fileHandleForWriting() const {
        return std::make_shared<HVFileHandle>(fds_[1], false);
    }

private:
    int fds_[2];
};
