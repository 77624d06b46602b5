#include "tools/qvdrive/RunCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <iostream>

#include "base/HVMainThread.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/controller/PartMapController.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/mover/RepairOperation.h"
#include "tools/qvdrive/DriveImage.h"
#include "tools/qvdrive/JSONWriter.h"
#include "tools/qvdrive/MapJSON.h"
#include "tools/qvdrive/ShellWords.h"

namespace {

int fail(const std::string& message) {
    std::cerr << "qvdrive: " << message << "\n";
    return kExitFailed;
}

// The driver as the controller's delegate: it opens disks with open(2) on
// their path, as the main window would open them directly. A block device
// opened for writing is opened exclusively (the claim): a disk with a
// mounted or claimed partition is busy.
class DriveDelegate : public PartMapControllerDelegate {
public:
    std::optional<int> authOpenDisk(const PartitionMapDevice& disk, bool writable, bool) override {
        const std::string path = disk.rawDiskDeviceName();
        int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
        struct stat st {};
        if (writable && ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) flags |= O_EXCL;
        const int fd = ::open(path.c_str(), flags);
        return fd >= 0 ? fd : -errno;
    }
};

// One disk image under a controller of its own, with the driver as its
// delegate.
struct DriveSession {
    static std::unique_ptr<DriveSession> open(const std::string& path, const DriveOptions& o, std::string* err) {
        auto image = DriveImage::open(path, false, o.blockSize, err);
        if (!image) return nullptr;
        std::unique_ptr<DriveSession> s(new DriveSession);
        s->device = image->device();
        s->controller = PartMapController::make();
        s->controller->setDelegate(&s->delegate);
        return s;
    }
    ~DriveSession() {
        if (!controller) return;
        HVMainThread::drain();
        controller->setDelegate(nullptr);
    }
    PartitionMapDeviceRef device;
    std::shared_ptr<PartMapController> controller;
    DriveDelegate delegate;
};

// Progress of the committing operations, on standard error.
class ProgressPrinter : public PartOperationDelegate {
public:
    void operationProgress(float f) override {
        const int percent = static_cast<int>(std::lround(f * 100));
        if (percent == last_) return;
        last_ = percent;
        std::cerr << "qvdrive: " << percent << "%\n";
    }
    void operationProgressIsIndeterminate() override { last_ = -1; }
    void willPerformSubOperation(const std::string& title) override { std::cerr << "qvdrive: " << title << "\n"; }
    void willPerformHiddenOperation(PartOperation& op) override {
        std::cerr << "qvdrive: " << op.statusString() << "\n";
    }
    void operationComplete(PartOperation& op) override { std::cerr << "qvdrive: done: " << op.statusString() << "\n"; }
    int badBlockHandling() override { return 2; }

private:
    int last_ = -1;
};

bool isU64(const std::string& s) {
    uint64_t v;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

bool isID(const std::string& s) {
    int32_t v;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size() && v >= 0;
}

bool isText(const std::string&) { return true; }

// The operations the driver knows. `make` builds the operation once its kind
// exists; until then the word answers "not supported yet".
struct OpKind {
    const char* word;
    const char* usage;
    std::vector<bool (*)(const std::string&)> args;  // required, then optional
    size_t required;
    // The map is the disk's map after the operations queued so far; a
    // refusal to make the operation sets *why.
    std::function<PartOperationRef(const PartitionMapDeviceRef&, const std::vector<std::string>&,
                                   const PartMapValue& map, std::string* why)>
        make;
};

const std::vector<OpKind>& opKinds() {
    static const std::vector<OpKind> kinds = {
        {"create", "create BASE SIZE TYPE [NAME]", {isU64, isU64, isText, isText}, 3,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string*) -> PartOperationRef {
             return PartCreateOperation::createOperationForDevice(d, w.size() > 3 ? w[3] : std::string(), w[2],
                                                                  std::stoull(w[0]), std::stoull(w[1]));
         }},
        {"delete", "delete ID", {isID}, 1,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string*) -> PartOperationRef {
             return PartDestroyOperation::destroyOperationForDevice(d, std::stoi(w[0]));
         }},
        {"resize", "resize ID SIZE", {isID, isU64}, 2,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue& map,
            std::string* why) -> PartOperationRef {
             // The size is rounded to what the partition's filesystem can use,
             // as the main window rounds a dragged size.
             PartitionObjRef p = map.isMap() ? map.map->partitionByID(std::stoi(w[0])) : nullptr;
             if (!p) return (*why = "no partition has ID " + w[0], nullptr);
             return PartResizeOperation::resizeOperationForDevice(d, *p, std::stoull(w[1]));
         }},
        {"move", "move ID BASE", {isID, isU64}, 2,
         nullptr},  // a request of its own: the user dragged the partition to BASE
        {"rename", "rename ID NAME", {isID, isText}, 2, nullptr},
        {"settype", "settype ID TYPE", {isID, isText}, 2, nullptr},
        {"format", "format ID FILESYSTEM [VOLUMENAME]", {isID, isText, isText}, 2,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string* why) -> PartOperationRef {
             // FILESYSTEM names a filesystem support class.
             if (!PartitionSupportClass::classNamed(w[1])) return (*why = "no filesystem support named " + w[1], nullptr);
             ValueDict parameters{{kFormatFilesystemSupportClass, Value(w[1])}};
             if (w.size() > 2) parameters[kFormatVolumeName] = Value(w[2]);
             return PartFormatOperation::formatOperationForDevice(d, std::stoi(w[0]), std::move(parameters));
         }},
        {"wipe", "wipe ID", {isID}, 1, nullptr},
        {"newmap", "newmap SCHEME", {isText}, 1, nullptr},
        {"convert", "convert SCHEME", {isText}, 1, nullptr},
        {"undo", "undo", {}, 0, nullptr},
        {"redo", "redo", {}, 0, nullptr},
    };
    return kinds;
}

// Every queued operation's warnings: "warning: NAME: TEXT" lines after the
// map, or with --json a "warnings" member of the map's object, a list of
// {"operation", "warning"} in queue order.
std::string withQueueWarnings(PartMapController& controller, std::string printed, bool json) {
    std::vector<std::pair<std::string, std::string>> all;
    if (auto queue = controller.operations())
        for (const auto& op : *queue)
            for (const auto& w : op->warnings()) all.emplace_back(op->descriptiveName(), w);
    if (!json) {
        for (const auto& [name, text] : all) printed += "warning: " + name + ": " + text + "\n";
        return printed;
    }
    JSONWriter j;
    j.beginArray();
    for (const auto& [name, text] : all) {
        j.beginObject();
        j.member("operation", name);
        j.member("warning", text);
        j.endObject();
    }
    j.endArray();
    std::string list = j.str();
    for (size_t at = 0; (at = list.find('\n', at)) != std::string::npos; at += 3) list.insert(at + 1, "  ");
    const size_t close = printed.rfind('}');
    if (close == std::string::npos) return printed;
    size_t end = close;
    while (end > 0 && (printed[end - 1] == '\n' || printed[end - 1] == ' ')) end--;
    return printed.substr(0, end) + ",\n  \"warnings\": " + list + "\n" + printed.substr(close);
}

int usageOf(const std::string& op, const char* usage) {
    std::cerr << "qvdrive: " << op << ": usage: " << usage << "\n";
    return kExitUsage;
}

int commitQueue(PartMapController& controller) {
    ProgressPrinter progress;
    std::optional<bool> done;
    controller.commitInBackground(&progress, [&](bool ok) { done = ok; });
    while (!done) HVMainThread::drainWaiting(50);
    controller.waitForCommitThread();
    for (const auto& w : controller.commitWarnings()) std::cerr << "qvdrive: warning: " << w << "\n";
    if (!*done) {
        const std::string why = controller.failureReason();
        return fail("the commit failed" + (why.empty() ? std::string() : ": " + why));
    }
    return kExitOK;
}

}  // namespace

int cmdRun(const std::vector<std::string>& a, const DriveOptions& o) {
    const std::string path = a[0];
    bool commit = false, json = false;
    size_t i = 1;
    for (; i < a.size() && a[i].rfind("--", 0) == 0; i++) {
        if (a[i] == "--commit")
            commit = true;
        else if (a[i] == "--json")
            json = true;
        else
            return kExitUsage;
    }
    if (i >= a.size()) return kExitUsage;

    // Check every OP's words before anything is queued.
    std::vector<std::pair<const OpKind*, std::vector<std::string>>> ops;
    for (size_t k = i; k < a.size(); k++) {
        std::vector<std::string> words;
        std::string err;
        if (!hv_split_shell_words(a[k], &words, &err)) return (fail(a[k] + ": " + err), kExitUsage);
        if (words.empty()) return (fail("an empty operation"), kExitUsage);
        const OpKind* kind = nullptr;
        for (auto& kd : opKinds())
            if (words[0] == kd.word) kind = &kd;
        if (!kind) return (fail(words[0] + ": unknown operation"), kExitUsage);
        words.erase(words.begin());
        if (words.size() < kind->required || words.size() > kind->args.size()) return usageOf(a[k], kind->usage);
        for (size_t w = 0; w < words.size(); w++)
            if (!kind->args[w](words[w])) return usageOf(a[k], kind->usage);
        ops.emplace_back(kind, std::move(words));
    }

    std::string err;
    auto session = DriveSession::open(path, o, &err);
    if (!session) return fail(err);
    const PartitionMapDeviceRef& device = session->device;
    const auto& controller = session->controller;

    // Read the map first, so partition IDs are the ones `show` prints.
    PartMapValue map = controller->partitionMapForDevice(device);
    if (map.isNone()) return fail(path + ": the partition map could not be read");

    for (size_t k = 0; k < ops.size(); k++) {
        const OpKind& kind = *ops[k].first;
        const std::string& text = a[i + k];
        const std::string word = kind.word;
        if (word == "undo" || word == "redo") {
            HVUndoManager* u = controller->undoManager();
            if (word == "undo" ? !u->canUndo() : !u->canRedo()) return fail(text + ": nothing to " + word);
            word == "undo" ? u->undo() : u->redo();
            continue;
        }
        if (word == "move") {
            // The manual move joins the disk's one group move.
            if (!controller->addMoveOperationForDevice(device, std::stoi(ops[k].second[0]),
                                                       std::stoull(ops[k].second[1]))) {
                const auto& e = controller->failureError();
                std::string why = controller->failureReason();
                if (why.empty() && e && e->code == 4) why = "the queued changes leave no room to place the partitions";
                return fail(text + ": " + (why.empty() ? std::string("the move was refused") : why));
            }
            continue;
        }
        if (!kind.make) return fail(text + ": not supported yet");
        std::string why;
        PartOperationRef op = kind.make(device, ops[k].second, controller->partitionMapForDevice(device), &why);
        if (!op) return fail(text + ": " + (why.empty() ? std::string("the operation cannot be made") : why));
        if (!controller->addOperation(op)) {
            const auto& planning = controller->failureError();
            std::string why = op->failureError() ? op->failureReason() : controller->failureReason();
            if (planning && planning->domain == kPartMapControllerErrorDomain && planning->code == 4)
                why = "the queued changes leave no room to place the partitions";
            if (why.empty()) why = "the operation was refused";
            return fail(text + ": " + why);
        }
    }

    map = controller->partitionMapForDevice(device);
    if (map.isNone()) return fail(path + ": the partition map could not be read");
    PartitionMap* m = map.isMap() ? map.map.get() : nullptr;
    const std::string scheme = schemeName(m);
    const uint32_t bs = device->mediaBlockSize();
    std::cout << withQueueWarnings(*controller, json ? mapJSON(scheme, m, bs) : mapText(scheme, m, bs), json);
    if (!commit) return kExitOK;

    return commitQueue(*controller);
}

int cmdRepair(const std::vector<std::string>& a, const DriveOptions& o) {
    const std::string path = a[0];
    std::string err;
    auto session = DriveSession::open(path, o, &err);
    if (!session) return fail(err);
    const PartitionMapDeviceRef& device = session->device;
    const auto& controller = session->controller;

    PartMapValue map = controller->partitionMapForDevice(device);
    if (map.isNone()) return fail(path + ": the partition map could not be read");
    if (!map.isMap() || map.map->repairState() != 1) return fail(path + ": the disk does not need repair");
    PartOperationRef op = RepairOperation::repairOperationForDevice(device);
    if (!controller->addOperation(op)) {
        std::string why = op->failureError() ? op->failureReason() : controller->failureReason();
        return fail(path + ": " + (why.empty() ? std::string("the repair was refused") : why));
    }
    return commitQueue(*controller);
}
