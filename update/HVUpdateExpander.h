// Expands a downloaded update archive (tar, compressed with gzip, bzip2 or
// xz, or zip) into its private folder with libarchive, in-process.
//
// Every entry is checked before anything of it is written: its path must
// be relative and stay inside the folder ("..", absolute paths and links
// whose target leaves the folder are refused); only files, folders and
// symbolic links are made; no owner is restored and set-user-ID, set-group-ID
// and sticky bits are dropped. Entry counts and expanded sizes are bounded.
// Links are resolved as the kernel resolves them, from their own folder and
// through the archive's other links, when they arrive and again once all
// are known. Any refused entry fails the whole expansion.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "update/HVUpdateDownloadName.h"

struct HVUpdateExpanderLimits {
    uint64_t maxEntries = 200000;
    uint64_t maxExpandedBytes = uint64_t(4) << 30;
};

class HVUpdateExpander {
public:
    // Called after each piece of the archive is read, with its length.
    using Progress = std::function<void(uint64_t bytesRead)>;
    static constexpr size_t kPieceSize = 32768;

    // Expands `archivePath` into the existing folder `folder`; false with a
    // reason in `error` when the archive is unreadable or an entry is refused.
    static bool expand(const std::string& archivePath, HVUpdateArchiveKind kind, const std::string& folder,
                       const Progress& progress, std::string* error,
                       const HVUpdateExpanderLimits& limits = HVUpdateExpanderLimits{});

    // True when `relative` (an entry's path) names a place inside a folder:
    // not empty, not absolute, no ".." that climbs above the start.
    static bool staysInside(const std::string& relative);
};
