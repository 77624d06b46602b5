// A partition of a GUID map: the entry slot it owns, its unique GUID and
// attribute bytes, its Windows visibility and MBR type for the hybrid MBR,
// its boot state, and whether it is one of the map's reserved
// pseudo-partitions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/HVUUID.h"
#include "shared/gpt/GPTEntryArray.h"
#include "shared/gpt/GPTSlots.h"
#include "shared/model/PartitionObj.h"

class GPTPartitionMap;

// Inspector property keys of GUID partitions.
extern const char kGPTBootableKey[];             // "GPT Bootable"
extern const char kGPTVisibleInWindowsKey[];     // "GPT Visible In Windows"
extern const char kGPTMBRPartitionTypeKey[];     // "GPT MBR Partition Type"
extern const char kGPTGUIDKey[];                 // "GPT GUID"
extern const char kGPTAttributesKey[];           // "GPT Attributes"
extern const char kGPTReserveSpaceBeforeKey[];   // "GPT Reserve Space Before"
extern const char kGPTBSDNameKey[];              // "BSD Name"
extern const char kGPTMinimumSizeKey[];          // "Minimum Size"
extern const char kGPTMaximumSizeKey[];          // "Maximum Size"

// The error domain of the GUID scheme's refusals.
inline constexpr const char* GPTErrorDomain = "GPTErrorDomain";

class GPTPartitionObj : public PartitionObj {
public:
    static constexpr uint32_t kNoMapIndex = 0xFFFFFFFF;

    GPTPartitionObj(uint64_t base, uint64_t size, std::string type, std::optional<std::string> name,
                    int32_t partitionID);
    // A partition from slot `slot` of the array (ratio r); mapIndex
    // kNoMapIndex for none.
    GPTPartitionObj(const GPTEntryArray& array, uint32_t slot, uint32_t r, int32_t partitionID, uint32_t mapIndex);
    // A partition of another scheme: its model fields only (no slot, boot
    // state 0, not visible).
    explicit GPTPartitionObj(const PartitionObj& other);

    static std::shared_ptr<GPTPartitionObj> partitionWithEntry(const GPTEntryArray& array, uint32_t slot,
                                                               uint32_t r, int32_t partitionID, uint32_t mapIndex);

    DiskRegionRef copy() const override;
    void assignFrom(const DiskRegion& saved) override;

    // Stores the partition into a slot: LBAs, attributes (when it has them),
    // its stored name and type GUID. The unique GUID stays the slot's own.
    void writeToEntry(GPTEntryArray& array, uint32_t slot, uint32_t r) const;
    // The partition as the slot writer sees it.
    GPTSlotPartition slotPartition() const;

    bool hasMapIndex() const { return mapIndex_.has_value(); }
    uint32_t mapIndex() const { return mapIndex_.value_or(kNoMapIndex); }
    void setMapIndex(uint32_t i) { mapIndex_ = i; }
    void clearMapIndex() { mapIndex_.reset(); }
    const std::optional<std::array<uint8_t, 8>>& partitionAttributes() const { return attributes_; }
    void setPartitionAttributes(std::optional<std::array<uint8_t, 8>> a) { attributes_ = a; }
    const std::optional<HVUUID>& uuid() const { return uuid_; }
    void setUUID(std::optional<HVUUID> u) { uuid_ = u; }
    bool isReserved() const { return isReserved_; }
    void setIsReserved(bool v) { isReserved_ = v; }
    // The stored state for "Apple_HFS", -1 for every other type.
    int bootState() const;
    int storedBootState() const { return bootState_; }
    void setBootState(int s) { bootState_ = s; }
    bool ignoreForMoving() const override { return ignoreForMoving_; }
    // The entry's name is its own: the volume's name never replaces it.
    bool takesVolumeName() const override { return false; }
    void setIgnoreForMoving(bool v) { ignoreForMoving_ = v; }
    bool visibleInWindows() const { return visibleInWindows_; }
    void setVisibleInWindows(bool v) { visibleInWindows_ = v; }
    bool isActive() const { return isActive_; }
    void setIsActive(bool v) { isActive_ = v; }
    uint8_t mbrType() const { return mbrType_; }
    void setMBRType(uint8_t t) { mbrType_ = t; }
    bool reserveSpaceBefore() const { return reserveSpaceBefore_; }
    void setReserveSpaceBefore(bool v) { reserveSpaceBefore_ = v; }

    // Model answers.
    void setType(const std::string& type) override;
    bool isSystem() const override;
    bool couldRename() const override;
    bool couldDestroy() const override;
    bool couldUserMove() const override;
    bool couldMove() const override;
    bool couldResize() const override;
    uint64_t blocksToReserveAtEnd() const override;
    uint64_t costOfMovingWithFastMove(bool fastMove) const override;

    QVPropertyArray properties() const override;
    // The "GPT Bootable" property, or none for a type other than "Apple_HFS".
    QVPropertyRef bootableProperty() const;
    bool isEditableProperty(QVPropertyKey key) const override;
    bool couldSetProperty(QVPropertyKey key, const Value& value) const override;
    bool setProperty(QVPropertyKey key, const Value& value, bool* requiresWrite, HVError* error) override;

    // Filesystem facts through the support object, read after placing.

protected:
    GPTPartitionObj(const GPTPartitionObj& other) = default;

private:
    GPTPartitionMap* gptMap() const;

    std::optional<uint32_t> mapIndex_;
    std::optional<std::array<uint8_t, 8>> attributes_;
    bool isReserved_ = false;
    int bootState_ = 0;
    bool visibleInWindows_ = false;
    bool isActive_ = false;
    uint8_t mbrType_ = 0;
    std::optional<HVUUID> uuid_;
    bool reserveSpaceBefore_ = false;
    bool ignoreForMoving_ = false;
};

using GPTPartitionObjRef = std::shared_ptr<GPTPartitionObj>;
