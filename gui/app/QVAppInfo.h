// The program's bundle as the application reads it: the Info.plist values,
// the resources folder and the vendor-information dictionary.
#pragma once

#include <optional>
#include <string>

#include "base/Value.h"

class QVAppInfo {
public:
    // The bundle of the running program; when the program does not run from
    // a bundle (tests, tools), the bundle the build made.
    static QVAppInfo mainAppInfo();
    // None when the folder is no bundle (no readable Info.plist dictionary).
    static std::optional<QVAppInfo> fromBundle(const std::string& bundlePath);

    const std::string& bundlePath() const { return bundlePath_; }
    bool isValid() const { return !bundlePath_.empty(); }
    const ValueDict& info() const { return info_; }
    // The Info.plist string under a key, or "".
    std::string string(const std::string& key) const;
    // "CFBundleShortVersionString (CFBundleVersion)".
    std::string versionString() const;
    std::string resourcesPath() const { return bundlePath_.empty() ? std::string() : bundlePath_ + "/Contents/Resources"; }
    // A resource file's path, or "" when the bundle has none of that name.
    std::string resourcePath(const std::string& name, const std::string& ext) const;

    // The name of the vendor resource: the Info.plist's "HVVendorInfoPlist",
    // else "VendorInfo-HVRN".
    std::string vendorInfoName() const;
    // The vendor-information dictionary read from the bundle (empty when the
    // resource is missing or no dictionary).
    ValueDict loadVendorInfo() const;
    // Where bug and exception reports are mailed: "bugReportEmailName
    // <bugReportEmailAddress>" of the vendor dictionary ("" without an address).
    std::string bugReportRecipient() const;

private:
    std::string bundlePath_;
    ValueDict info_;
};
