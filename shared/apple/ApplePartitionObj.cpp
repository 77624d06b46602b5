#include "shared/apple/ApplePartitionObj.h"

#include <cstring>

#include "base/Localize.h"
#include "shared/model/PartitionSupportClass.h"

const char kAPMBSDNameKey[] = "BSD Name";
const char kAPMMaximumSizeKey[] = "Maximum Size";
const char kAPMMinimumSizeKey[] = "Minimum Size";
const char kAPMFirstDataBlockKey[] = "First Data Block";
const char kAPMDataLengthKey[] = "Data Length";
const char kAPMFlagsKey[] = "Flags";
const char kAPMValidKey[] = "Valid";
const char kAPMAllocatedKey[] = "Allocated";
const char kAPMInUseKey[] = "In Use";
const char kAPMBootValidKey[] = "Boot Valid";
const char kAPMReadableKey[] = "Readable";
const char kAPMWriteableKey[] = "Writeable";
const char kAPMPICBootCodeKey[] = "PIC Boot Code";
const char kAPMChainCompatibleKey[] = "Chain Compatible";
const char kAPMRealDeviceDriverKey[] = "Real Device Driver";
const char kAPMCanChainKey[] = "Can Chain";
const char kAPMAutomountKey[] = "Automount";
const char kAPMStartupKey[] = "Startup";
const char kAPMBootSettingsKey[] = "Boot Settings (Group)";
const char kAPMBootStartKey[] = "Boot Code Start Block";
const char kAPMBootLengthKey[] = "Boot Code Length";
const char kAPMBootAddrKey[] = "Boot Code Load Address";
const char kAPMBootEntryKey[] = "Boot Code Entry Point";
const char kAPMBootChecksumKey[] = "Boot Code Checksum";
const char kAPMBootAddr2Key[] = "Boot Code Secondary Load Address";
const char kAPMBootEntry2Key[] = "Boot Code Secondary Entry Point";
const char kAPMProcessorKey[] = "Microprocessor Type";
const char kAPMDriverSignatureKey[] = "Driver Signature";
const char kAPMDriverSignatureHexKey[] = "Driver Signature (Hex)";

namespace {

constexpr const char* kFree = "Apple_Free";
constexpr const char* kMap = "Apple_partition_map";

struct Flag {
    QVPropertyKey key;
    const char* name;
    uint32_t mask;
};

// In the inspector's order.
constexpr Flag kFlags[] = {
    {kAPMValidKey, "Valid (A/UX)", 0x1},
    {kAPMAllocatedKey, "Allocated (A/UX)", 0x2},
    {kAPMInUseKey, "In Use (A/UX)", 0x4},
    {kAPMBootValidKey, "Bootable (A/UX)", 0x8},
    {kAPMReadableKey, "Readable (A/UX)", 0x10},
    {kAPMWriteableKey, "Writeable (A/UX)", 0x20},
    {kAPMPICBootCodeKey, "PIC Boot Code (A/UX)", 0x40},
    {kAPMAutomountKey, "Automount", 0x40000000},
    {kAPMStartupKey, "Startup", 0x80000000},
    {kAPMChainCompatibleKey, "Chain Compatible", 0x100},
    {kAPMRealDeviceDriverKey, "Real Device Driver", 0x200},
    {kAPMCanChainKey, "Can Chain", 0x400},
};

bool sameKey(QVPropertyKey a, const char* b) { return a == b || (a && std::strcmp(a, b) == 0); }

const Flag* flagForKey(QVPropertyKey key) {
    for (const Flag& f : kFlags)
        if (sameKey(key, f.key)) return &f;
    return nullptr;
}

}  // namespace

ApplePartitionObj::ApplePartitionObj(uint64_t base, uint64_t size, std::string type, std::optional<std::string> name,
                                     int32_t partitionID)
    : PartitionObj(base, size, std::move(type), std::move(name), partitionID) {
    resetProperties();
}

ApplePartitionObj::ApplePartitionObj(const PartitionObj& other) : PartitionObj(other) { takePropertiesFrom(other); }

DiskRegionRef ApplePartitionObj::copy() const {
    return std::shared_ptr<ApplePartitionObj>(new ApplePartitionObj(*this));
}

void ApplePartitionObj::assignFrom(const DiskRegion& saved) {
    PartitionObj::assignFrom(saved);
    if (auto* a = dynamic_cast<const ApplePartitionObj*>(&saved)) copyRawFields(*a);
}

void ApplePartitionObj::copyRawFields(const ApplePartitionObj& o) {
    pmPartStatus_ = o.pmPartStatus_;
    pmLgDataStart_ = o.pmLgDataStart_;
    pmDataCnt_ = o.pmDataCnt_;
    pmLgBootStart_ = o.pmLgBootStart_;
    pmBootSize_ = o.pmBootSize_;
    pmBootAddr_ = o.pmBootAddr_;
    pmBootEntry_ = o.pmBootEntry_;
    pmBootCksum_ = o.pmBootCksum_;
    pmBootEntry2_ = o.pmBootEntry2_;
    pmBootAddr2_ = o.pmBootAddr2_;
    pmPad_ = o.pmPad_;
    pmProcessor_ = o.pmProcessor_;
    isSystem_ = o.isSystem_;
    dataFollowsSize_ = o.dataFollowsSize_;
    rawName_ = o.rawName_;
    rawType_ = o.rawType_;
}

void ApplePartitionObj::resetProperties() {
    if (type() != kFree) {
        pmPartStatus_ = kNewStatus;
        pmDataCnt_ = size();
        isSystem_ = false;
        dataFollowsSize_ = true;
    } else {
        pmPartStatus_ = 0;
        pmDataCnt_ = 0;
        isSystem_ = true;
        dataFollowsSize_ = false;
    }
    pmLgDataStart_ = pmLgBootStart_ = 0;
    pmBootSize_ = pmBootAddr_ = pmBootEntry_ = pmBootCksum_ = pmBootEntry2_ = pmBootAddr2_ = 0;
    pmProcessor_.fill(0);
    pmPad_.fill(0);
    rawName_.reset();
    rawType_.reset();
}

void ApplePartitionObj::takePropertiesFrom(const PartitionObj& other) {
    if (auto* a = dynamic_cast<const ApplePartitionObj*>(&other))
        copyRawFields(*a);
    else
        resetProperties();
}

void ApplePartitionObj::setLgDataStart(uint64_t v) {
    pmDataCnt_ = dataCnt();
    pmLgDataStart_ = v;
    dataFollowsSize_ = dataFollowsSize_ && v == 0;
}

void ApplePartitionObj::setDataCnt(uint64_t v) {
    pmDataCnt_ = v;
    dataFollowsSize_ = pmLgDataStart_ == 0 && v == size() && v != 0;
}

void ApplePartitionObj::setPad(const uint8_t* bytes) { std::memcpy(pmPad_.data(), bytes, pmPad_.size()); }

std::string ApplePartitionObj::processor() const { return std::string(pmProcessor_.data()); }

void ApplePartitionObj::setProcessor(const std::string& text) {
    pmProcessor_.fill(0);
    std::memcpy(pmProcessor_.data(), text.data(), std::min<size_t>(16, text.size()));
}

void ApplePartitionObj::setRawFields(const std::array<uint8_t, 32>& name, const std::array<uint8_t, 32>& type) {
    rawName_ = name;
    rawType_ = type;
}

std::array<uint8_t, 32> ApplePartitionObj::nameField() const {
    const std::string text = storedName().value_or("");
    if (rawName_ && apm::textFromField(rawName_->data(), 32) == text) return *rawName_;
    std::array<uint8_t, 32> f{};
    apm::textToField(text, f.data(), f.size());
    return f;
}

std::array<uint8_t, 32> ApplePartitionObj::typeField() const {
    if (rawType_ && apm::textFromField(rawType_->data(), 32) == type()) return *rawType_;
    std::array<uint8_t, 32> f{};
    apm::textToField(type(), f.data(), f.size());
    return f;
}

// ---- model answers ----

bool ApplePartitionObj::isFree() const { return type() == kFree; }
bool ApplePartitionObj::couldRename() const { return !isTemporary() && !isFree(); }
bool ApplePartitionObj::couldDestroy() const { return !isSystem_ && !isTemporary(); }
bool ApplePartitionObj::couldMove() const { return !isSystem_ && !isTemporary(); }
bool ApplePartitionObj::couldChangeType() const { return !isFree() && !isTemporary(); }

bool ApplePartitionObj::couldResize() const {
    return ((!isSystem_ && !isTemporary()) || type() == kMap) && size() <= realMaximumSize();
}

uint64_t ApplePartitionObj::costOfMovingWithFastMove(bool fastMove) const {
    if (!fastMove) return size();
    const Value v = findPropertyValueForKeyText(filesystemProperties(), "kPropFreeCount");
    if (!v.isNumber() || v.uint64Value() > size()) return size();
    return size() - v.uint64Value();
}

// ---- inspector ----

QVPropertyArray ApplePartitionObj::properties() const {
    QVPropertyArray out;
    if (bsdName())
        out.push_back(QVProperty::propertyWithKey(kAPMBSDNameKey, HVLocalized("BSD Name"), QVPropertyTypeString,
                                                  Value(*bsdName())));
    if (knowsSizing()) {
        out.push_back(QVProperty::propertyWithKey(kAPMMaximumSizeKey, HVLocalized("Maximum Size"),
                                                  QVPropertyTypeSizeBlocks, Value(maximumSize())));
        out.push_back(QVProperty::propertyWithKey(kAPMMinimumSizeKey, HVLocalized("Minimum Size"),
                                                  QVPropertyTypeSizeBlocks, Value(minimumSize())));
    }
    out.push_back(QVProperty::propertyWithKey(kAPMFirstDataBlockKey, HVLocalized("First Data Block"),
                                              QVPropertyTypeBlockNumber, Value(pmLgDataStart_)));
    out.push_back(QVProperty::propertyWithKey(kAPMDataLengthKey, HVLocalized("Length of Data"),
                                              QVPropertyTypeSizeBlocks, Value(dataCnt())));
    QVPropertyArray flags;
    for (const Flag& f : kFlags)
        flags.push_back(QVProperty::boolPropertyWithKey(f.key, HVLocalized(f.name), (pmPartStatus_ & f.mask) != 0));
    out.push_back(QVProperty::flagsPropertyWithKey(kAPMFlagsKey, HVLocalized("Flags"), pmPartStatus_, flags));

    auto u32 = [](uint32_t v) { return Value(v); };
    QVPropertyArray boot = {
        QVProperty::propertyWithKey(kAPMBootStartKey, HVLocalized("Start Block"), QVPropertyTypeBlockNumber,
                                    Value(pmLgBootStart_)),
        QVProperty::propertyWithKey(kAPMBootLengthKey, HVLocalized("Length"), QVPropertyTypeSizeBlocks,
                                    u32(pmBootSize_)),
        QVProperty::propertyWithKey(kAPMBootAddrKey, HVLocalized("Load Address"), QVPropertyTypeAddress,
                                    u32(pmBootAddr_)),
        QVProperty::propertyWithKey(kAPMBootEntryKey, HVLocalized("Entry Point"), QVPropertyTypeAddress,
                                    u32(pmBootEntry_)),
        QVProperty::propertyWithKey(kAPMBootChecksumKey, HVLocalized("Checksum"), QVPropertyTypeChecksum,
                                    u32(pmBootCksum_)),
        QVProperty::propertyWithKey(kAPMBootAddr2Key, HVLocalized("Secondary Load Address"), QVPropertyTypeAddress,
                                    u32(pmBootAddr2_)),
        QVProperty::propertyWithKey(kAPMBootEntry2Key, HVLocalized("Secondary Entry Point"), QVPropertyTypeAddress,
                                    u32(pmBootEntry2_)),
        QVProperty::propertyWithKey(kAPMProcessorKey, HVLocalized("Microprocessor Type"), QVPropertyTypeString,
                                    Value(processor())),
    };
    out.push_back(
        QVProperty::propertyWithKey(kAPMBootSettingsKey, HVLocalized("Boot Settings"), QVPropertyTypeNil, Value(), boot));

    const uint32_t sig = driverSignature();
    out.push_back(QVProperty::propertyWithKey(
        kAPMDriverSignatureKey, HVLocalized("Driver Signature"), QVPropertyTypeSignature, u32(sig),
        {QVProperty::propertyWithKey(kAPMDriverSignatureHexKey, HVLocalized("Hex Value"), QVPropertyTypeSignatureHex,
                                     u32(sig))}));
    return out;
}

bool ApplePartitionObj::isEditableProperty(QVPropertyKey key) const {
    return !sameKey(key, kAPMMaximumSizeKey) && !sameKey(key, kAPMMinimumSizeKey) &&
           !sameKey(key, kAPMBootSettingsKey);
}

bool ApplePartitionObj::setProperty(QVPropertyKey key, const Value& value, bool* requiresWrite, HVError*) {
    if (requiresWrite) *requiresWrite = true;
    return applyProperty(key, value, true);
}

bool ApplePartitionObj::couldSetProperty(QVPropertyKey key, const Value& value) const {
    return const_cast<ApplePartitionObj*>(this)->applyProperty(key, value, false);
}

bool ApplePartitionObj::applyProperty(QVPropertyKey key, const Value& value, bool apply) {
    if (const Flag* f = flagForKey(key)) {
        if (!value.isNumber()) return false;
        if (apply) pmPartStatus_ = value.boolValue() ? (pmPartStatus_ | f->mask) : (pmPartStatus_ & ~f->mask);
        return true;
    }
    const uint32_t u = static_cast<uint32_t>(value.uint64Value());
    struct Field32 {
        const char* key;
        uint32_t* field;
    };
    if (sameKey(key, kAPMFlagsKey)) {
        if (apply) pmPartStatus_ = u;
        return true;
    }
    if (sameKey(key, kAPMFirstDataBlockKey) || sameKey(key, kAPMDataLengthKey) || sameKey(key, kAPMBootStartKey)) {
        if (!apply) return true;
        if (sameKey(key, kAPMFirstDataBlockKey))
            setLgDataStart(u);
        else if (sameKey(key, kAPMDataLengthKey))
            setDataCnt(u);
        else
            pmLgBootStart_ = u;
        return true;
    }
    for (const Field32& f : {Field32{kAPMBootLengthKey, &pmBootSize_}, Field32{kAPMBootAddrKey, &pmBootAddr_},
                             Field32{kAPMBootEntryKey, &pmBootEntry_}, Field32{kAPMBootAddr2Key, &pmBootAddr2_},
                             Field32{kAPMBootEntry2Key, &pmBootEntry2_}})
        if (sameKey(key, f.key)) {
            if (apply) *f.field = u;
            return true;
        }
    if (sameKey(key, kAPMProcessorKey)) {
        if (!value.isString()) return false;
        if (apply) setProcessor(value.string());
        return true;
    }
    if (sameKey(key, kAPMDriverSignatureKey) || sameKey(key, kAPMDriverSignatureHexKey)) {
        if (apply) apm::put32(pmPad_.data(), u);
        return true;
    }
    return false;
}
