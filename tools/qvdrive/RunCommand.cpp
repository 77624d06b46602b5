#include "tools/qvdrive/RunCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>

#include "base/HVMainThread.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartChangeTypeOperation.h"
#include "shared/operations/PartCloneOperation.h"
#include "shared/operations/PartExpandMapOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartMakeMapOperation.h"
#include "shared/operations/PartMapConvertOperation.h"
#include "shared/operations/PartWipeOperation.h"
#include "shared/operations/PartMakeCaseInsensOperation.h"
#include "shared/operations/PartMakeCaseSensOperation.h"
#include "shared/operations/PartUnwrapOperation.h"
#include "shared/operations/PartWrapOperation.h"
#include "shared/operations/PartWriteMBRBootCodeOperation.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/operations/PartReorderOperation.h"
#include "shared/operations/PartSetPropertyOperation.h"
#include "shared/operations/PartSortOperation.h"
#include "shared/controller/PartMapController.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/mover/RepairOperation.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/support/NTFSPartitionSupportClass.h"
#include "shared/support/SupportContext.h"
#include "libfat/fat_boot.h"
#include "libfat/fat_format.h"
#include "tools/qvdrive/DiskGrant.h"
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
// their path, as the main window would open them directly, and through
// diskgrant when that is refused. A block device opened for writing is
// opened exclusively (the claim): a disk with a mounted or claimed partition
// is busy.
class DriveDelegate : public PartMapControllerDelegate {
public:
    std::optional<int> authOpenDisk(const PartitionMapDevice& disk, bool writable, bool) override {
        const std::string path = disk.rawDiskDeviceName();
        struct stat st {};
        const bool block = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
        const int fd = qvdrive_open_disk(path, writable, writable && block);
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
        // The support objects borrow descriptors and keep their values here.
        hv_set_support_controller(s->controller);
        return s;
    }
    ~DriveSession() {
        if (!controller) return;
        // Background reads (such as the last used block of an HFS volume)
        // stop before the process tears down what they read through.
        controller->cancelBackgroundJobs();
        while (controller->backgroundJobsRunning()) HVMainThread::drainWaiting(20);
        HVMainThread::drain();
        controller->setDelegate(nullptr);
        controller->shutDown();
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

// A partition ID, or -1 for a whole disk.
bool isIDOrWhole(const std::string& s) { return s == "-1" || isID(s); }

bool isIndex(const std::string& s) {
    uint32_t v;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// The driver's scheme words and the schemes' user-visible names.
std::optional<std::string> schemeNamed(const std::string& word) {
    if (word == "gpt") return GPTPartitionMap::classObject().userVisibleName();
    if (word == "pc") return PCPartitionMap::classObject().userVisibleName();
    if (word == "apple") return ApplePartitionMap::classObject().userVisibleName();
    return std::nullopt;
}

bool isScheme(const std::string& s) { return schemeNamed(s).has_value(); }

// The partition's inspector property whose key (or, failing that, whose
// shown name) is `key`, searched depth-first.
QVPropertyRef findProperty(const QVPropertyArray& properties, const std::string& key) {
    for (const auto& byName : {false, true})
        for (const auto& node : properties) {
            if (!node) continue;
            if (byName ? node->name() == key : (node->key() && key == node->key())) return node;
            if (node->children())
                if (auto found = findProperty(*node->children(), key)) return found;
        }
    return nullptr;
}

// VALUE read as the property's kind of value: a Boolean ("true", "false",
// "yes", "no", "1", "0"), a number, or text.
std::optional<Value> propertyValue(const QVProperty& property, const std::string& text) {
    const Value& now = property.value();
    if (property.type() == QVPropertyTypeBoolean || now.type() == Value::Type::Bool) {
        if (text == "true" || text == "yes" || text == "1") return Value(true);
        if (text == "false" || text == "no" || text == "0") return Value(false);
        return std::nullopt;
    }
    if (now.isNumber()) {
        int64_t v;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
        return Value(static_cast<long long>(v));
    }
    return Value(text);
}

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
             // A volume that cannot be resized says so; a size below a
             // volume's minimum (the smallest size its resize reaches) is
             // refused, not raised to it.
             const uint64_t size = std::stoull(w[1]);
             if (auto support = PartitionSupportClass::supportObjectWithPartition(*p);
                 support && p->filesystemValidity() == 1)
                 if (auto refusal = support->resizeRefusal()) return (*why = *refusal, nullptr);
             if (p->filesystemValidity() == 1 && !p->filesystemHoldReason() && size < p->realMinimumSize())
                 return (*why = std::to_string(size) + " blocks is below the smallest size the volume can be given (" +
                                std::to_string(p->realMinimumSize()) + " blocks)",
                         nullptr);
             return PartResizeOperation::resizeOperationForDevice(d, *p, size);
         }},
        {"move", "move ID BASE", {isID, isU64}, 2,
         nullptr},  // a request of its own: the user dragged the partition to BASE
        {"rename", "rename ID NAME", {isID, isText}, 2,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string*) -> PartOperationRef {
             return PartRenameOperation::renameOperationForDevice(d, std::stoi(w[0]), w[1]);
         }},
        {"settype", "settype ID TYPE", {isID, isText}, 2,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string*) -> PartOperationRef {
             return PartChangeTypeOperation::changeTypeOperationForDevice(d, std::stoi(w[0]), w[1]);
         }},
        {"property", "property ID KEY VALUE", {isID, isText, isText}, 3,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue& map,
            std::string* why) -> PartOperationRef {
             PartitionObjRef p = map.isMap() ? map.map->partitionByID(std::stoi(w[0])) : nullptr;
             if (!p) return (*why = "no partition has ID " + w[0], nullptr);
             QVPropertyRef property = findProperty(p->properties(), w[1]);
             if (!property) return (*why = "partition " + w[0] + " has no property \"" + w[1] + "\"", nullptr);
             std::optional<Value> value = propertyValue(*property, w[2]);
             if (!value) return (*why = "\"" + w[2] + "\" is not a value of \"" + w[1] + "\"", nullptr);
             return PartSetPropertyOperation::setPropertyOperationForDevice(d, p->partitionID(), property, *value);
         }},
        {"reorder", "reorder ID INDEX", {isID, isIndex}, 2,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string*) -> PartOperationRef {
             return PartReorderOperation::reorderOperationForDevice(d, std::stoi(w[0]),
                                                                    static_cast<uint32_t>(std::stoul(w[1])));
         }},
        {"sort", "sort", {}, 0,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>&, const PartMapValue&,
            std::string*) -> PartOperationRef { return PartSortOperation::sortOperationForDevice(d); }},
        {"expand", "expand", {}, 0,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>&, const PartMapValue&,
            std::string*) -> PartOperationRef { return PartExpandMapOperation::expandMapOperationForDevice(d); }},
        {"format", "format ID FILESYSTEM [VOLUMENAME] | format ID hfs+|hfsx|hfs NAME [journaled] [wrapped]",
         {isID, isText, isText, isText, isText}, 2,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue& map,
            std::string* why) -> PartOperationRef {
             if (w[1] == "hfs+" || w[1] == "hfsx" || w[1] == "hfs") {
                 // An HFS volume: HFS+, case-sensitive HFSX or plain HFS,
                 // journaled and wrapped (HFS+ only) when asked.
                 if (w.size() < 3) return (*why = "an HFS format needs a volume name", nullptr);
                 ValueDict parameters{{kFormatFilesystemSupportClass, Value(HFSPartitionSupportClass::shared().className())},
                                      {kFormatVolumeName, Value(w[2])}};
                 if (w[1] == "hfsx") parameters[kHFSFormatCaseSensitive] = Value(true);
                 if (w[1] == "hfs") parameters[kHFSFormatLegacyHFS] = Value(true);
                 for (size_t k = 3; k < w.size(); k++) {
                     if (w[k] == "journaled" && w[1] != "hfs") parameters[kHFSFormatJournaled] = Value(true);
                     else if (w[k] == "wrapped" && w[1] == "hfs+") parameters[kHFSFormatWrapped] = Value(true);
                     else return (*why = "\"" + w[k] + "\" is not an option of an " + w[1] + " format", nullptr);
                 }
                 return PartFormatOperation::formatOperationForDevice(d, std::stoi(w[0]), std::move(parameters));
             }
             if (w.size() > 3) return (*why = "only an HFS format takes options", nullptr);
             // FILESYSTEM names a filesystem support class, or is "ntfs"
             // (the NTFS class), "fat16" or "fat32": the FAT class, whose
             // choice of type for the partition's size must then be the one
             // named.
             std::string cls = w[1];
             if (cls == "ntfs") cls = NTFSPartitionSupportClass::shared().className();
             if (cls == "fat16" || cls == "fat32") {
                 PartitionObjRef p = map.isMap() ? map.map->partitionByID(std::stoi(w[0])) : nullptr;
                 if (!p) return (*why = "no partition has ID " + w[0], nullptr);
                 fat_format_parameters record{};
                 record.bytes_per_sector = map.map->realBlockSize();
                 const int want = cls == "fat16" ? FAT16 : FAT32;
                 if (fat_fs_compute_format_parameters(p->sizeInBytes(), &record) != 0 || record.type != want)
                     return (*why = "the partition's size does not take a " + std::string(want == FAT16 ? "FAT16" : "FAT32") +
                                    " volume",
                             nullptr);
                 cls = FATPartitionSupportClass::shared().className();
             }
             if (!PartitionSupportClass::classNamed(cls)) return (*why = "no filesystem support named " + w[1], nullptr);
             ValueDict parameters{{kFormatFilesystemSupportClass, Value(cls)}};
             if (w.size() > 2) parameters[kFormatVolumeName] = Value(w[2]);
             return PartFormatOperation::formatOperationForDevice(d, std::stoi(w[0]), std::move(parameters));
         }},
        {"wrap", "wrap ID", {isID}, 1,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string*) -> PartOperationRef { return PartWrapOperation::wrapOperationForDevice(d, std::stoi(w[0])); }},
        {"unwrap", "unwrap ID", {isID}, 1,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string*) -> PartOperationRef {
             return PartUnwrapOperation::unwrapOperationForDevice(d, std::stoi(w[0]));
         }},
        {"casesens", "casesens ID", {isID}, 1,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string*) -> PartOperationRef {
             return PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(d, std::stoi(w[0]));
         }},
        {"caseinsens", "caseinsens ID", {isID}, 1,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string*) -> PartOperationRef {
             return PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(d, std::stoi(w[0]));
         }},
        {"wipe", "wipe ID", {isID}, 1,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue& map,
            std::string* why) -> PartOperationRef {
             PartitionObjRef p = map.isMap() ? map.map->partitionByID(std::stoi(w[0])) : nullptr;
             if (!p || p->isFree()) return (*why = "no partition has ID " + w[0], nullptr);
             return PartWipeOperation::wipeOperationForDevice(d, p->partitionID());
         }},
        {"bootcode", "bootcode", {}, 0,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>&, const PartMapValue&,
            std::string*) -> PartOperationRef { return std::make_shared<PartWriteMBRBootCodeOperation>(d, -1); }},
        {"newmap", "newmap gpt|pc|apple", {isScheme}, 1,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string*) -> PartOperationRef {
             return PartMakeMapOperation::createNewPartitionMapOfType(*schemeNamed(w[0]), d);
         }},
        {"convert", "convert gpt|pc|apple", {isScheme}, 1,
         [](const PartitionMapDeviceRef& d, const std::vector<std::string>& w, const PartMapValue&,
            std::string*) -> PartOperationRef {
             const PartitionMapClass* scheme = &ApplePartitionMap::classObject();
             if (w[0] == "gpt") scheme = &GPTPartitionMap::classObject();
             if (w[0] == "pc") scheme = &PCPartitionMap::classObject();
             return PartMapConvertOperation::partMapConvertOperationForDevice(d, *scheme);
         }},
        {"clone", "clone ID DEST_IMAGE DEST_ID", {isID, isText, isIDOrWhole}, 3,
         nullptr},  // a request of its own: the destination is another disk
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

// The image path as a shell word, for the commands the driver suggests.
std::string shellWord(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@") ==
                          std::string::npos)
        return s;
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string repairHint(const std::string& path) {
    return "the disk keeps a record of the interrupted move: `qvdrive repair " + shellWord(path) + "` finishes it";
}

// What a signal that ends the driver during a commit prints: texts made
// before the commit, written with write(2) alone.
char gRecordedNote[4096];
char gUnrecordedNote[8192];

void copyNote(char* to, size_t size, const std::string& text) {
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

void writeNote(const char* note) {
    size_t left = std::strlen(note);
    while (left > 0) {
        const ssize_t w = ::write(2, note, left);
        if (w <= 0) break;
        note += w;
        left -= static_cast<size_t>(w);
    }
}

void onTerminate(int sig) {
    switch (GroupPartMoveOperation::exposure()) {
        case GroupPartMoveOperation::Exposure::Recorded:
            writeNote(gRecordedNote);
            break;
        case GroupPartMoveOperation::Exposure::Unrecorded:
            writeNote(gUnrecordedNote);
            break;
        case GroupPartMoveOperation::Exposure::Clean:
            break;
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Whether the disk, read afresh, holds an interrupted move.
bool diskNeedsRepair(const std::string& path, const DriveOptions& o) {
    std::string err;
    auto session = DriveSession::open(path, o, &err);
    if (!session) return false;
    PartMapValue map = session->controller->partitionMapForDevice(session->device);
    return map.isMap() && map.map->repairState() == 1;
}

int commitQueue(PartMapController& controller, const std::string& path, const DriveOptions& o) {
    // A move on a map without a record that ends with the driver says
    // which partitions may be damaged; one with a record, how to finish it.
    std::string moving;
    for (const PartOperationRef& op : controller.operations().value_or(std::vector<PartOperationRef>{}))
        if (auto* g = dynamic_cast<GroupPartMoveOperation*>(op.get())) moving = g->movingPartitionsText();
    copyNote(gRecordedNote, sizeof gRecordedNote, "\nqvdrive: interrupted: " + repairHint(path) + "\n");
    copyNote(gUnrecordedNote, sizeof gUnrecordedNote,
             "\nqvdrive: interrupted while moving partitions on a map that keeps no record of the move, so the move "
             "cannot be repaired: " +
                 (moving.empty() ? std::string("the moving partitions") : moving) + " may be damaged\n");
    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    struct sigaction old[3];
    const int signals[3] = {SIGTERM, SIGINT, SIGHUP};
    for (int k = 0; k < 3; k++) ::sigaction(signals[k], &sa, &old[k]);

    ProgressPrinter progress;
    std::optional<bool> done;
    controller.commitInBackground(&progress, [&](bool ok) { done = ok; });
    while (!done) HVMainThread::drainWaiting(50);
    controller.waitForCommitThread();
    for (int k = 0; k < 3; k++) ::sigaction(signals[k], &old[k], nullptr);
    for (const auto& w : controller.commitWarnings()) std::cerr << "qvdrive: warning: " << w << "\n";
    if (!*done) {
        const std::string why = controller.failureReason();
        fail("the commit failed" + (why.empty() ? std::string() : ": " + why));
        if (diskNeedsRepair(path, o)) std::cerr << "qvdrive: " << repairHint(path) << "\n";
        return kExitFailed;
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
        else if (a[i] == "--full-copy")
            gUseFastPartitionMovement = false;  // moves copy every block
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
    // The volumes' background analyses give the limits the queue is held to.
    if (settleSupportJobs(*controller)) map = controller->partitionMapForDevice(device);

    std::map<std::string, int32_t> destShifts;  // clone destinations: their IDs less `show`'s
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
        PartOperationRef op;
        std::string why;
        if (word == "clone") {
            // The destination image is another disk of the same session.
            const auto& w = ops[k].second;
            std::string err;
            auto destImage = DriveImage::open(w[1], false, o.blockSize, &err);
            if (!destImage) return fail(text + ": " + err);
            PartitionMapDeviceRef dest = destImage->device();
            destImage.reset();
            if (dest->identity() == device->identity()) dest = device;
            // DEST_ID is the ID `show DEST_IMAGE` prints: the image read
            // first in its own process. Read here after the source, its IDs
            // follow the source's in the same order.
            auto shift = destShifts.find(dest->identity());
            if (shift == destShifts.end()) {
                const int32_t before = PartitionMap::nextPartitionID();
                if (controller->partitionMapForDevice(dest).isNone())
                    return fail(text + ": " + w[1] + ": the partition map could not be read");
                shift = destShifts.emplace(dest->identity(), dest == device ? 0 : before).first;
            }
            const int32_t destID =
                w[2] == "-1" ? PartCloneOperation::kWholeDisk : std::stoi(w[2]) + shift->second;
            op = PartCloneOperation::cloneOperation(device, std::stoi(w[0]), dest, destID);
        } else {
            if (!kind.make) return fail(text + ": not supported yet");
            op = kind.make(device, ops[k].second, controller->partitionMapForDevice(device), &why);
        }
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
    std::vector<QueueEntry> queue;
    for (const PartOperationRef& op : controller->operations().value_or(std::vector<PartOperationRef>{}))
        queue.push_back({op->descriptiveName(), op->command(), op->warnings(), op->shouldBeVisible()});
    std::cout << withQueueWarnings(*controller, json ? mapJSON(scheme, m, bs, &queue) : mapText(scheme, m, bs, &queue),
                                   json);
    if (!commit) return kExitOK;

    return commitQueue(*controller, path, o);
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
    return commitQueue(*controller, path, o);
}
