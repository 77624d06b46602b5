#include "shared/gpt/GPTPartitionObj.h"

#include <cstdio>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTTypes.h"
#include "shared/model/PartitionSupportClass.h"

const char kGPTBootableKey[] = "GPT Bootable";
const char kGPTVisibleInWindowsKey[] = "GPT Visible In Windows";
const char kGPTMBRPartitionTypeKey[] = "GPT MBR Partition Type";
const char kGPTGUIDKey[] = "GPT GUID";
const char kGPTAttributesKey[] = "GPT Attributes";
const char kGPTReserveSpaceBeforeKey[] = "GPT Reserve Space Before";
const char kGPTBSDNameKey[] = "BSD Name";
const char kGPTMinimumSizeKey[] = "Minimum Size";
const char kGPTMaximumSizeKey[] = "Maximum Size";

namespace {
constexpr const char* kHFS = "Apple_HFS";
constexpr const char* kMSData = "MS_Data_Partition";
constexpr const char* kEFI = "EFI_System_Partition";
}  // namespace

GPTPartitionObj::GPTPartitionObj(uint64_t base, uint64_t size, std::string type, std::optional<std::string> name,
                                 int32_t partitionID)
    : PartitionObj(base, size, std::move(type), std::move(name), partitionID) {}

static std::string typeOfSlot(const GPTEntryArray& a, uint32_t slot) {
    const HVUUID g = HVUUID::fromLittleEndianBytes(a.slot(slot) + GPTEntryArray::kTypeOffset);
    if (auto t = gpt_types::typeForGUID(g)) return *t;
    return g.description();
}

GPTPartitionObj::GPTPartitionObj(const GPTEntryArray& a, uint32_t slot, uint32_t r, int32_t partitionID,
                                 uint32_t mapIndex)
    : PartitionObj(r * a.firstLBA(slot), r * (a.lastLBA(slot) - a.firstLBA(slot) + 1), typeOfSlot(a, slot),
                   a.name(slot), partitionID) {
    uuid_ = HVUUID::fromLittleEndianBytes(a.slot(slot) + GPTEntryArray::kUniqueOffset);
    attributes_ = a.attributes(slot);
    if (mapIndex != kNoMapIndex) mapIndex_ = mapIndex;
}

GPTPartitionObj::GPTPartitionObj(const PartitionObj& other) : PartitionObj(other) {}

std::shared_ptr<GPTPartitionObj> GPTPartitionObj::partitionWithEntry(const GPTEntryArray& a, uint32_t slot,
                                                                     uint32_t r, int32_t id, uint32_t mapIndex) {
    return std::make_shared<GPTPartitionObj>(a, slot, r, id, mapIndex);
}

DiskRegionRef GPTPartitionObj::copy() const {
    return std::shared_ptr<GPTPartitionObj>(new GPTPartitionObj(*this));
}

void GPTPartitionObj::assignFrom(const DiskRegion& saved) {
    PartitionObj::assignFrom(saved);
    if (auto* g = dynamic_cast<const GPTPartitionObj*>(&saved)) {
        mapIndex_ = g->mapIndex_;
        attributes_ = g->attributes_;
        isReserved_ = g->isReserved_;
        bootState_ = g->bootState_;
        visibleInWindows_ = g->visibleInWindows_;
        isActive_ = g->isActive_;
        mbrType_ = g->mbrType_;
        uuid_ = g->uuid_;
        reserveSpaceBefore_ = g->reserveSpaceBefore_;
        ignoreForMoving_ = g->ignoreForMoving_;
    }
}

GPTSlotPartition GPTPartitionObj::slotPartition() const {
    GPTSlotPartition p;
    p.id = partitionID();
    p.mapIndex = mapIndex_;
    p.base = base();
    p.size = size();
    const auto g = gpt_types::guidOrTextForType(type());
    QV_MODEL_ASSERT(g.has_value(), "-[GPTPartitionObj writeToEntry...: type is nil");
    g->copyLittleEndianBytes(p.type.data());
    p.name = storedName().value_or("");
    p.attributes = attributes_;
    return p;
}

void GPTPartitionObj::writeToEntry(GPTEntryArray& array, uint32_t slot, uint32_t r) const {
    GPTSlots::writeEntry(array, slot, slotPartition(), r);
}

GPTPartitionMap* GPTPartitionObj::gptMap() const { return dynamic_cast<GPTPartitionMap*>(partitionMap()); }

int GPTPartitionObj::bootState() const { return type() == kHFS ? bootState_ : -1; }

void GPTPartitionObj::setType(const std::string& type) {
    const auto g = gpt_types::guidForType(type);
    QV_MODEL_ASSERT(g.has_value(), "Invalid type for GUID partition");
    PartitionObj::setType(gpt_types::typeForGUID(*g).value_or(type));
}

bool GPTPartitionObj::isSystem() const { return isReserved_ || type() == kEFI; }
bool GPTPartitionObj::couldRename() const { return !isTemporary() && !isReserved_; }
bool GPTPartitionObj::couldDestroy() const { return !isTemporary() && !isReserved_; }
bool GPTPartitionObj::couldUserMove() const { return !isTemporary() && !isReserved_; }
bool GPTPartitionObj::couldMove() const { return !isTemporary(); }
bool GPTPartitionObj::couldResize() const {
    return !isTemporary() && !isReserved_ && size() <= realMaximumSize();
}

uint64_t GPTPartitionObj::blocksToReserveAtEnd() const {
    if (bootState() != 1) return 0;
    QV_MODEL_ASSERT(partitionMap() != nullptr, "blocksToReserveAtEnd called and no partition map");
    return partitionMap()->blocksToReserveAtEnd();
}

uint64_t GPTPartitionObj::costOfMovingWithFastMove(bool fastMove) const {
    if (!fastMove) return size();
    const Value v = getFilesystemProperty("kPropFreeCount");
    const uint64_t freeCount = v.isNumber() ? v.uint64Value() : 0;
    if (freeCount == 0 || freeCount > size()) return size();
    return size() - freeCount;
}

QVPropertyRef GPTPartitionObj::bootableProperty() const {
    if (type() != kHFS) return nullptr;
    return QVProperty::boolPropertyWithKey(kGPTBootableKey, HVLocalized("Bootable (reserve 128 MB after)"),
                                           bootState() >= 1);
}

QVPropertyArray GPTPartitionObj::properties() const {
    QVPropertyArray out;
    if (bsdName())
        out.push_back(QVProperty::propertyWithKey(kGPTBSDNameKey, HVLocalized("BSD Name"), QVPropertyTypeString,
                                                  Value(*bsdName())));
    if (knowsSizing()) {
        out.push_back(QVProperty::propertyWithKey(kGPTMinimumSizeKey, HVLocalized("Minimum Size"),
                                                  QVPropertyTypeSizeBlocks, Value(minimumSize())));
        out.push_back(QVProperty::propertyWithKey(kGPTMaximumSizeKey, HVLocalized("Maximum Size"),
                                                  QVPropertyTypeSizeBlocks, Value(maximumSize())));
    }
    if (!isReserved_) {
        if (auto b = bootableProperty()) out.push_back(b);
        if (type() == kMSData || type() == kHFS) {
            out.push_back(QVProperty::boolPropertyWithKey(kGPTVisibleInWindowsKey, HVLocalized("Visible in Windows"),
                                                          visibleInWindows_));
            if (visibleInWindows_) {
                const int c = mbrType_ != 0 ? mbrType_ : gpt_types::pcCodeForType(type());
                std::string text;
                if (c == -1) {
                    text = HVLocalized(type() == kMSData ? "Auto (will be set on commit)" : "Unknown MBR Type Code");
                } else {
                    const std::string t = gpt_types::typeForPCCode(static_cast<uint8_t>(c));
                    if (t.rfind("PC_", 0) != 0 && partitionMap())
                        text = hv::format("%02X: %@", c, partitionMap()->displayNameForPartitionType(t, false));
                    else
                        text = hv::format("%02X", c);
                }
                out.push_back(QVProperty::propertyWithKey(kGPTMBRPartitionTypeKey, HVLocalized("MBR Type Code"),
                                                          QVPropertyTypeString, Value(text)));
            }
        }
    }
    if (uuid_)
        out.push_back(QVProperty::propertyWithKey(kGPTGUIDKey, HVLocalized("GUID"), QVPropertyTypeString,
                                                  Value(uuid_->description())));
    if (attributes_) {
        std::string text;
        for (uint8_t b : *attributes_) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02x", b);
            if (!text.empty()) text += ' ';
            text += buf;
        }
        out.push_back(QVProperty::propertyWithKey(kGPTAttributesKey, HVLocalized("Attributes"), QVPropertyTypeString,
                                                  Value(text)));
    }
    if (type() == kEFI && partitionMap() && base() >= partitionMap()->usableStart() &&
        base() - partitionMap()->usableStart() <= 255)
        out.push_back(QVProperty::boolPropertyWithKey(kGPTReserveSpaceBeforeKey, HVLocalized("Reserve Space Before"),
                                                      reserveSpaceBefore_));
    return out;
}

static bool sameKey(QVPropertyKey a, const char* b) { return a == b || (a && std::string(a) == b); }

bool GPTPartitionObj::isEditableProperty(QVPropertyKey key) const {
    if (sameKey(key, kGPTBootableKey)) {
        const int s = bootState();
        if (s == 1) return true;
        if (s == -1 && partitionMap())
            return partitionMap()->freeSpaceAfter(end()) >= partitionMap()->blocksToReserveAtEnd();
        return false;
    }
    if (sameKey(key, kGPTVisibleInWindowsKey)) return type() == kMSData || type() == kHFS;
    if (sameKey(key, kGPTReserveSpaceBeforeKey)) return true;
    return false;
}

bool GPTPartitionObj::couldSetProperty(QVPropertyKey key, const Value&) const {
    return sameKey(key, kGPTBootableKey) || sameKey(key, kGPTVisibleInWindowsKey) ||
           sameKey(key, kGPTReserveSpaceBeforeKey);
}

bool GPTPartitionObj::setProperty(QVPropertyKey key, const Value& value, bool* requiresWrite, HVError* error) {
    const bool on = value.boolValue();
    if (sameKey(key, kGPTBootableKey)) {
        if (requiresWrite) *requiresWrite = false;
        bootState_ = on ? 1 : -1;
        if (auto* m = gptMap()) m->recomputeSystemPartitions();
        return true;
    }
    if (sameKey(key, kGPTVisibleInWindowsKey)) {
        if (on == visibleInWindows_) {
            if (requiresWrite) *requiresWrite = false;
            return true;
        }
        if (on && gptMap() && gptMap()->visibleInWindowsCount() >= 3) {
            if (error)
                hv_set_error(error, GPTErrorDomain, 1,
                             HVLocalized("Due to technical constraints, Quorvane will only allow you to have up to "
                                         "three partitions visible to Windows. If you want this partition to be "
                                         "visible in Windows, uncheck this property on one of your other partitions"));
            return false;
        }
        if (requiresWrite) *requiresWrite = true;
        visibleInWindows_ = on;
        return true;
    }
    if (sameKey(key, kGPTReserveSpaceBeforeKey)) {
        if (requiresWrite) *requiresWrite = false;
        reserveSpaceBefore_ = on;
        if (auto* m = gptMap()) m->recomputeSystemPartitions();
        return true;
    }
    return false;
}
