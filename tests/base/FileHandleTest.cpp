// HVFileHandle over files, pipes and sockets: its reads and writes, the
// reasons of the exceptions it raises, and the background read posted on
// the main-thread queue; HVPipe's two ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/HVFileHandle.h"
#include "base/HVMainThread.h"
#include "testkit/Wait.h"
#include "base/HVNotificationCenter.h"
#include "base/HVPipe.h"

namespace {

// Turns the outcome of a call into one string, so that cases with and without an exception fit the
// same table. The exception's name is checked here for every case; an exception of another type
// passes through and fails the test.
std::string reasonOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const HVException& e) {
        EXPECT_EQ(e.name(), kHVFileHandleOperationException);
        return e.reason();
    }
    return "<no exception>";
}

struct TempFile {
    std::string path;
    explicit TempFile(const std::string& contents) {
        // The process ID and this object's address keep the names of live files apart, also
        // between test runs at the same time.
        path = (std::filesystem::temp_directory_path() / ("qvfh-" + std::to_string(getpid()) + "-" +
                                                           std::to_string(reinterpret_cast<uintptr_t>(this))))
                   .string();
        // The temporary stream is closed at the end of the statement, so the contents are in the
        // file before a test opens it.
        std::ofstream(path, std::ios::binary) << contents;
    }
    ~TempFile() { unlink(path.c_str()); }
};

TEST(HVFileHandle, FailuresRaiseWithTheirReasons) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto reader = std::make_shared<HVFileHandle>(p[0]);
    auto writer = std::make_shared<HVFileHandle>(p[1]);
    // Descriptor numbers vary between runs, so the expected texts are put together from the real
    // ones.
    const std::string r = std::to_string(p[0]), w = std::to_string(p[1]);
    // The causes are picked for their certain errno. A path below the plain file /etc/passwd gives
    // 20, using the wrong end of a pipe gives 9, and asking a pipe for a position gives 29. A path
    // that is merely missing is no failure of this kind: the opener returns no handle and does not
    // raise. The numbers and texts are those of Linux.
    struct Case {
        std::function<void()> op;
        std::string reason;
    } cases[] = {
        {[&] { HVFileHandle::fileHandleForReadingAtPath("/etc/passwd/x"); },
         "*** Unable to open \"/etc/passwd/x\" for reading (errno 20 - Not a directory)"},
        {[&] { HVFileHandle::fileHandleForUpdatingAtPath("/etc/passwd/x"); },
         "*** Unable to open \"/etc/passwd/x\" for updating (errno 20 - Not a directory)"},
        {[&] { HVFileHandle::fileHandleForWritingAtPath("/proc/self/nonexistent/x"); },
         "<no exception>"},  // missing: no handle, no exception
        {[&] { reader->writeData({1, 2, 3}); },
         "*** -writeData could not write 3 bytes to fd " + r + " (errno 9 - Bad file descriptor)"},
        {[&] { writer->readDataOfLength(7); },
         "*** Unable to read 7 bytes from fd " + w + " (errno 9 - Bad file descriptor)"},
        {[&] { writer->readDataToEndOfFile(); },
         "*** Unable to read bytes from fd " + w + " (errno 9 - Bad file descriptor)"},
        {[&] { reader->offsetInFile(); },
         "*** -offsetInFile could not obtain offset for fd " + r + " (errno 29 - Illegal seek)"},
        {[&] { reader->acceptConnection(); },
         "*** -acceptConnection could not accept for fd " + r + " (errno 88 - Socket operation on non-socket)"},
        // A pipe can be neither positioned, cut nor synchronised: each says so.
        {[&] { reader->seekToFileOffset(5); },
         "*** -seekToFileOffset: could not seek to offset 5 in fd " + r + " (errno 29 - Illegal seek)"},
        {[&] { reader->seekToEndOfFile(); },
         "*** -seekToEndOfFile could not seek to the end of fd " + r + " (errno 29 - Illegal seek)"},
        {[&] { writer->truncateFileAtOffset(2); },
         "*** -truncateFileAtOffset: could not truncate fd " + w + " at offset 2 (errno 22 - Invalid argument)"},
        {[&] { writer->synchronizeFile(); },
         "*** -synchronizeFile could not synchronize fd " + w + " (errno 22 - Invalid argument)"},
        {[&] { HVFileHandle(9999, false).waitForData(); }, "*** -availableData detected an I/O error on fd 9999"},
        {[&] { HVFileHandle(9999, false).numberOfBytesAvailableNow(); },
         "*** -numberOfBytesAvailableNow could not obtain count of available bytes for fd 9999 (errno 9 - Bad file "
         "descriptor)"},
    };
    for (auto& c : cases) EXPECT_EQ(reasonOf(c.op), c.reason);
    // The reading opener treats a missing file the same way, with a null handle.
    EXPECT_EQ(HVFileHandle::fileHandleForReadingAtPath("/nonexistent-qv"), nullptr);
}

TEST(HVFileHandle, ReadsWholeFilesAndWhatStreamsHave) {
    // Multiplying by 7 runs through all 256 byte values, zero included, so a read that stops at a
    // zero byte or loses data is noticed.
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
    TempFile file(big);
    auto h = HVFileHandle::fileHandleForReadingAtPath(file.path);
    ASSERT_NE(h, nullptr);
    auto all = h->readDataToEndOfFile();
    EXPECT_EQ(std::string(all.begin(), all.end()), big);
    EXPECT_EQ(h->offsetInFile(), big.size());
    // Reading 5 bytes from offset 10 leaves the position at 15, so the read to the end below must
    // give 100000 - 15 = 99985 bytes.
    h->seekToFileOffset(10);
    auto part = h->readDataOfLength(5);
    EXPECT_EQ(std::string(part.begin(), part.end()), big.substr(10, 5));
    EXPECT_TRUE(h->readDataToEndOfFile().size() == big.size() - 15);

    auto pipe = HVPipe::pipe();
    ASSERT_NE(pipe, nullptr);
    auto in = pipe->fileHandleForReading(), out = pipe->fileHandleForWriting();
    // The pipe is empty and its writer still open, so an ordinary read would wait here; this form
    // answers with no data at once.
    EXPECT_TRUE(in->availableDataWithoutBlocking().empty());
    out->writeData({'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(in->numberOfBytesAvailableNow(), 5u);
    auto got = in->availableData();
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    // Handles of a pipe report "closes NO" because the HVPipe closes the descriptors itself; the
    // handle opened from a path below says YES.
    EXPECT_EQ(in->description(), "<HVFileHandle fd " + std::to_string(in->fileDescriptor()) + ", closes NO>");

    TempFile small("abc");
    auto u = HVFileHandle::fileHandleForUpdatingAtPath(small.path);
    // Seeking to the end returns the new offset, 3. The write then makes the file 4 bytes long,
    // and the cut leaves 2.
    EXPECT_EQ(u->seekToEndOfFile(), 3u);
    u->writeData({'d'});
    u->truncateFileAtOffset(2);
    u->synchronizeFile();
    // The size is read through the path, independently of the handle.
    EXPECT_EQ(std::filesystem::file_size(small.path), 2u);
    EXPECT_EQ(u->description(), "<HVFileHandle fd " + std::to_string(u->fileDescriptor()) + ", closes YES>");
}

TEST(HVFileHandle, BackgroundReadsPostOnTheMainThread) {
    auto pipe = HVPipe::pipe();
    auto in = pipe->fileHandleForReading(), out = pipe->fileHandleForWriting();
    std::vector<std::string> seen;
    auto& nc = HVNotificationCenter::defaultCenter();
    // Registered for this handle as the sender, so reads on other handles do not reach it.
    const auto token = nc.addObserver(kHVFileHandleReadCompletionNotification, in.get(), [&](const HVNotification& n) {
        EXPECT_TRUE(HVMainThread::isMainThread());
        // Looks at the data only if the user info is a dictionary; the assertion then leaves just
        // this callback, and the empty list fails the test at the end.
        const Value* data = n.userInfo.dictIf() ? &n.userInfo.dict().at(kHVFileHandleNotificationDataItem) : nullptr;
        ASSERT_NE(data, nullptr);
        seen.emplace_back(data->data().begin(), data->data().end());
    });
    // Started before there is anything to read, so the waiting has to happen away from this
    // thread.
    in->readInBackgroundAndNotify();
    out->writeData({'x', 'y'});
    // The notification waits in the main-thread queue, and nothing else empties it during the
    // test, so the loop must drain it.
    testkit::wait_until([&] {
        HVMainThread::drainWaiting(20);
        return !seen.empty();
    });
    // The observer refers to local variables and has to be removed before they go out of scope.
    nc.removeObserver(token);
    EXPECT_EQ(seen, std::vector<std::string>{"xy"});

    // A socket pair's ends carry descriptors: the pipe is a socket pair.
    int type = 0;
    socklen_t len = sizeof type;
    // On an ordinary pipe this call would fail, because a pipe is not a socket.
    ASSERT_EQ(getsockopt(in->fileDescriptor(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
}

TEST(HVFileHandle, OtherBackgroundFormsPostTheirNotifications) {
    auto& nc = HVNotificationCenter::defaultCenter();
    std::vector<std::string> seen;
    std::vector<HVNotificationCenter::Token> tokens;
    // Registered without a sender, so these collect the names from all three operations below.
    for (const char* name : {kHVFileHandleReadToEndOfFileCompletionNotification, kHVFileHandleDataAvailableNotification,
                             kHVFileHandleConnectionAcceptedNotification})
        tokens.push_back(nc.addObserver(name, nullptr, [&](const HVNotification& n) { seen.push_back(n.name); }));

    // To the end of a pipe whose writer closes.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto toEnd = std::make_shared<HVFileHandle>(p[0]);
    std::string all;
    // A second observer on the same notification, tied to this handle, to pick up the bytes as
    // well as the name.
    const auto t = nc.addObserver(kHVFileHandleReadToEndOfFileCompletionNotification, toEnd.get(),
                                  [&](const HVNotification& n) {
                                      auto& d = n.userInfo.dict().at(kHVFileHandleNotificationDataItem).data();
                                      all.assign(d.begin(), d.end());
                                  });
    toEnd->readToEndOfFileInBackgroundAndNotify();
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    ASSERT_EQ(write(p[1], "def", 3), 3);
    // Only closing the write end completes the read, so both writes arrive in one notification as
    // "abcdef".
    close(p[1]);

    // Data waiting on one end of a pipe.
    auto pipe2 = HVPipe::pipe();
    pipe2->fileHandleForReading()->waitForDataInBackgroundAndNotify();
    pipe2->fileHandleForWriting()->writeData({'!'});

    // A connection on a listening socket.
    const std::string path = (std::filesystem::temp_directory_path() / ("qvfh-" + std::to_string(getpid()))).string();
    const int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    auto listener = std::make_shared<HVFileHandle>(l);
    // Stays -1 if no connection is reported, which the check below would catch.
    int accepted = -1;
    const auto ta = nc.addObserver(kHVFileHandleConnectionAcceptedNotification, listener.get(),
                                   [&](const HVNotification& n) {
                                       // The new descriptor travels as an integer in the
                                       // notification's user info.
                                       accepted = static_cast<int>(
                                           n.userInfo.dict().at(kHVFileHandleNotificationFileHandleItem).int64Value());
                                   });
    listener->acceptConnectionInBackgroundAndNotify();
    const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On a listening Unix socket, connect returns once the connection is queued, so this does not
    // have to wait for the background accept.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    testkit::wait_until([&] {
        HVMainThread::drainWaiting(20);
        return seen.size() >= 3;
    });
    for (auto tok : tokens) nc.removeObserver(tok);
    nc.removeObserver(t);
    nc.removeObserver(ta);
    // The three operations finish in no fixed order, so the names are sorted before the
    // comparison, which also shows that each came exactly once.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{kHVFileHandleConnectionAcceptedNotification,
                                              kHVFileHandleDataAvailableNotification,
                                              kHVFileHandleReadToEndOfFileCompletionNotification}));
    EXPECT_EQ(all, "abcdef");
    ASSERT_GE(accepted, 0);
    // The accepted descriptor is the receiver's, and open.
    HVFileHandle owned(accepted);
    // Bytes sent by the client arrive at the accepted descriptor, which proves that it is the
    // other end of this connection.
    ASSERT_EQ(write(c, "hi", 2), 2);
    auto got = owned.readDataOfLength(2);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hi");
    close(c);
    unlink(path.c_str());
}

TEST(HVPipe, ClosesBothEndsWhenItGoes) {
    // The numbers are kept outside the block so that they can be tested after the pipe is gone.
    int fds[2];
    {
        auto pipe = HVPipe::pipe();
        fds[0] = pipe->fileHandleForReading()->fileDescriptor();
        fds[1] = pipe->fileHandleForWriting()->fileDescriptor();
        EXPECT_GE(fcntl(fds[0], F_GETFD), 0);  // the handles did not close them
    }
    // F_GETFD fails on a closed descriptor. Nothing is opened in between, so the numbers cannot
    // have been reused.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
}

}  // namespace

// The reporters read child output this way: a signal in the middle of the
// wait is not seen, a failure answers nothing with its exception.
TEST(HVFileHandle, AvailableDataOrErrorRetriesInterruptedReadsAndAnswersFailures) {
    struct sigaction quiet {}, old {};
    // An empty handler is needed: by default SIGUSR1 would end the process, and an ignored signal
    // would not interrupt the wait.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART: the blocking wait is interrupted
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    HVFileHandle reader(fds[0]);
    // The signals must reach the thread that waits in the read, so its ID is taken before the
    // writer starts.
    const pthread_t readerThread = pthread_self();
    std::thread writer([&] {
        // Five signals at 20 ms intervals come before any data, so the reader has to take up its
        // wait again after each interruption.
        for (int i = 0; i < 5; ++i) {
            usleep(20000);
            pthread_kill(readerThread, SIGUSR1);
        }
        EXPECT_EQ(write(fds[1], "child output", 12), 12);
    });
    std::optional<HVException> error;
    auto data = reader.availableDataOrError(&error);
    // Joined before the old action is restored, so that no late signal meets the default one.
    writer.join();
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(std::string(data->begin(), data->end()), "child output");
    EXPECT_FALSE(error);
    close(fds[1]);

    // fds[1] has just been closed, so the read on this handle must fail.
    HVFileHandle closed(fds[1], false);
    // The failure gives no data and fills the optional that the successful call left empty.
    EXPECT_FALSE(closed.availableDataOrError(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->name(), kHVFileHandleOperationException);
    EXPECT_FALSE(closed.availableDataOrError()) << "without a place for the exception";
}
