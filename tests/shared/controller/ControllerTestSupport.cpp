#include "ControllerTestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/HVMainThread.h"
#include "shared/gpt/GPTPartitionMap.h"

extern char** environ;

namespace ctltest {

TempDir::TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qvctlXXXXXX").string();
    dir_ = mkdtemp(t.data());
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::shared_ptr<ImageDevice> makeImage(const std::string& path, uint64_t blocks) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(blocks * 512)) != 0) std::abort();
    ::close(fd);
    return std::make_shared<ImageDevice>(path, blocks * 512);
}

RunResult run(const std::vector<std::string>& argv) {
    RunResult r;
    int pipefd[2];
    if (pipe(pipefd) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool haveTool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

std::string fileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::shared_ptr<PartitionMap> TestOperation::apply() {
    if (refuse) return nullptr;
    const PartMapValue& before = partitionMapBefore();
    if (before.isNull() && partition() == -1) return GPTPartitionMap::newMap(device());
    if (!before.isMap()) return nullptr;
    std::shared_ptr<PartitionMap> map = before.map->copy();
    if (partition() != -1 && newSize) return map->resizePartitionWithID(partition(), *newSize) ? map : nullptr;
    if (partition() != -1 && !map->renamePartition(partition(), newName)) return nullptr;
    return map;
}

bool TestOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    if (commits) ++*commits;
    if (failCommit) {
        setFailureReason(std::string("forced failure"));
        return false;
    }
    return PartDiskOperation::commitWithDiskCache(cache, controller);
}

std::optional<int> RecordingDelegate::authOpenDisk(const PartitionMapDevice& disk, bool writable, bool) {
    std::lock_guard<std::mutex> g(m_);
    opens++;
    if (openError) return -*openError;
    const int fd = ::open(disk.rawDiskDeviceName().c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

void RecordingDelegate::note(const std::string& m) {
    std::lock_guard<std::mutex> g(m_);
    if (!HVMainThread::isMainThread()) offMain_ = true;
    messages_.push_back(m);
}

std::vector<std::string> RecordingDelegate::messages() {
    std::lock_guard<std::mutex> g(m_);
    return messages_;
}

size_t RecordingDelegate::count(const std::string& m) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (auto& x : messages_) n += x == m;
    return n;
}

bool RecordingDelegate::allOnMainThread() {
    std::lock_guard<std::mutex> g(m_);
    return !offMain_;
}

void RecordingDelegate::clear() {
    std::lock_guard<std::mutex> g(m_);
    messages_.clear();
}

bool drainUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        HVMainThread::drainWaiting(10);
    }
    return true;
}

bool waitUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

PartitionObjRef partitionNamed(const PartitionMap& map, const std::string& name) {
    for (auto& p : map.partitions())
        if (p->storedName() && *p->storedName() == name) return p;
    return nullptr;
}

}  // namespace ctltest
