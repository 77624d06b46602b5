// A partition of an Apple Partition Map: every raw field of its map entry
// (so that a rewritten map reproduces them), the status flags and their
// inspector properties, and whether the user may destroy or move it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/apple/AppleMapEntry.h"
#include "shared/model/PartitionObj.h"

// Inspector property keys of Apple partitions (compared by identity).
extern const char kAPMBSDNameKey[];              // "BSD Name"
extern const char kAPMMaximumSizeKey[];          // "Maximum Size"
extern const char kAPMMinimumSizeKey[];          // "Minimum Size"
extern const char kAPMFirstDataBlockKey[];       // "First Data Block"
extern const char kAPMDataLengthKey[];           // "Data Length"
extern const char kAPMFlagsKey[];                // "Flags"
extern const char kAPMValidKey[];                // "Valid"
extern const char kAPMAllocatedKey[];            // "Allocated"
extern const char kAPMInUseKey[];                // "In Use"
extern const char kAPMBootValidKey[];            // "Boot Valid"
extern const char kAPMReadableKey[];             // "Readable"
extern const char kAPMWriteableKey[];            // "Writeable"
extern const char kAPMPICBootCodeKey[];          // "PIC Boot Code"
extern const char kAPMChainCompatibleKey[];      // "Chain Compatible"
extern const char kAPMRealDeviceDriverKey[];     // "Real Device Driver"
extern const char kAPMCanChainKey[];             // "Can Chain"
extern const char kAPMAutomountKey[];            // "Automount"
extern const char kAPMStartupKey[];              // "Startup"
extern const char kAPMBootSettingsKey[];         // "Boot Settings (Group)"
extern const char kAPMBootStartKey[];            // "Boot Code Start Block"
extern const char kAPMBootLengthKey[];           // "Boot Code Length"
extern const char kAPMBootAddrKey[];             // "Boot Code Load Address"
extern const char kAPMBootEntryKey[];            // "Boot Code Entry Point"
extern const char kAPMBootChecksumKey[];         // "Boot Code Checksum"
extern const char kAPMBootAddr2Key[];            // "Boot Code Secondary Load Address"
extern const char kAPMBootEntry2Key[];           // "Boot Code Secondary Entry Point"
extern const char kAPMProcessorKey[];            // "Microprocessor Type"
extern const char kAPMDriverSignatureKey[];      // "Driver Signature"
extern const char kAPMDriverSignatureHexKey[];   // "Driver Signature (Hex)"

class ApplePartitionObj : public PartitionObj {
public:
    static constexpr uint32_t kNewStatus = 0x40000031;  // Valid, Readable, Writeable, Automount

    // A new partition: raw fields reset (resetProperties).
    ApplePartitionObj(uint64_t base, uint64_t size, std::string type, std::optional<std::string> name,
                      int32_t partitionID);
    // A partition of another scheme, or a copy of an Apple one: the model
    // fields, then takePropertiesFrom.
    explicit ApplePartitionObj(const PartitionObj& other);

    DiskRegionRef copy() const override;
    void assignFrom(const DiskRegion& saved) override;

    void resetProperties();
    void takePropertiesFrom(const PartitionObj& other);

    // Raw fields (block values in 512-byte blocks).
    uint32_t partStatus() const { return pmPartStatus_; }
    void setPartStatus(uint32_t v) { pmPartStatus_ = v; }
    uint64_t lgDataStart() const { return pmLgDataStart_; }
    void setLgDataStart(uint64_t v);
    // A data area that covers the whole partition keeps covering it when the
    // partition is resized.
    uint64_t dataCnt() const { return dataFollowsSize_ ? size() : pmDataCnt_; }
    void setDataCnt(uint64_t v);
    uint64_t lgBootStart() const { return pmLgBootStart_; }
    void setLgBootStart(uint64_t v) { pmLgBootStart_ = v; }
    uint32_t bootSize() const { return pmBootSize_; }
    void setBootSize(uint32_t v) { pmBootSize_ = v; }
    uint32_t bootAddr() const { return pmBootAddr_; }
    void setBootAddr(uint32_t v) { pmBootAddr_ = v; }
    uint32_t bootEntry() const { return pmBootEntry_; }
    void setBootEntry(uint32_t v) { pmBootEntry_ = v; }
    uint32_t bootCksum() const { return pmBootCksum_; }
    void setBootCksum(uint32_t v) { pmBootCksum_ = v; }
    uint32_t bootEntry2() const { return pmBootEntry2_; }
    void setBootEntry2(uint32_t v) { pmBootEntry2_ = v; }
    uint32_t bootAddr2() const { return pmBootAddr2_; }
    void setBootAddr2(uint32_t v) { pmBootAddr2_ = v; }
    const std::array<uint8_t, Partition::kPadSize>& pad() const { return pmPad_; }
    void setPad(const uint8_t* bytes);
    void zeroPad() { pmPad_.fill(0); }
    // The processor text (at most 16 bytes).
    std::string processor() const;
    void setProcessor(const std::string& text);
    uint32_t driverSignature() const { return apm::get32(pmPad_.data()); }
    void setIsSystem(bool v) { isSystem_ = v; }

    // The name and type fields exactly as read, kept so that a partition
    // whose name or type did not change is written back byte for byte.
    void setRawFields(const std::array<uint8_t, 32>& name, const std::array<uint8_t, 32>& type);
    // The bytes to write for the stored name and the type.
    std::array<uint8_t, 32> nameField() const;
    std::array<uint8_t, 32> typeField() const;

    // Model answers.
    bool isFree() const override;
    bool isSystem() const override { return isSystem_; }
    bool couldRename() const override;
    bool couldDestroy() const override;
    bool couldMove() const override;
    bool couldChangeType() const override;
    bool couldResize() const override;
    uint64_t costOfMovingWithFastMove(bool fastMove) const override;

    QVPropertyArray properties() const override;
    bool isEditableProperty(QVPropertyKey key) const override;
    bool setProperty(QVPropertyKey key, const Value& value, bool* requiresWrite, HVError* error) override;
    bool couldSetProperty(QVPropertyKey key, const Value& value) const override;

protected:
    ApplePartitionObj(const ApplePartitionObj& other) = default;

private:
    bool applyProperty(QVPropertyKey key, const Value& value, bool reallyDoIt);
    void copyRawFields(const ApplePartitionObj& o);

    uint32_t pmPartStatus_ = 0;
    uint64_t pmLgDataStart_ = 0;
    uint64_t pmDataCnt_ = 0;
    uint64_t pmLgBootStart_ = 0;
    uint32_t pmBootSize_ = 0;
    uint32_t pmBootAddr_ = 0;
    uint32_t pmBootEntry_ = 0;
    uint32_t pmBootCksum_ = 0;
    uint32_t pmBootEntry2_ = 0;
    uint32_t pmBootAddr2_ = 0;
    std::array<uint8_t, Partition::kPadSize> pmPad_{};
    std::array<char, 17> pmProcessor_{};
    bool isSystem_ = false;
    bool dataFollowsSize_ = false;
    std::optional<std::array<uint8_t, 32>> rawName_, rawType_;
};

using ApplePartitionObjRef = std::shared_ptr<ApplePartitionObj>;
