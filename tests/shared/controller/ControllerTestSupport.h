// Fixtures of the controller tests: disk images as devices, a test operation
// kind that renames or resizes a partition (or fails on purpose), delegates that record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/controller/PartMapController.h"
#include "shared/operations/PartOperation.h"

namespace ctltest {

class ImageDevice : public FixedMapDevice {
public:
    ImageDevice(std::string path, uint64_t size) : FixedMapDevice(std::move(path), size, 512) {}
    bool isRootDevice() const override { return root; }
    bool root = false;
};

// A temporary folder removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// A sparse file of `blocks` 512-byte blocks.
std::shared_ptr<ImageDevice> makeImage(const std::string& path, uint64_t blocks);
// Runs a program (no shell); answers its exit status and output.
struct RunResult {
    int status = -1;
    std::string out;
};
RunResult run(const std::vector<std::string>& argv);
bool haveTool(const std::string& name);
// The partition of the map with this stored name, or null.
PartitionObjRef partitionNamed(const PartitionMap& map, const std::string& name);
std::string fileContents(const std::string& path);

// The test operation kind: renames a partition; with failCommit set its
// commit fails before writing; with whole-disk partition -1 it copies the map.
class TestOperation : public PartDiskOperation {
public:
    TestOperation(PartitionMapDeviceRef device, int32_t partition, std::string newName = "renamed")
        : PartDiskOperation(std::move(device), partition), newName(std::move(newName)) {}
    PartOperationRef copy() const override { return std::make_shared<TestOperation>(*this); }
    std::string className() const override { return "TestOperation"; }
    std::string descriptiveName() const override { return "Test"; }
    std::string command() const override { return "test " + newName; }
    std::optional<std::set<std::string>> order() const override { return ordered; }
    bool worksOnDiskThatNeedsRepairing() const override { return repairs; }
    bool isDestructive() const override { return destructive; }
    std::shared_ptr<PartitionMap> apply() override;
    bool commitWithDiskCache(DiskCache& cache, PartMapController& controller) override;

    std::string newName;
    std::optional<uint64_t> newSize;  // set: resizes instead of renaming
    std::optional<std::set<std::string>> ordered;
    bool repairs = false;
    bool destructive = false;
    bool failCommit = false;
    bool refuse = false;
    std::atomic<int>* commits = nullptr;
};

// Records the controller delegate's messages and the thread each came on.
class RecordingDelegate : public PartMapControllerDelegate {
public:
    std::optional<int> authOpenDisk(const PartitionMapDevice& disk, bool writable, bool interactive) override;
    void backgroundJobsRunning() override { note("running"); }
    void backgroundJobsFinished() override { note("finished"); }
    void didUpdateWarningsForDevice(const PartitionMapDeviceRef&) override { note("warnings"); }
    void pendingOperationsDidChange() override { note("changed"); }

    std::vector<std::string> messages();
    size_t count(const std::string& m);
    bool allOnMainThread();
    void clear();
    // Answered by authOpenDisk when set: a negative error number.
    std::optional<int> openError;
    int opens = 0;

private:
    void note(const std::string& m);
    std::mutex m_;
    std::vector<std::string> messages_;
    bool offMain_ = false;
};

// Waits (draining the main-thread queue) until pred holds, for at most two
// minutes (far beyond any wait on a loaded machine).
bool drainUntil(const std::function<bool()>& pred);
// The same on a thread other than the main one: polls without draining.
bool waitUntil(const std::function<bool()>& pred);

// A gate a job waits at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace ctltest
