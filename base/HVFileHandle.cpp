/*
 * Wraps a raw descriptor in blocking read, write, seek and accept calls that retry when a signal
 * interrupts them where that matters, and turn system errors into exceptions carrying the errno
 * text. The background forms run the same blocking calls on a detached thread, then hand the
 * result to the main thread, which posts the notification. The descriptor is the shared state:
 * closing sets it to -1, and a flag decides whether the destructor closes it.
 */
#include "base/HVFileHandle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "base/Format.h"
#include "base/HVMainThread.h"
#include "base/HVNotificationCenter.h"

namespace {
std::string sysText(int e) { return strerror(e); }

// Selects which blocking call inBackground runs on its thread.
enum { kRead, kReadToEnd, kAccept, kWait };
}  // namespace

HVFileHandle::~HVFileHandle() {
    // Borrowed descriptors stay open, and one already closed by closeFile is -1 and is skipped.
    if (closeOnDealloc_ && fd_ >= 0) ::close(fd_);
}

void HVFileHandle::raise(const std::string& reason) { throw HVException(kHVFileHandleOperationException, reason); }

std::shared_ptr<HVFileHandle> HVFileHandle::fileHandleWithStandardInput() {
    // The false flag leaves the process's standard stream open when this handle goes away.
    return std::make_shared<HVFileHandle>(0, false);
}
std::shared_ptr<HVFileHandle> HVFileHandle::fileHandleWithStandardOutput() {
    return std::make_shared<HVFileHandle>(1, false);
}
std::shared_ptr<HVFileHandle> HVFileHandle::fileHandleWithStandardError() {
    return std::make_shared<HVFileHandle>(2, false);
}
std::shared_ptr<HVFileHandle> HVFileHandle::fileHandleWithNullDevice() {
    return openAt("/dev/null", O_RDWR, "updating");
}

std::shared_ptr<HVFileHandle> HVFileHandle::openAt(const std::string& path, int flags, const char* purpose) {
    // O_CLOEXEC keeps the descriptor from leaking into programs started with exec.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return std::make_shared<HVFileHandle>(fd, true);
    // errno is saved at once, because the formatting calls that follow may change it.
    const int e = errno;
    if (e == ENOENT) return nullptr;
    raise(hv::format("*** Unable to open \"%@\" for %s (errno %d - %s)", path, purpose, e, sysText(e)));
}

std::shared_ptr<HVFileHandle> HVFileHandle::fileHandleForReadingAtPath(const std::string& path) {
    return openAt(path, O_RDONLY, "reading");
}
std::shared_ptr<HVFileHandle> HVFileHandle::fileHandleForUpdatingAtPath(const std::string& path) {
    return openAt(path, O_RDWR, "updating");
}
std::shared_ptr<HVFileHandle> HVFileHandle::fileHandleForWritingAtPath(const std::string& path) {
    // Neither O_CREAT nor O_TRUNC is passed, so the file must exist, and writing starts over its
    // old contents at offset 0.
    return openAt(path, O_WRONLY, "updating");
}

size_t HVFileHandle::numberOfBytesAvailableNow() {
    int n = 0;
    if (ioctl(fd_, FIONREAD, &n) != 0) {
        const int e = errno;
        raise(hv::format("*** -numberOfBytesAvailableNow could not obtain count of available bytes for fd %d (errno %d - %s)",
                         fd_, e, sysText(e)));
    }
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Blocks without a time limit until the descriptor is readable or hung up. A hang-up alone is no
// error here: it returns, so that the following read can find the end of input.
void HVFileHandle::waitForData() {
    struct pollfd p = {fd_, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            const int e = errno;
            raise(hv::format("*** -availableData was unable to block on fd %d (errno %d - %s)", fd_, e, sysText(e)));
        }
        if (p.revents & (POLLERR | POLLNVAL)) raise(hv::format("*** -availableData detected an I/O error on fd %d", fd_));
        return;
    }
}

// Makes one successful read, so the result may be shorter than asked; for a non-zero length, an
// empty result means end of input.
HVFileHandle::Data HVFileHandle::readOnce(size_t length) {
    Data buf(length);
    ssize_t n;
    do n = ::read(fd_, buf.data(), length);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int e = errno;
        raise(hv::format("*** Unable to read %u bytes from fd %d (errno %d - %s)", length, fd_, e, sysText(e)));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
}

HVFileHandle::Data HVFileHandle::availableData() {
    waitForData();
    const size_t n = numberOfBytesAvailableNow();
    // The waiting count only enlarges the buffer: 100 bytes waiting still give a 65536-byte
    // request, 200000 give 200000. At end of input the count is 0 and the read returns empty.
    return readOnce(n > 65536 ? n : 65536);
}

std::optional<HVFileHandle::Data> HVFileHandle::availableDataOrError(std::optional<HVException>* error) {
    for (;;) {
        try {
            return availableData();
        } catch (const HVException& e) {
            if (e.name() != kHVFileHandleOperationException) throw;
            // The exception carries the errno only within its reason text, so an interrupted call
            // is recognised by its wording.
            if (e.reason().find("Interrupted system call") != std::string::npos) continue;
            if (error) *error = e;
            return std::nullopt;
        }
    }
}

HVFileHandle::Data HVFileHandle::availableDataWithoutBlocking() {
    const size_t n = numberOfBytesAvailableNow();
    if (n > 0) return readOnce(n);
    // Nothing waiting: only the end of input is read (as no data).
    struct pollfd p = {fd_, POLLIN, 0};
    // The zero timeout makes this a check without waiting. Should data arrive after the count was
    // taken, one byte is returned and the rest stays for the next call.
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP))) return readOnce(1);
    return {};
}

HVFileHandle::Data HVFileHandle::readDataToEndOfFile() {
    Data buf(512);
    size_t used = 0, step = 512;
    for (;;) {
        // Keeps at least 128 bytes free for each read. The buffer grows 512, 1024, 2048 and so on
        // to 131072, then by 65536 at a time, which limits both copying and spare space.
        if (buf.size() - used < 128) {
            buf.resize(buf.size() + step);
            if (step < 65536) step *= 2;
        }
        const ssize_t n = ::read(fd_, buf.data() + used, buf.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            raise(hv::format("*** Unable to read bytes from fd %d (errno %d - %s)", fd_, e, sysText(e)));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    buf.resize(used);
    return buf;
}

// Repeats short reads, as pipes and sockets give them, until the length is reached or input ends.
// A result shorter than asked therefore means end of input.
HVFileHandle::Data HVFileHandle::readDataOfLength(size_t length) {
    Data buf(length);
    size_t used = 0;
    while (used < length) {
        const ssize_t n = ::read(fd_, buf.data() + used, length - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            raise(hv::format("*** Unable to read %u bytes from fd %d (errno %d - %s)", length, fd_, e, sysText(e)));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    buf.resize(used);
    return buf;
}

void HVFileHandle::writeData(const Data& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno and would loop forever if retried, so it is
            // reported as EIO.
            const int e = n < 0 ? errno : EIO;
            raise(hv::format("*** -writeData could not write %u bytes to fd %d (errno %d - %s)", data.size(), fd_, e,
                             sysText(e)));
        }
        // A write may take only part of the data; the next pass continues from the first unwritten
        // byte.
        done += static_cast<size_t>(n);
    }
}

uint64_t HVFileHandle::offsetInFile() {
    // Moving by 0 from the current position reports the offset without changing it. Pipes and
    // sockets cannot seek, so they raise.
    const off_t o = lseek(fd_, 0, SEEK_CUR);
    if (o < 0) {
        const int e = errno;
        raise(hv::format("*** -offsetInFile could not obtain offset for fd %d (errno %d - %s)", fd_, e, sysText(e)));
    }
    return static_cast<uint64_t>(o);
}

uint64_t HVFileHandle::seekToEndOfFile() {
    const off_t o = lseek(fd_, 0, SEEK_END);
    if (o < 0) {
        const int e = errno;
        raise(hv::format("*** -seekToEndOfFile could not seek to the end of fd %d (errno %d - %s)", fd_, e, sysText(e)));
    }
    return static_cast<uint64_t>(o);
}

void HVFileHandle::seekToFileOffset(uint64_t offset) {
    // An offset above INT64_MAX would turn negative as a signed off_t. The test comes first so
    // lseek is not called, and EINVAL stands in because errno was not set.
    if (offset > static_cast<uint64_t>(INT64_MAX) || lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        const int e = offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno;
        raise(hv::format("*** -seekToFileOffset: could not seek to offset %llu in fd %d (errno %d - %s)", offset, fd_,
                         e, sysText(e)));
    }
}

void HVFileHandle::truncateFileAtOffset(uint64_t offset) {
    // ftruncate leaves the file position alone, so the seek must follow to put it at the new end.
    // If only the seek fails, the size has already changed.
    if (offset > static_cast<uint64_t>(INT64_MAX) || ftruncate(fd_, static_cast<off_t>(offset)) != 0 ||
        lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        const int e = offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno;
        raise(hv::format("*** -truncateFileAtOffset: could not truncate fd %d at offset %llu (errno %d - %s)", fd_,
                         offset, e, sysText(e)));
    }
}

void HVFileHandle::synchronizeFile() {
    // Nothing reports success for data that did not reach the device.
    if (fsync(fd_) != 0) {
        const int e = errno;
        raise(hv::format("*** -synchronizeFile could not synchronize fd %d (errno %d - %s)", fd_, e, sysText(e)));
    }
}

void HVFileHandle::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 stops a second call or the destructor from closing a number the system may
    // have reused. This closes borrowed descriptors too, whatever the flag says.
    fd_ = -1;
}

std::shared_ptr<HVFileHandle> HVFileHandle::acceptConnection() {
    int c;
    // accept4 sets close-on-exec in the same step, leaving no gap in which another thread's fork
    // and exec could inherit the connection.
    do c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    while (c < 0 && errno == EINTR);
    if (c < 0) {
        const int e = errno;
        raise(hv::format("*** -acceptConnection could not accept for fd %d (errno %d - %s)", fd_, e, sysText(e)));
    }
    return std::make_shared<HVFileHandle>(c, true);
}

std::string HVFileHandle::description() const {
    return hv::format("<HVFileHandle fd %d, closes %@>", fd_, std::string(closeOnDealloc_ ? "YES" : "NO"));
}

// Requires the handle to be owned by a shared_ptr, since shared_from_this throws otherwise. The
// notification name is captured as a bare pointer and must outlive the thread, which the constants
// passed here do.
void HVFileHandle::inBackground(const char* notification, int what) {
    auto self = shared_from_this();
    std::thread([self, notification, what] {
        ValueDict info;
        try {
            switch (what) {
                case kRead: info[kHVFileHandleNotificationDataItem] = Value(ValueData(self->availableData())); break;
                case kReadToEnd:
                    info[kHVFileHandleNotificationDataItem] = Value(ValueData(self->readDataToEndOfFile()));
                    break;
                case kAccept: {
                    auto c = self->acceptConnection();
                    // The receiver wraps the descriptor; this handle lets it go.
                    c->closeOnDealloc_ = false;
                    info[kHVFileHandleNotificationFileHandleItem] = Value(c->fileDescriptor());
                    break;
                }
                // Readiness itself is the news, so the notification carries no data and the
                // receiver does the reading.
                case kWait: self->waitForData(); break;
            }
        } catch (const HVException&) {
            // A failure posts the same notification as success, with this key in place of the
            // result, so receivers must look for it.
            info[kHVFileHandleError] = Value(errno);
        }
        // The closure holds its own reference to the handle, so the raw pointer given as the
        // sender is still valid when the main thread posts.
        HVMainThread::perform([self, notification, info = std::move(info)] {
            HVNotificationCenter::defaultCenter().post(notification, self.get(), Value(info));
        });
    }).detach();
}

void HVFileHandle::readInBackgroundAndNotify() { inBackground(kHVFileHandleReadCompletionNotification, kRead); }
void HVFileHandle::readToEndOfFileInBackgroundAndNotify() {
    inBackground(kHVFileHandleReadToEndOfFileCompletionNotification, kReadToEnd);
}
void HVFileHandle::acceptConnectionInBackgroundAndNotify() {
    inBackground(kHVFileHandleConnectionAcceptedNotification, kAccept);
}
void HVFileHandle::waitForDataInBackgroundAndNotify() { inBackground(kHVFileHandleDataAvailableNotification, kWait); }
