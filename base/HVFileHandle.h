// A file handle over a raw descriptor whose failures raise HVException
// ("NSFileHandleOperationException") with the reason texts below (seeking,
// truncating and synchronising included), and whose
// background reads run on a thread of their own and post their notification
// through the main-thread queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/HVException.h"

inline constexpr const char* kHVFileHandleOperationException = "NSFileHandleOperationException";
inline constexpr const char* kHVFileHandleReadCompletionNotification = "NSFileHandleReadCompletionNotification";
inline constexpr const char* kHVFileHandleReadToEndOfFileCompletionNotification =
    "NSFileHandleReadToEndOfFileCompletionNotification";
inline constexpr const char* kHVFileHandleConnectionAcceptedNotification = "NSFileHandleConnectionAcceptedNotification";
inline constexpr const char* kHVFileHandleDataAvailableNotification = "NSFileHandleDataAvailableNotification";
// User information: the data read, the accepted connection's descriptor (for
// a new HVFileHandle that closes it), or the error number of a failure.
inline constexpr const char* kHVFileHandleNotificationDataItem = "NSFileHandleNotificationDataItem";
inline constexpr const char* kHVFileHandleNotificationFileHandleItem = "NSFileHandleNotificationFileHandleItem";
inline constexpr const char* kHVFileHandleError = "NSFileHandleError";

class HVFileHandle : public std::enable_shared_from_this<HVFileHandle> {
public:
    using Data = std::vector<uint8_t>;

    explicit HVFileHandle(int fd, bool closeOnDealloc = true) : fd_(fd), closeOnDealloc_(closeOnDealloc) {}
    ~HVFileHandle();
    HVFileHandle(const HVFileHandle&) = delete;
    HVFileHandle& operator=(const HVFileHandle&) = delete;

    static std::shared_ptr<HVFileHandle> fileHandleWithStandardInput();
    static std::shared_ptr<HVFileHandle> fileHandleWithStandardOutput();
    static std::shared_ptr<HVFileHandle> fileHandleWithStandardError();
    static std::shared_ptr<HVFileHandle> fileHandleWithNullDevice();
    // A missing file answers null; any other failure raises.
    static std::shared_ptr<HVFileHandle> fileHandleForReadingAtPath(const std::string& path);
    static std::shared_ptr<HVFileHandle> fileHandleForUpdatingAtPath(const std::string& path);
    static std::shared_ptr<HVFileHandle> fileHandleForWritingAtPath(const std::string& path);

    int fileDescriptor() const { return fd_; }
    Data availableData();
    Data availableDataWithoutBlocking();
    // availableData, retried when a signal interrupted it; a file-handle
    // failure answers none, with the exception in `error` when given. Other
    // exceptions pass on.
    std::optional<Data> availableDataOrError(std::optional<HVException>* error = nullptr);
    size_t numberOfBytesAvailableNow();
    void waitForData();
    Data readDataToEndOfFile();
    Data readDataOfLength(size_t length);
    void writeData(const Data& data);
    uint64_t offsetInFile();
    uint64_t seekToEndOfFile();
    void seekToFileOffset(uint64_t offset);
    void truncateFileAtOffset(uint64_t offset);
    void synchronizeFile();
    void closeFile();
    std::shared_ptr<HVFileHandle> acceptConnection();
    std::string description() const;

    // Run modes have no meaning on the main-thread queue: the forms that
    // take them behave as the plain ones.
    void readInBackgroundAndNotify();
    void readToEndOfFileInBackgroundAndNotify();
    void acceptConnectionInBackgroundAndNotify();
    void waitForDataInBackgroundAndNotify();
    void readInBackgroundAndNotifyForModes(const std::vector<std::string>&) { readInBackgroundAndNotify(); }
    void readToEndOfFileInBackgroundAndNotifyForModes(const std::vector<std::string>&) {
        readToEndOfFileInBackgroundAndNotify();
    }
    void acceptConnectionInBackgroundAndNotifyForModes(const std::vector<std::string>&) {
        acceptConnectionInBackgroundAndNotify();
    }
    void waitForDataInBackgroundAndNotifyForModes(const std::vector<std::string>&) {
        waitForDataInBackgroundAndNotify();
    }

private:
    [[noreturn]] static void raise(const std::string& reason);
    static std::shared_ptr<HVFileHandle> openAt(const std::string& path, int flags, const char* purpose);
    void inBackground(const char* notification, int what);
    Data readOnce(size_t length);

    int fd_;
    bool closeOnDealloc_;
};
