// An application bundle on disk, as the updater installs it: a folder
// (such as "Quorvane.app") holding "Contents/Info.plist", the program at
// "Contents/Linux/<CFBundleExecutable>" and resources in
// "Contents/Resources".
#pragma once

#include <optional>
#include <string>

#include "base/Value.h"

class HVUpdateBundle {
public:
    static constexpr size_t kMaximumInfoSize = 1u << 20;

    // None when the folder has no readable Info.plist dictionary. The
    // Info.plist is outside input: it must be a regular file (not a link)
    // of at most kMaximumInfoSize bytes within the property-list bounds.
    static std::optional<HVUpdateBundle> open(const std::string& path);
    // The bundle that holds a program file ("<bundle>/Contents/Linux/<exe>").
    static std::optional<HVUpdateBundle> containingExecutable(const std::string& executablePath);
    // The running program's bundle (through /proc/self/exe).
    static std::optional<HVUpdateBundle> mainBundle();

    const std::string& path() const { return path_; }
    const ValueDict& info() const { return info_; }
    // The Info.plist string under a key, or "".
    std::string string(const std::string& key) const;
    std::string identifier() const { return string("CFBundleIdentifier"); }
    std::string name() const { return string("CFBundleName"); }
    // "CFBundleDisplayName", else "CFBundleName".
    std::string displayName() const;
    // The folder name's extension with its dot (".app"), or "".
    std::string pathExtension() const;
    std::string executablePath() const;
    std::string resourcePath(const std::string& name) const;

private:
    std::string path_;
    ValueDict info_;
};

// The extension of a path's last piece with its dot, or "".
std::string hv_update_path_extension(const std::string& path);
