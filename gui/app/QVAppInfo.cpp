/*
 * Opens the program's bundle, keeps its path and Info.plist values, and answers lookups from them.
 * The vendor dictionary is not kept: its file name comes from the Info.plist, and each call reads
 * it from disk again. Missing data comes back as empty values, not as errors.
 */
#include "gui/app/QVAppInfo.h"

#include <sys/stat.h>

#include "base/Format.h"
#include "base/HVMailClient.h"
#include "update/HVUpdateBundle.h"

namespace {

// stat follows symbolic links, so a link to a regular file counts; a folder or a missing path does
// not.
bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<QVAppInfo> QVAppInfo::fromBundle(const std::string& bundlePath) {
    auto bundle = HVUpdateBundle::open(bundlePath);
    if (!bundle) return std::nullopt;
    QVAppInfo info;
    info.bundlePath_ = bundle->path();
    info.info_ = bundle->info();
    return info;
}

QVAppInfo QVAppInfo::mainAppInfo() {
    // The running bundle wins over the build's; if neither opens, the caller gets an object whose
    // isValid() is false.
    if (auto bundle = HVUpdateBundle::mainBundle()) {
        QVAppInfo info;
        info.bundlePath_ = bundle->path();
        info.info_ = bundle->info();
        return info;
    }
#ifdef QV_BUILD_BUNDLE_DIR
    if (auto info = fromBundle(QV_BUILD_BUNDLE_DIR)) return *info;
#endif
    return {};
}

std::string QVAppInfo::string(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end() || !it->second.isString()) return {};
    return it->second.string();
}

std::string QVAppInfo::versionString() const {
    return hv::format("%@ (%@)", string("CFBundleShortVersionString"), string("CFBundleVersion"));
}

std::string QVAppInfo::resourcePath(const std::string& name, const std::string& ext) const {
    // Refusing slashes in both parts keeps the result directly inside the resources folder; a name
    // such as "sub/file" yields "" even if that file exists.
    if (bundlePath_.empty() || name.empty() || name.find('/') != std::string::npos || ext.find('/') != std::string::npos ||
        name == "." || name == "..")
        return {};
    // The dot is added here, so pass "plist", not ".plist".
    std::string path = resourcesPath() + "/" + (ext.empty() ? name : name + "." + ext);
    return isFile(path) ? path : std::string();
}

std::string QVAppInfo::vendorInfoName() const {
    std::string name = string("HVVendorInfoPlist");
    return name.empty() ? std::string("VendorInfo-HVRN") : name;
}

ValueDict QVAppInfo::loadVendorInfo() const {
    std::string path = resourcePath(vendorInfoName(), "plist");
    if (path.empty()) return {};
    auto v = Value::fromPlistFile(path);
    // An unreadable file and a plist of another type both give the empty dictionary.
    if (!v || !v->isDict()) return {};
    return v->dict();
}

std::string QVAppInfo::bugReportRecipient() const {
    const ValueDict vendor = loadVendorInfo();
    auto text = [&](const char* key) {
        auto it = vendor.find(key);
        return it != vendor.end() && it->second.isString() ? it->second.string() : std::string();
    };
    const std::string address = text("bugReportEmailAddress");
    // Without an address a name alone makes no recipient.
    if (address.empty()) return {};
    return hv_mail_recipient(text("bugReportEmailName"), address);
}
