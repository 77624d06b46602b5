// What the filesystem support objects share across one process: the
// operations controller that lends them descriptors and keeps their
// per-partition values and jobs, and the OEM codepage their FAT names use
// (chosen from the locale unless a setting names one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class PartMapController;
struct fat_codepage;

// The controller support objects use: the one set last while it lives, else
// the process-wide shared controller.
PartMapController& hv_support_controller();
std::shared_ptr<PartMapController> hv_support_controller_ref();
void hv_set_support_controller(const std::shared_ptr<PartMapController>& controller);

// The OEM codepage number for a POSIX locale name such as "ja_JP.UTF-8",
// "sr_RS@latin" or "zh_TW": the language (and for Chinese and Serbian the
// region or script) picks it; every other locale answers 850.
uint32_t hv_fat_codepage_for_locale(const std::string& locale);
// The locale of the process environment (LC_ALL, then LC_CTYPE, then LANG).
std::string hv_environment_locale();

// The setting that overrides the locale's choice (none: follow the locale).
void hv_set_fat_codepage_override(std::optional<uint32_t> number);
uint32_t hv_fat_codepage_number();

// The folder of codepage files, loaded on the first lookup of the process.
void hv_set_fat_codepage_directory(const std::string& path);
// The chosen codepage, loading the folder once; nullptr when it holds no
// codepage of that number (asked again on the next use).
const fat_codepage* hv_fat_codepage();
