/*
 * Runs small system programs through HVTask and checks what they print, how they end and what a
 * failed start reports. HVTask::run does it all in one call and returns a result, with launched
 * telling a child that ran from one that never started. The streaming case takes the steps singly:
 * launch, read the descriptor, waitUntilExit, then ask for the status and remaining output.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "base/HVTask.h"

namespace {

TEST(HVTask, ArgumentsArriveUntouched) {
    const std::vector<std::string> args = {"two words", "$HOME", "; rm -rf /", "`id`", "a|b&c>d",
                                           "'quoted'", "\"dq\"", "*", "", "tab\there"};
    // printf prints each argument on its own line, untouched by any shell.
    std::vector<std::string> argv = {"%s\\n"};
    // printf reuses its format until the arguments run out, so a single %s with a newline yields
    // one line per argument, and the empty argument must show as a blank line.
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = HVTask::run("/usr/bin/printf", argv);
    ASSERT_TRUE(r.launched) << r.error.description();
    EXPECT_EQ(r.status, 0);
    std::string want;
    for (const auto& a : args) want += a + "\n";
    EXPECT_EQ(r.standardOutput, want);

    auto echo = HVTask::run("/bin/echo", {"hello", "world"});
    ASSERT_TRUE(echo.launched);
    EXPECT_EQ(echo.status, 0);
    EXPECT_EQ(echo.standardOutput, "hello world\n");
    EXPECT_EQ(echo.standardError, "");
}

TEST(HVTask, ExitStatusSignalsAndLaunchErrors) {
    auto f = HVTask::run("/bin/false", {});
    ASSERT_TRUE(f.launched);
    EXPECT_EQ(f.status, 1);

    // $$ is the shell's own process id, so the shell ends itself by signal; status is then -1,
    // which no exit code can equal.
    auto sig = HVTask::run("/bin/sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(sig.launched);
    EXPECT_EQ(sig.signal, SIGTERM);
    EXPECT_EQ(sig.status, -1);

    auto missing = HVTask::run("/nonexistent/program", {"x"});
    EXPECT_FALSE(missing.launched);
    EXPECT_EQ(missing.error.code, ENOENT);
    EXPECT_EQ(missing.error.domain, HVPOSIXErrorDomain);

    HVTask empty;
    HVError e;
    EXPECT_FALSE(empty.launch(&e));
    EXPECT_EQ(e.code, ENOENT);

    char path[] = "/tmp/qv-task-XXXXXX";
    const int fd = mkstemp(path);  // mode 0600: not executable, even for root
    ASSERT_GE(fd, 0);
    close(fd);
    auto notExec = HVTask::run(path, {});
    unlink(path);
    EXPECT_FALSE(notExec.launched);
    EXPECT_EQ(notExec.error.code, EACCES);
}

TEST(HVTask, EnvironmentFolderAndBothPipes) {
    auto env = HVTask::run("/usr/bin/env", {}, std::vector<std::string>{"ONLY=this one"});
    ASSERT_TRUE(env.launched);
    EXPECT_EQ(env.standardOutput, "ONLY=this one\n");

    auto pwd = HVTask::run("/bin/pwd", {}, std::nullopt, "/usr/share");
    ASSERT_TRUE(pwd.launched);
    EXPECT_EQ(pwd.standardOutput, "/usr/share\n");

    // Plenty on both pipes at once must not dead-lock.
    auto big = HVTask::run("/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 500000 /dev/zero; echo done >&2"});
    // The shell fills standard error before it writes any standard output, so a reader that
    // drained standard output to its end first would wait forever. The 5 extra bytes are "done"
    // and its newline.
    ASSERT_TRUE(big.launched);
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(big.standardOutput.size(), 500000u);
    EXPECT_EQ(big.standardError.size(), 300000u + 5);
}

TEST(HVTask, DescriptorsAreNotInherited) {
    const int fd = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, and 57 is too high to be a number ls would get
    // for its own files.
    ASSERT_GE(dup2(fd, 57), 0);
    auto r = HVTask::run("/bin/ls", {"/proc/self/fd"});
    close(57);
    close(fd);
    ASSERT_TRUE(r.launched);
    EXPECT_EQ(r.standardOutput.find("57"), std::string::npos) << r.standardOutput;
    // Standard input is /dev/null.
    auto cat = HVTask::run("/bin/cat", {});
    EXPECT_EQ(cat.status, 0);
    EXPECT_EQ(cat.standardOutput, "");
}

}  // namespace

namespace {

TEST(HVTask, StreamingReadThenCollectTheRest) {
    HVTask t("/usr/bin/printf", {"first\\nsecond\\n"});
    ASSERT_TRUE(t.launch());
    EXPECT_TRUE(t.isRunning());
    char c = 0;
    // Single-byte reads stop right after the 6 bytes of "first\n", so the second line is still
    // there for waitUntilExit to collect.
    std::string head;
    while (head.size() < 6 && read(t.standardOutputFileDescriptor(), &c, 1) == 1) head += c;
    EXPECT_EQ(head, "first\n");
    t.waitUntilExit();
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(t.terminationReason(), HVTask::Exit);
    EXPECT_EQ(t.terminationStatus(), 0);
    EXPECT_EQ(t.standardOutput(), "second\n");
    EXPECT_EQ(t.standardOutputFileDescriptor(), -1);
}

}  // namespace
