#include "shared/support/SupportContext.h"

#include <cstdlib>
#include <mutex>

#include "libfat/fat_codepage.h"
#include "shared/controller/PartMapController.h"

#ifndef QV_CODEPAGE_DIR_DEFAULT
#define QV_CODEPAGE_DIR_DEFAULT "resources/codepages"
#endif

namespace {

std::mutex& contextMutex() {
    static std::mutex m;
    return m;
}

std::weak_ptr<PartMapController>& chosenController() {
    static std::weak_ptr<PartMapController> c;
    return c;
}

std::optional<uint32_t>& codepageOverride() {
    static std::optional<uint32_t> o;
    return o;
}

std::string& codepageDirectory() {
    static std::string d = QV_CODEPAGE_DIR_DEFAULT;
    return d;
}

bool codepagesLoaded = false;

}  // namespace

std::shared_ptr<PartMapController> hv_support_controller_ref() {
    std::lock_guard<std::mutex> g(contextMutex());
    if (auto c = chosenController().lock()) return c;
    return PartMapController::sharedController().shared_from_this();
}

PartMapController& hv_support_controller() { return *hv_support_controller_ref(); }

void hv_set_support_controller(const std::shared_ptr<PartMapController>& controller) {
    std::lock_guard<std::mutex> g(contextMutex());
    chosenController() = controller;
}

uint32_t hv_fat_codepage_for_locale(const std::string& locale) {
    // "ll_CC.charset@modifier"
    std::string lang = locale.substr(0, locale.find_first_of("_.@"));
    std::string region, modifier;
    if (auto u = locale.find('_'); u != std::string::npos)
        region = locale.substr(u + 1, locale.find_first_of(".@", u + 1) - u - 1);
    if (auto at = locale.find('@'); at != std::string::npos) modifier = locale.substr(at + 1);
    struct Entry {
        const char* lang;
        uint32_t codepage;
    };
    static const Entry table[] = {
        {"ja", 932}, {"ko", 949}, {"ar", 864}, {"he", 862}, {"iw", 862}, {"el", 737}, {"ru", 855},
        {"uk", 855}, {"be", 855}, {"bg", 855}, {"mk", 855}, {"th", 874}, {"cs", 852}, {"pl", 852},
        {"hu", 852}, {"sk", 852}, {"sl", 852}, {"hr", 852}, {"ro", 852}, {"bs", 852}, {"tr", 857},
        {"is", 861}, {"fa", 720},
    };
    if (lang == "zh") return (region == "TW" || region == "HK" || region == "MO") ? 950 : 936;
    if (lang == "sr") return modifier == "latin" ? 852 : 855;
    for (const Entry& e : table)
        if (lang == e.lang) return e.codepage;
    return 850;
}

std::string hv_environment_locale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return "C";
}

void hv_set_fat_codepage_override(std::optional<uint32_t> number) {
    std::lock_guard<std::mutex> g(contextMutex());
    codepageOverride() = number;
}

uint32_t hv_fat_codepage_number() {
    {
        std::lock_guard<std::mutex> g(contextMutex());
        if (codepageOverride()) return *codepageOverride();
    }
    return hv_fat_codepage_for_locale(hv_environment_locale());
}

void hv_set_fat_codepage_directory(const std::string& path) {
    std::lock_guard<std::mutex> g(contextMutex());
    codepageDirectory() = path;
    codepagesLoaded = false;  // the new folder joins the loaded codepages on the next use
}

const fat_codepage* hv_fat_codepage() {
    const uint32_t number = hv_fat_codepage_number();
    std::lock_guard<std::mutex> g(contextMutex());
    if (!codepagesLoaded) {
        codepagesLoaded = true;
        fat_codepage_load_directory(codepageDirectory().c_str());
    }
    return fat_codepage_find(number);
}
