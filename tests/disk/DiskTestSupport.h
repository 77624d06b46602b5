// Helpers for the disk tests: commands without a shell, temporary folders,
// a fake sysfs tree, and a delegate that records what it hears.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "disk/HVDisk.h"
#include "disk/HVDiskArbitration.h"
#include "testkit/LoopDevice.h"
#include "testkit/PrivateMounts.h"
#include "testkit/Wait.h"

extern char** environ;

namespace disktest {

struct Output {
    int status = -1;
    std::string out;
};

// Runs argv[0] from PATH with the arguments; answers exit status and stdout.
inline Output run(const std::vector<std::string>& argv) {
    Output o;
    int pipefd[2];
    if (pipe(pipefd) != 0) return o;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
        int st = 0;
        waitpid(pid, &st, 0);
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    close(pipefd[0]);
    return o;
}

inline bool haveTool(const std::string& name) {
    return run({"sh", "-c", "command -v " + name}).status == 0;
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "qvdisk-XXXXXX").string();
        if (mkdtemp(t.data())) path = t;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// Starts a program in the background, its output thrown away.
// A loop device over `image` (root only; the kernel reads its partitions),
// which the kernel detaches however the test ends. The test
// first moves into a mount namespace of its own, so that what it mounts
// goes with it too and holds no device after a kill. Answers the device's
// path; empty, with `why`, when it could not.
inline std::string attachLoop(std::unique_ptr<testkit::LoopDevice>& holder, const std::string& image,
                              std::string* why = nullptr) {
    holder.reset();
    if (const std::string& ns = testkit::private_mount_namespace(); !ns.empty()) {
        if (why) *why = ns;
        return {};
    }
    holder = std::make_unique<testkit::LoopDevice>(image);
    if (why) *why = holder->error();
    return holder->path();
}

inline pid_t spawnDaemon(const std::vector<std::string>& argv, const std::string& cwd = {}) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // It ends with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline void stopDaemon(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A sysfs tree with the layout of the real one: devices under devices/,
// links in class/block/, partitions inside their disk's folder.
class FakeSysfs {
public:
    explicit FakeSysfs(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ / "class/block");
        std::filesystem::create_directories(root_ / "dev/block");
    }
    const std::filesystem::path& root() const { return root_; }

    // parentDir: folder under devices/ that holds "block/<name>".
    std::filesystem::path addDisk(const std::string& name, unsigned maj, unsigned min, uint64_t sectors,
                                  const std::string& parentDir = "virtual", const std::string& diskseq = "1") {
        auto dir = root_ / "devices" / parentDir / "block" / name;
        common(dir, name, maj, min, sectors);
        writeFile(dir / "removable", "0\n");
        writeFile(dir / "diskseq", diskseq + "\n");
        writeFile(dir / "queue/logical_block_size", "512\n");
        writeFile(dir / "uevent", "MAJOR=" + std::to_string(maj) + "\nMINOR=" + std::to_string(min) +
                                      "\nDEVNAME=" + name + "\nDEVTYPE=disk\nDISKSEQ=" + diskseq + "\n");
        link(name, dir);
        return dir;
    }
    std::filesystem::path addPartition(const std::string& disk, const std::string& name, unsigned number,
                                       unsigned maj, unsigned min, uint64_t start, uint64_t sectors) {
        auto dir = std::filesystem::canonical(root_ / "class/block" / disk) / name;
        common(dir, name, maj, min, sectors);
        writeFile(dir / "partition", std::to_string(number) + "\n");
        writeFile(dir / "start", std::to_string(start) + "\n");
        writeFile(dir / "uevent", "MAJOR=" + std::to_string(maj) + "\nMINOR=" + std::to_string(min) +
                                      "\nDEVNAME=" + name + "\nDEVTYPE=partition\nPARTN=" + std::to_string(number) +
                                      "\n");
        link(name, dir);
        return dir;
    }
    void addHolder(const std::string& device, const std::string& holder) {
        auto dir = std::filesystem::canonical(root_ / "class/block" / device) / "holders";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directory_symlink(std::filesystem::canonical(root_ / "class/block" / holder),
                                                  dir / holder);
    }
    void set(const std::string& device, const std::string& attr, const std::string& value) {
        writeFile(std::filesystem::canonical(root_ / "class/block" / device) / attr, value + "\n");
    }
    void remove(const std::string& device) {
        auto dir = std::filesystem::canonical(root_ / "class/block" / device);
        std::filesystem::remove(root_ / "class/block" / device);
        std::filesystem::remove_all(dir);
    }

private:
    void common(const std::filesystem::path& dir, const std::string& name, unsigned maj, unsigned min,
                uint64_t sectors) {
        std::filesystem::create_directories(dir / "holders");
        writeFile(dir / "dev", std::to_string(maj) + ":" + std::to_string(min) + "\n");
        writeFile(dir / "size", std::to_string(sectors) + "\n");
        writeFile(dir / "ro", "0\n");
    }
    void link(const std::string& name, const std::filesystem::path& dir) {
        std::filesystem::create_directory_symlink(dir, root_ / "class/block" / name);
    }
    std::filesystem::path root_;
};

// Records every delegate message as one line.
class RecordingDelegate : public HVDiskArbitrationDelegate {
public:
    std::vector<HVDAMessage> answers{HVDAMessage::DiskAppeared, HVDAMessage::DiskDisappeared,
                                     HVDAMessage::PropertiesChanged};
    std::vector<std::string> lines;
    std::vector<Disk> disks;
    // Only lines about the disks it accepts are kept.
    std::function<bool(const std::string&)> only;

    bool respondsTo(HVDAMessage m) const override {
        return std::find(answers.begin(), answers.end(), m) != answers.end();
    }
    void add(const Disk& d, const std::string& line) {
        if (only && !only(d->mediaBSDName())) return;
        lines.push_back(line);
        disks.push_back(d);
    }
    void diskAppeared(HVDiskArbitration*, Disk d) override { add(d, "appeared " + d->mediaBSDName()); }
    void diskDisappeared(HVDiskArbitration*, Disk d) override { add(d, "disappeared " + d->mediaBSDName()); }
    void propertiesChanged(HVDiskArbitration*, Disk d, const std::vector<std::string>& keys) override {
        std::string k;
        for (auto& s : keys) k += (k.empty() ? "" : ",") + s;
        add(d, "changed " + d->mediaBSDName() + " " + k);
    }
    void outcome(const Disk& d, const char* what, uint32_t code) {
        add(d, std::string(what) + " " + d->mediaBSDName() + (code ? " " + HVDiskArbitration::stringForErrorCode(code) : ""));
    }
    void mountSucceeded(HVDiskArbitration*, Disk d) override { outcome(d, "mounted", 0); }
    void mountFailed(HVDiskArbitration*, Disk d, uint32_t c, const std::string&) override { outcome(d, "mount-failed", c); }
    void unmountSucceeded(HVDiskArbitration*, Disk d) override { outcome(d, "unmounted", 0); }
    void unmountFailed(HVDiskArbitration*, Disk d, uint32_t c, const std::string&) override { outcome(d, "unmount-failed", c); }
    void ejectSucceeded(HVDiskArbitration*, Disk d) override { outcome(d, "ejected", 0); }
    void ejectFailed(HVDiskArbitration*, Disk d, uint32_t c, const std::string&) override { outcome(d, "eject-failed", c); }
    void claimSucceeded(HVDiskArbitration*, Disk d) override { outcome(d, "claimed", 0); }
    void claimFailed(HVDiskArbitration*, Disk d, uint32_t c, const std::string&) override { outcome(d, "claim-failed", c); }
    void renameSucceeded(HVDiskArbitration*, Disk d) override { outcome(d, "renamed", 0); }
    void renameFailed(HVDiskArbitration*, Disk d, uint32_t c, const std::string&) override { outcome(d, "rename-failed", c); }
};

}  // namespace disktest
