// A loop device over an image file, attached with auto-clear and held open
// by this object: when it closes, or the process ends in any way, the kernel
// detaches the device once its last other user is gone, so a killed test
// leaves no loop device behind. The kernel reads the image's partition table
// at once and, because it does, drops every partition of the device with it
// (also those a test made it learn later): no partition node is left in
// /dev either. Root only.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testkit {

class LoopDevice {
public:
    struct Options {
        unsigned blockSize = 0;  // 0: the kernel's 512
        bool readOnly = false;
        std::string node;  // this "/dev/loopN" only (empty: any free one)
    };
    explicit LoopDevice(const std::string& image) : LoopDevice(image, Options()) {}
    LoopDevice(const std::string& image, Options options) { attach(image, options); }
    ~LoopDevice() { release(); }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // "/dev/loopN", empty when no device could be attached (error() says why).
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

    // Lets go of the device: it is detached when no one else holds it.
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    void attach(const std::string& image, Options options) {
        const int backing = open(image.c_str(), (options.readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (backing < 0 || control < 0) {
            error_ = std::string(backing < 0 ? image : "/dev/loop-control") + ": " + strerror(errno);
        } else {
            // Others attach loop devices at the same time: a device taken
            // between asking for a free one and configuring it is skipped.
            for (int tries = 0; tries < 64 && path_.empty(); tries++) {
                const int n = options.node.empty() ? ioctl(control, LOOP_CTL_GET_FREE) : 0;
                if (n < 0) {
                    error_ = std::string("LOOP_CTL_GET_FREE: ") + strerror(errno);
                    break;
                }
                const std::string node = options.node.empty() ? "/dev/loop" + std::to_string(n) : options.node;
                const int fd = open(node.c_str(), (options.readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
                if (fd < 0) {
                    error_ = node + ": " + strerror(errno);
                    if (!options.node.empty()) break;
                    continue;
                }
                struct loop_config config;
                memset(&config, 0, sizeof config);
                config.fd = static_cast<__u32>(backing);
                config.block_size = options.blockSize;
                config.info.lo_flags =
                    LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN | (options.readOnly ? LO_FLAGS_READ_ONLY : 0);
                strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
                if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
                    fd_ = fd;
                    path_ = node;
                    error_.clear();
                } else {
                    const int e = errno;
                    error_ = node + ": LOOP_CONFIGURE: " + strerror(e);
                    close(fd);
                    if (e != EBUSY || !options.node.empty()) break;
                }
            }
        }
        if (backing >= 0) close(backing);
        if (control >= 0) close(control);
    }

    int fd_ = -1;
    std::string path_, error_;
};

}  // namespace testkit
