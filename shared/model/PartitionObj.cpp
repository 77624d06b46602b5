#include "shared/model/PartitionObj.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/QVLog.h"

namespace {

uint64_t roundUp(uint64_t v, uint64_t r) {
    if (r <= 1) return v;
    uint64_t rem = v % r;
    if (rem == 0) return v;
    uint64_t down = v - rem;
    return down > UINT64_MAX - r ? down : down + r;  // saturate at the largest multiple
}

uint64_t roundDown(uint64_t v, uint64_t r) { return r <= 1 ? v : v - v % r; }

uint64_t satSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t satAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint32_t stringHash(const std::string& s) { return static_cast<uint32_t>(std::hash<std::string>{}(s)); }

bool findValue(const QVPropertyArray& properties, QVPropertyKey key, Value* out) {
    for (const auto& node : properties) {
        if (!node) continue;
        if (node->key() == key) {
            *out = node->value();
            return true;
        }
        if (node->children() && findValue(*node->children(), key, out)) return true;
    }
    return false;
}

}  // namespace

Value findPropertyValueForKey(const QVPropertyArray& properties, QVPropertyKey key) {
    Value v;
    findValue(properties, key, &v);
    return v;
}

Value findPropertyValueForKeyText(const QVPropertyArray& properties, const char* key) {
    for (const auto& node : properties) {
        if (!node) continue;
        if (node->key() && std::strcmp(node->key(), key) == 0) return node->value();
        if (node->children())
            if (Value v = findPropertyValueForKeyText(*node->children(), key); !v.isNull()) return v;
    }
    return Value();
}

PartitionObj::PartitionObj(uint64_t base, uint64_t size, std::string type, std::optional<std::string> name,
                           int32_t partitionID)
    : DiskRegion(base, size, nullptr) {
    setMinimumSize(1);
    setMaximumSize(UINT64_MAX);
    knowsSizing_ = false;
    type_ = std::move(type);
    name_ = std::move(name);
    partitionID_ = partitionID;
}

PartitionObj::PartitionObj(const PartitionObj& other) = default;

PartitionObjRef PartitionObj::partitionWithBase(uint64_t base, uint64_t size, std::string type,
                                                std::optional<std::string> name, int32_t partitionID) {
    return std::make_shared<PartitionObj>(base, size, std::move(type), std::move(name), partitionID);
}

DiskRegionRef PartitionObj::copy() const { return PartitionObjRef(new PartitionObj(*this)); }

void PartitionObj::assignFrom(const DiskRegion& saved) {
    PartitionMap* map = partitionMap();
    if (auto* p = dynamic_cast<const PartitionObj*>(&saved)) *this = *p;
    else DiskRegion::assignFrom(saved);
    DiskRegion::setPartitionMap(map);
}

bool PartitionObj::isEqual(const DiskRegion& other) const {
    auto* p = dynamic_cast<const PartitionObj*>(&other);
    return p && DiskRegion::isEqual(other) && type_ == p->type_ && name_ == p->name_ &&
           partitionID_ == p->partitionID_;
}

uint32_t PartitionObj::hash() const {
    return DiskRegion::hash() ^ stringHash(type_) ^ (name_ ? stringHash(*name_) : 0) ^
           static_cast<uint32_t>(partitionID_);
}

std::string PartitionObj::description() const {
    return hv::format("PartitionObj %u { base %llu, size %llu, type \"%@\", name \"%@\" }",
                      static_cast<uint32_t>(partitionID_), base(), size(), type_,
                      name_ ? Value(*name_) : Value());
}

int PartitionObj::compare(const PartitionObj& other) const {
    return base() < other.base() ? -1 : base() > other.base() ? 1 : 0;
}

std::string PartitionObj::displayType() const {
    const PartitionMap* map = partitionMap();
    if (!map) return type_;
    return map->mapClass().displayNameForPartitionType(type_, false);
}

std::string PartitionObj::name() {
    // An entry that keeps its own name shows the volume's while it has none,
    // without taking it.
    const bool keepsOwn = !takesVolumeName();
    if (name_ && !(keepsOwn && name_->empty())) return *name_;
    if (filesystemValidity_ != 2) {
        if (auto object = PartitionSupportClass::supportObjectWithPartition(*this)) {
            if (auto volume = object->volumeName()) {
                if (keepsOwn) return *volume;
                name_ = *volume;
                return *name_;
            }
        }
    }
    if (name_) return *name_;
    if (bsdName_) {
        // "/dev/sda1" shows as "sda1", "/dev/rdisk1s3" as "disk1s3".
        std::string shown = *bsdName_;
        if (shown.rfind("/dev/rdisk", 0) == 0)
            shown = shown.substr(6);
        else if (shown.rfind("/dev/", 0) == 0)
            shown = shown.substr(5);
        return hv::format(HVLocalized("Unknown (%@)"), shown);
    }
    return HVLocalized("Unknown");
}

const Value* PartitionObj::attributeValueForKey(const std::string& key) const {
    if (!attributes_) return nullptr;
    auto it = attributes_->find(key);
    return it == attributes_->end() ? nullptr : &it->second;
}

void PartitionObj::setAttributeValue(const Value& value, const std::string& key) {
    if (!attributes_) attributes_.emplace();
    if (value.isNull())
        attributes_->erase(key);
    else
        (*attributes_)[key] = value;
}

bool PartitionObj::setProperties(const std::vector<std::pair<QVPropertyKey, Value>>& properties) {
    for (const auto& [key, value] : properties)
        if (!setProperty(key, value, nullptr, nullptr)) return false;
    return true;
}

bool PartitionObj::setProperty(QVPropertyKey key, const Value& value, bool* requiresWrite, HVError* error) {
    qv_log(hv::format("Warning: caller %p tried to set the %@ property to %@ on a PartitionObj.",
                      __builtin_return_address(0), key, value));
    return false;
}

bool PartitionObj::setFilesystemProperty(QVPropertyKey key, const Value& value) {
    qv_log(hv::format("Warning: caller %p tried to set the %@ FS property to %@ on a PartitionObj.",
                      __builtin_return_address(0), key, value));
    return false;
}

uint64_t PartitionObj::blockRatio() const {
    const PartitionMap* map = partitionMap();
    if (!map || map->blockSize() == 0) return 0;
    return map->realBlockSize() / map->blockSize();
}

uint64_t PartitionObj::minimumSize() const { return couldResize() ? minimumSize_ : size(); }

uint64_t PartitionObj::maximumSize() const {
    if (!couldResize()) return size();
    const PartitionMap* m = partitionMap();
    QV_MODEL_ASSERT(m, "No map for partition");
    uint64_t limit = satSub(satAdd(size(), m->freeSpace()), m->temporarilyReservedSpace());
    if (!couldMove()) {
        uint64_t around = satAdd(satAdd(size(), m->movableOrFreeSpaceAfter(end())), m->movableOrFreeSpaceBefore(base()));
        limit = std::min(limit, satSub(around, blocksToReserveAtEnd()));
    }
    limit = std::min(limit, maximumSize_);
    uint64_t bs = m->blockSize();
    uint64_t bytes = limit > UINT64_MAX / bs ? UINT64_MAX - UINT64_MAX % bs : limit * bs;
    uint64_t rounded = roundSizeInBytes(bytes) / bs;
    return std::max(rounded, size());
}

void PartitionObj::setMinimumSize(uint64_t blocks) {
    if (uint64_t r = blockRatio()) blocks = roundUp(blocks, r);
    minimumSize_ = blocks;
    if (!(knowsSizing_ && maximumSize_ >= blocks)) maximumSize_ = blocks;
    knowsSizing_ = true;
}

void PartitionObj::setMaximumSize(uint64_t blocks) {
    if (uint64_t r = blockRatio()) blocks = roundDown(blocks, r);
    maximumSize_ = blocks;
    if (!(knowsSizing_ && blocks >= minimumSize_)) minimumSize_ = blocks;
    knowsSizing_ = true;
}

bool PartitionObj::couldResizeTo(uint64_t length) const {
    return minimumSize() <= length && length <= maximumSize() && couldResize();
}

uint64_t PartitionObj::roundSizeInBytes(uint64_t bytes) const {
    if (const PartitionSupportClass* c = PartitionSupportClass::supportClassForPartition(*this)) {
        if (auto rounded = c->roundSizeInBytes(bytes, *this)) {
            bytes = *rounded;
            uint64_t bs = blockSize();
            uint64_t minBytes = minimumSize_ > UINT64_MAX / bs ? UINT64_MAX : minimumSize_ * bs;
            if (bytes < minBytes) bytes = minBytes;
        }
    }
    return DiskRegion::roundSizeInBytes(bytes);
}

void PartitionObj::setPartitionMap(PartitionMap* map) {
    DiskRegion::setPartitionMap(map);
    if (uint64_t r = blockRatio()) {
        minimumSize_ = roundUp(minimumSize_, r);
        maximumSize_ = roundDown(maximumSize_, r);
    }
}

std::optional<std::string> PartitionObj::filesystemHoldReason() const {
    for (const QVPropertyRef& node : filesystemProperties_)
        if (node && node->key() == kNTFSPropInconsistent && node->value().isNumber() && node->value().boolValue())
            return node->name();
    return std::nullopt;
}

void PartitionObj::readSizing() {
    const PartitionSupportClass* cls = PartitionSupportClass::supportClassForPartition(*this);
    const auto needsCache = cls ? cls->needsCacheToReadSizing() : std::nullopt;
    // A support object that needs a disk cache for its sizing reads the
    // volume through a descriptor and cache of its own, which the operations
    // controller lends it; so both kinds refresh without one here.
    (void)needsCache;
    if (cls) updateCachedDataWithDiskCache(nullptr);
}

void PartitionObj::updateCachedDataWithDiskCache(DiskCache* cache) {
    auto support = PartitionSupportClass::supportObjectWithPartition(*this);
    if (!support) return;
    if (auto props = support->filesystemSpecificProperties(cache)) setFilesystemProperties(*props);
    if (auto vn = support->volumeName(); vn && takesVolumeName()) setName(*vn);
    if (auto valid = support->filesystemIsValid(cache)) setFilesystemValidity(*valid ? 1 : 2);
    if (filesystemValidity() == 2) return;
    if (auto mn = support->minimumVolumeSize()) setMinimumSize(*mn);
    if (auto mx = support->maximumVolumeSize()) setMaximumSize(*mx);
}
