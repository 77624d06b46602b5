// A filesystem of the tests' own, bound to the type "MS_Data_Partition": its
// first block holds "QVTESTFS", its size in blocks and its volume name. It
// formats, resizes and reports limits through the support-object interface,
// with knobs that make each step refuse or fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/model/PartitionSupportClass.h"

namespace ctltest {

struct TestFSKnobs {
    uint64_t minimumSize = 1024;     // limits of a valid volume, blocks
    uint64_t maximumSize = 1u << 20;
    std::optional<uint64_t> minimumAfterFormat;
    std::optional<uint64_t> maximumAfterFormat;
    bool validWithoutCache = true;   // what the volume says before the disk is read
    bool failFormat = false;         // the format on disk fails
    bool failResize = false;         // the resize on disk fails
    bool renames = false;            // the volume takes a new name
    bool failRename = false;         // ... and the rename on disk fails
    std::optional<uint64_t> roundTo; // sizes round down to a multiple of these bytes
    std::string alias;               // another support class name the format takes
    int formats = 0;                 // formats and resizes done on disk
    int resizes = 0;
};

class TestFSSupportClass : public PartitionSupportClass {
public:
    std::string className() const override { return "TestFSSupportClass"; }
    std::shared_ptr<PartitionSupportObject> makeSupportObject(PartitionObj& partition) const override;
    // Sizing is read without a disk cache: validity then comes from the knob.
    std::optional<bool> needsCacheToReadSizing() const override { return false; }
    std::optional<uint64_t> roundSizeInBytes(uint64_t bytes, const PartitionObj&) const override {
        if (!knobs().roundTo || *knobs().roundTo == 0) return std::nullopt;
        return bytes / *knobs().roundTo * *knobs().roundTo;
    }

    // Binds the class to "MS_Data_Partition" (and resets the knobs); unbind
    // gives the type back its display name.
    static TestFSSupportClass& bind();
    static TestFSSupportClass& instance();
    static void unbind();
    static TestFSKnobs& knobs();
};

// Reads the volume header at a partition's base: its size, and its name.
struct TestFSHeader {
    uint64_t size = 0;
    std::string name;
};
std::optional<TestFSHeader> readTestFS(const std::string& image, uint64_t base);

}  // namespace ctltest
