#include "disk/HVDisk.h"

#include <cctype>
#include <filesystem>
#include <functional>

#include "base/Format.h"
#include "disk/HVDiskArbitration.h"
#include "platform/diskarbitration/DeviceNames.h"
#include "platform/diskarbitration/DiskDescriptionKeys.h"
#include "platform/iokit/AtaIdentify.h"

namespace fs = std::filesystem;

namespace {
std::string trimmed(std::string s) {
    auto sp = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && sp(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && sp(s[i])) ++i;
    return s.substr(i);
}
}  // namespace

std::string hv_best_disk_name(const std::string& mediaName, bool whole,
                              const std::vector<std::string>& ancestorProductNames) {
    std::string name = mediaName;
    if (!whole) return name;
    static const std::string media = " Media", apple = "Apple Computer, Inc.";
    if (name.size() >= media.size() && name.compare(name.size() - media.size(), media.size(), media) == 0)
        name.erase(name.size() - media.size());
    if (name.compare(0, apple.size(), apple) == 0) name = "Apple" + name.substr(apple.size());
    name = trimmed(name);
    for (auto& a : ancestorProductNames) name = trimmed(a);
    return name;
}

std::shared_ptr<HVDisk> HVDisk::diskFromRef(HVDiskRef ref, std::shared_ptr<HVDiskArbitration> session,
                                            std::optional<Value> description) {
    return std::make_shared<HVDisk>(std::move(ref), std::move(session), std::move(description));
}

HVDisk::HVDisk(HVDiskRef ref, std::shared_ptr<HVDiskArbitration> session, std::optional<Value> description)
    : session_(std::move(session)), ref_(ref), identity_(ref), myBSDName_(ref.name) {
    if (description)
        properties_ = std::move(description);
    else
        properties();
}

Value HVDisk::properties() {
    if (properties_) return *properties_;
    if (!session_) return {};
    // Look the device up again by name; a device that now has another device
    // number or diskseq is another disk that reuses the name.
    auto& reg = session_->session();
    auto node = reg.device(identity_.name);
    if (node && node->devno == identity_.devno) {
        auto table = reg.mountTable();
        Value d = reg.describe(*node, table ? &*table : nullptr);
        const Value* seq = d.get(HVDiskKey::MediaDiskSeq);
        std::string s = seq && seq->isString() ? seq->string() : "";
        if (identity_.diskSeq.empty() || s == identity_.diskSeq) {
            ref_ = identity_;
            properties_ = d;
            return d;
        }
    }
    ref_.reset();
    HVDiskArbitration::log("Lost reference to disk");
    return {};
}

void HVDisk::flushCachedInformation() {
    properties_.reset();
    currentMounts_.reset();
    bestName_.reset();
}

std::string HVDisk::stringKey(const char* key) {
    Value p = properties();
    const Value* v = p.get(key);
    return v && v->isString() ? v->string() : std::string();
}
bool HVDisk::boolKey(const char* key) {
    Value p = properties();
    const Value* v = p.get(key);
    return v && v->isNumber() ? v->boolValue() : false;
}
uint64_t HVDisk::numberKey(const char* key) {
    Value p = properties();
    const Value* v = p.get(key);
    return v && v->isNumber() ? v->uint64Value() : 0;
}
ValueData HVDisk::dataKey(const char* key) {
    Value p = properties();
    const Value* v = p.get(key);
    return v && v->isData() ? v->data() : ValueData();
}

using namespace HVDiskKey;
std::string HVDisk::volumeKind() { return stringKey(VolumeKind); }
bool HVDisk::volumeIsMountable() { return boolKey(VolumeMountable); }
std::string HVDisk::volumeName() { return stringKey(VolumeName); }
bool HVDisk::volumeIsNetworked() { return boolKey(VolumeNetwork); }
std::string HVDisk::volumePath() { return stringKey(VolumePath); }
ValueData HVDisk::volumeUUID() { return dataKey(VolumeUUID); }
uint32_t HVDisk::mediaBlockSize() { return static_cast<uint32_t>(numberKey(MediaBlockSize)); }
uint32_t HVDisk::mediaBSDMajor() { return static_cast<uint32_t>(numberKey(MediaBSDMajor)); }
uint32_t HVDisk::mediaBSDMinor() { return static_cast<uint32_t>(numberKey(MediaBSDMinor)); }
uint32_t HVDisk::mediaBSDUnit() { return static_cast<uint32_t>(numberKey(MediaBSDUnit)); }
std::string HVDisk::mediaContent() { return stringKey(MediaContent); }
bool HVDisk::mediaIsEjectable() { return boolKey(MediaEjectable); }
Value HVDisk::mediaIconDictionary() {
    Value p = properties();
    const Value* v = p.get(MediaIcon);
    return v && v->isDict() ? *v : Value();
}
std::string HVDisk::mediaKind() { return stringKey(MediaKind); }
bool HVDisk::mediaIsLeaf() { return boolKey(MediaLeaf); }
std::string HVDisk::mediaName() { return stringKey(MediaName); }
std::string HVDisk::mediaPath() { return stringKey(MediaPath); }
bool HVDisk::mediaIsRemovable() { return boolKey(MediaRemovable); }
uint64_t HVDisk::mediaSize() { return numberKey(MediaSize); }
std::string HVDisk::mediaType() { return stringKey(MediaType); }
bool HVDisk::mediaIsWhole() { return boolKey(MediaWhole); }
bool HVDisk::mediaIsWritable() { return boolKey(MediaWritable); }
ValueData HVDisk::deviceGUID() { return dataKey(DeviceGUID); }
bool HVDisk::deviceIsInternal() { return boolKey(DeviceInternal); }
std::string HVDisk::deviceModel() { return stringKey(DeviceModel); }
std::string HVDisk::deviceVendor() { return stringKey(DeviceVendor); }
std::string HVDisk::deviceRevision() { return stringKey(DeviceRevision); }
std::string HVDisk::deviceProtocol() { return stringKey(DeviceProtocol); }
std::string HVDisk::devicePath() { return stringKey(DevicePath); }
uint32_t HVDisk::deviceUnit() { return static_cast<uint32_t>(numberKey(DeviceUnit)); }
std::string HVDisk::busName() { return stringKey(BusName); }
std::string HVDisk::busPath() { return stringKey(BusPath); }

std::string HVDisk::copyIOMediaObject() { return mediaPath(); }

std::shared_ptr<HVDisk> HVDisk::wholeDisk() {
    if (!identity_.isPartition) {
        if (auto self = weak_from_this().lock()) return self;
        return copy();
    }
    if (!session_ || identity_.parentName.empty()) return nullptr;
    return session_->diskFromBSDNameInUTF8String(identity_.parentName.c_str());
}

std::string HVDisk::diskDeviceName() const { return hv_device_node_for_name(myBSDName_); }
std::string HVDisk::rawDiskDeviceName() const { return hv_device_node_for_name(myBSDName_); }

std::string HVDisk::bestName() {
    if (bestName_) return *bestName_;
    std::vector<std::string> products;
    if (!identity_.isPartition && session_) {
        // Higher ancestors come later: a USB device's product name overrides.
        std::string path = mediaPath();
        const std::string root = session_->session().tree().root();
        std::vector<std::string> found;
        for (fs::path a = fs::path(path).parent_path(); !path.empty() && a.string().size() > root.size();
             a = a.parent_path()) {
            std::error_code ec;
            if (fs::exists(a / "idVendor", ec) && fs::exists(a / "product", ec)) {
                std::FILE* f = std::fopen((a / "product").c_str(), "r");
                if (f) {
                    char buf[256] = {};
                    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
                    std::fclose(f);
                    found.push_back(hv_valid_utf8(std::string(buf, n)));  // bytes from the device
                }
            }
            if (a == a.parent_path()) break;
        }
        products = found;
    }
    bestName_ = hv_best_disk_name(mediaName(), !identity_.isPartition, products);
    return *bestName_;
}

void HVDisk::buildMounts() {
    isRootDevice_ = false;
    currentMounts_.reset();
    if (myBSDName_.empty() || !session_) return;
    auto& reg = session_->session();
    auto table = reg.mountTable();
    if (!table) return;
    ValueArray list;
    auto node = reg.device(identity_.name);
    if (node && node->devno == identity_.devno) {
        for (auto& m : reg.mountsUsing(*node, *table)) {
            list.push_back(ValueDict{{"Partition", m.source}, {"Mounted At", m.target}});
            if (m.target == "/") isRootDevice_ = true;
        }
    }
    currentMounts_ = Value(std::move(list));
}

Value HVDisk::currentMounts() {
    if (!currentMounts_) buildMounts();
    return currentMounts_ ? *currentMounts_ : Value();
}

bool HVDisk::isRootDevice() {
    if (!currentMounts_) buildMounts();
    return isRootDevice_;
}

Value HVDisk::ataDiskGeometry() {
    if (!session_) return {};
    const std::string whole = identity_.isPartition ? identity_.parentName : identity_.name;
    auto words = session_->session().tree().ataIdentifyWords(whole);
    if (!words) return {};
    auto g = hv_ata_identify_geometry(*words);
    if (!g) return {};
    return ValueDict{{"Cylinders", uint64_t(g->cylinders)}, {"Heads", uint64_t(g->heads)}, {"Sectors", uint64_t(g->sectors)}};
}

std::string HVDisk::mediaIconName() {
    Value icon = mediaIconDictionary();
    const Value* n = icon.get(IconName);
    return n && n->isString() ? n->string() : "drive-harddisk";
}

void HVDisk::mount() { mountAtPath("", 0); }
void HVDisk::mountAtPath(const std::string& path, uint32_t options) {
    if (session_) session_->mountDisk(shared_from_this(), path, options);
}
void HVDisk::unmount() { unmountWithOptions(0); }
void HVDisk::unmountWithOptions(uint32_t options) {
    if (session_) session_->unmountDisk(shared_from_this(), options);
}
void HVDisk::eject() { ejectWithOptions(0); }
void HVDisk::ejectWithOptions(uint32_t options) {
    if (session_) session_->ejectDisk(shared_from_this(), options);
}
void HVDisk::claim() { claimWithOptions(0); }
void HVDisk::claimWithOptions(uint32_t options) {
    if (session_) session_->claimDisk(shared_from_this(), options);
}
void HVDisk::rename(const std::string& name) { rename(name, 0); }
void HVDisk::rename(const std::string& name, uint32_t options) {
    if (session_) session_->renameDisk(shared_from_this(), name, options);
}
void HVDisk::unclaim() {
    if (session_) session_->releaseDisk(*this);
}

size_t HVDisk::hash() { return std::hash<std::string>()(devicePath()); }

bool HVDisk::isEqual(HVDisk& other) {
    if (devicePath() != other.devicePath() || mediaBSDName() != other.mediaBSDName()) return false;
    // A name reused by another disk's media is not the same disk.
    if (identity_.devno != other.identity_.devno) return false;
    return identity_.diskSeq.empty() || other.identity_.diskSeq.empty() || identity_.diskSeq == other.identity_.diskSeq;
}

std::string HVDisk::description() const {
    return hv::format("<HVDisk %p: bsdName %@>", static_cast<const void*>(this), myBSDName_);
}

std::shared_ptr<HVDisk> HVDisk::copy() {
    Value p = properties();
    auto c = std::make_shared<HVDisk>(identity_, session_, p);
    c->ref_ = ref_;
    if (!properties_) c->properties_.reset();
    c->bestName_ = bestName_;
    c->currentMounts_ = currentMounts_;
    c->isRootDevice_ = isRootDevice_;
    c->myBSDName_ = myBSDName_;
    return c;
}
