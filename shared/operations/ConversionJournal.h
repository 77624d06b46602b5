// The record of a scheme conversion's writes, kept in a file under the
// program's state folder before the first of them: every 512-byte sector the
// new map and the erasing of the old one change, with its contents before
// and after, in the order they are written. A conversion cut short at any
// write leaves a disk whose every recorded sector holds one of the two; the
// map reader then finds the record (by the disk's contents, not its name,
// which a restart may change) and a repair writes the rest.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/model/PendingRepair.h"

class DiskCache;

class ConversionJournal : public PendingRepair {
public:
    using SectorBytes = std::array<uint8_t, 512>;
    struct Sector {
        uint64_t index = 0;  // 512-byte sector of the disk
        SectorBytes before{}, after{};
    };

    ConversionJournal(std::string command, uint64_t deviceBytes, std::vector<Sector> sectors);

    // Where the records live: "conversions" in the program's state folder.
    static std::string folder();
    // The record whose conversion this disk shows part done (every recorded
    // sector as before or after, some of each); none when no record matches.
    // Records of other disks, of conversions that wrote nothing or all, and
    // files that are not sound records are left alone.
    static std::shared_ptr<ConversionJournal> pendingFor(DiskCache& cache, uint64_t deviceBytes);

    // What `write` writes through a cache over `inner` that keeps every write
    // (as whole sectors, reads seeing them) instead of passing it on; the
    // engines' own block cache is passed on untouched. False when `write`
    // fails.
    static bool plannedWrites(DiskCache& inner, const std::function<bool(DiskCache&)>& write,
                              std::map<uint64_t, SectorBytes>* sectors);

    const std::vector<Sector>& sectors() const { return sectors_; }
    std::string command() const override { return command_; }
    uint64_t deviceBytes() const { return deviceBytes_; }

    // Writes the record durably (a new file, synced, and its folder synced).
    bool save(std::string* why);
    // Writes the sectors [begin, end) that do not yet hold their new
    // contents, in order, syncing after each run of adjacent sectors and
    // around sector 0, and reads them back from the device.
    bool writeRange(DiskCache& cache, size_t begin, size_t end, std::string* why);
    // Writes every sector so, then removes the record.
    bool finish(DiskCache& cache, std::string* why) override;
    // Writes the sectors' first contents back, last first; answers whether
    // the device holds them all again (then the record is removed).
    bool putBack(DiskCache& cache);
    // Removes the record's file (and syncs the folder).
    void remove();
    // A read-only view of the disk as the finished conversion leaves it.
    std::unique_ptr<DiskCache> finishedView(DiskCache& inner) const;

private:
    // Every recorded sector holds `before` (old) or `after` (new): 0 neither,
    // 1 all old, 2 all new, 3 some of each.
    int stateOn(DiskCache& cache) const;
    static std::shared_ptr<ConversionJournal> load(const std::string& path);

    std::string command_;
    uint64_t deviceBytes_ = 0;
    std::vector<Sector> sectors_;
    std::string path_;  // the saved file, "" until saved or loaded
};
