// The diskgrant client: odd replies from a stand-in helper, and the real
// tool (its test build, as root) over loop devices, judged by fstat and lsof.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "DiskTestSupport.h"
#include "disk/QVAuthorisationController.h"

using namespace disktest;

namespace {

struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        QVAuthorisationController::setLogSink([this](const std::string& l) { lines.push_back(l); });
    }
    ~LogCapture() { QVAuthorisationController::setLogSink({}); }
};

// A helper program that runs the stand-in in one mode.
struct FakeHelper {
    TempDir dir;
    std::string path;
    explicit FakeHelper(const std::string& mode) {
        path = (dir.path / "helper").string();
        std::ofstream(path) << "#!/bin/sh\nexec " << DG_FAKE_HELPER << " " << mode << "\n";
        chmod(path.c_str(), 0755);
    }
};

int openFds() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, n++;
    return n;
}

TEST(AuthorisationClient, OddRepliesGiveNoDescriptor) {
    struct Case {
        const char* mode;
        int status;         // of simpleCommand
        int fdErrno;        // errno of a failed fdCommand
        bool logsError;     // "Error from diskgrant: ..."
    } cases[] = {
        {"refuse", 13, 13, false},
        {"garbage", 5, 5, true},
        {"silent", 5, 5, false},
        {"two-fds", 0, EIO, false},  // a rights message of two descriptors is not the one expected
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LogCapture log;
        FakeHelper helper(c.mode);
        const int before = openFds();
        {
            auto client = QVAuthorisationController::create(helper.path);
            ASSERT_NE(client, nullptr);
            errno = 0;
            EXPECT_EQ(client->fdForReadAccessToDisk("/dev/loop7", false), -1);
            EXPECT_EQ(errno, c.fdErrno);
            if (std::string(c.mode) != "silent") {
                EXPECT_EQ(client->simpleCommand("authorise read", std::string("/dev/loop7"), true), c.status);
            }
        }
        // Descriptors that came along were closed, and the helper is gone.
        EXPECT_EQ(openFds(), before);
        bool logged = false;
        for (auto& l : log.lines) logged |= l.rfind("Error from diskgrant: ", 0) == 0;
        EXPECT_EQ(logged, c.logsError);
    }
}

TEST(AuthorisationClient, ListingsKeepTheirRecordsOnlyWithTheEndMarker) {
    struct Case {
        const char* mode;
        std::optional<std::vector<QVDiskProcess>> expected;
    } cases[] = {
        {"list-finder", std::vector<QVDiskProcess>{{"1", "systemd", "root"}, {"30", "sleep", "ann"}}},
        {"list-split", std::vector<QVDiskProcess>{{"30", "sleep", "ann"}}},
        {"list-abort", std::nullopt},
        {"list-eof", std::nullopt},
        {"refuse", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LogCapture log;
        FakeHelper helper(c.mode);
        auto client = QVAuthorisationController::create(helper.path);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->processesUsingDisk("/dev/loop7"), c.expected);
    }
}

TEST(AuthorisationClient, AMissingHelperIsLogged) {
    LogCapture log;
    EXPECT_EQ(QVAuthorisationController::create("/nonexistent/diskgrant"), nullptr);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "Unable to locate authorization helper"), log.lines.end());
}

// The real tool, its test build, started by the client as root.
class ClientWithTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loop devices and opening them need root";
        image_ = (dir_.path / "disk.img").string();
        { std::ofstream(image_).close(); }
        ASSERT_EQ(truncate(image_.c_str(), 8 << 20), 0);
        std::string why;
        loop_ = attachLoop(holder_, image_, &why);
        ASSERT_FALSE(loop_.empty()) << why;
    }
    void TearDown() override {
        unsetenv("DISKGRANT_TEST_RULES");
        holder_.reset();
    }
    std::unique_ptr<QVAuthorisationController> start(const std::string& rules) {
        setenv("DISKGRANT_TEST_RULES", rules.c_str(), 1);
        return QVAuthorisationController::create(DG_TEST_TOOL);
    }
    TempDir dir_;
    std::unique_ptr<testkit::LoopDevice> holder_;
    std::string image_, loop_;
};

TEST_F(ClientWithTool, DescriptorsOfGrantedDisksAndRefusals) {
    LogCapture log;
    auto client = start("0 com.halvorn.readpartitionmap.disk " + loop_ + " yes");
    ASSERT_NE(client, nullptr);
    struct stat dev;
    ASSERT_EQ(stat(loop_.c_str(), &dev), 0);

    const int fd = client->fdForReadAccessToDisk(loop_, false);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_rdev, dev.st_rdev);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);

    errno = 0;
    EXPECT_EQ(client->fdForWriteAccessToDisk(loop_, false), -1);
    EXPECT_EQ(errno, EACCES);
    // Answering the next request, the helper holds no copy of the descriptor.
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(client->helperProcess()) + "/fd")) {
        struct stat held;
        if (stat(e.path().c_str(), &held) == 0) {
            EXPECT_FALSE(S_ISBLK(held.st_mode) && held.st_rdev == dev.st_rdev);
        }
    }
    EXPECT_TRUE(client->authoriseReadAccessForDisk(loop_, false));
    EXPECT_FALSE(client->authoriseWriteAccessForDisk(loop_, false));
    EXPECT_FALSE(client->authoriseAccessForEverythingAllowingInteraction(false));
    std::vector<std::string> errors;
    for (auto& l : log.lines)
        if (l.rfind("Error", 0) == 0) errors.push_back(l);
    EXPECT_EQ(errors, (std::vector<std::string>{"Error 13 trying to authorise write access for \"" + loop_ + "\"."}));

    EXPECT_TRUE(client->hasReferenceForDisk(loop_));
    client->revokeReadAccessForDisk(loop_);
    EXPECT_FALSE(client->hasReferenceForDisk(loop_));
    errno = 0;
    EXPECT_EQ(client->fdForWriteAccessToDisk("/etc/shadow", false), -1);
    EXPECT_EQ(errno, ENOTBLK);
}

TEST_F(ClientWithTool, ProcessListingMatchesLsof) {
    if (!haveTool("lsof")) GTEST_SKIP() << "lsof (package lsof) judges the listing";
    auto client = start("0 com.halvorn.readpartitionmap.disk " + loop_ + " yes");
    ASSERT_NE(client, nullptr);
    auto asLsof = [](const std::optional<std::vector<QVDiskProcess>>& listed) {
        std::string text;
        for (auto& p : listed.value_or(std::vector<QVDiskProcess>{}))
            text += "p" + p.processID + "\nc" + p.processName + "\n";
        return text;
    };
    // The test itself holds the device (so that the kernel lets it go with
    // the test).
    const auto alone = client->processesUsingDisk(loop_);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(asLsof(alone), run({"lsof", "-Fpc", "--", loop_}).out);
    EXPECT_EQ(alone->size(), 1u);

    const pid_t holder = fork();
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = open(loop_.c_str(), O_RDONLY);
        dup2(fd, 0);
        execlp("sleep", "sleep", "600", nullptr);
        _exit(127);
    }
    // Ready once the holder runs sleep with the disk open.
    std::string lsof;
    ASSERT_TRUE(testkit::wait_until([&] {
        lsof = run({"lsof", "-Fpc", "--", loop_}).out;
        return lsof.find("p" + std::to_string(holder) + "\ncsleep\n") != std::string::npos;
    })) << lsof;
    auto listed = client->processesUsingDisk(loop_);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(asLsof(listed), lsof);
    ASSERT_EQ(listed->size(), 2u);
    for (auto& p : *listed) EXPECT_EQ(p.user, "root");
}

}  // namespace
