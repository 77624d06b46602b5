// Locates the program's bundle resources (resources/ of the source tree).
#pragma once

#include <string>
#include <vector>

// The path of resource "name.ext", or an empty string when it is missing.
// Looked for, in order, in $QV_RESOURCE_DIR, in the build's resource folder,
// in $QV_SOURCE_DIR/resources and in the source tree's resources folder.
std::string qv_resource_path(const std::string& name, const std::string& ext);

// The localisations the resources hold: the NAME of each "NAME.lproj"
// folder in the first resource folder that has any, sorted. Localised
// resources are looked for in that folder only.
std::vector<std::string> qv_resource_localizations();

// The user's languages ("de_DE", "de-DE", "de", in the user's order) matched
// to the localisations held: each language exactly, else its language part;
// the development localisation last when held and not yet listed.
std::vector<std::string> qv_preferred_localizations(const std::vector<std::string>& available,
                                                    const std::vector<std::string>& languages,
                                                    const std::string& development = "en");

// The user's languages from the environment: LANGUAGE (a colon-separated
// list), else LC_ALL, LC_MESSAGES, LANG; the encoding and modifier dropped.
std::vector<std::string> qv_environment_languages();

// The first of `names` (paths relative to a localisation folder, such as
// "Minihelp/index.html") found for the first localisation that holds one:
// each localisation in order, each name in order. Empty when none is found.
std::string qv_localized_resource_path(const std::vector<std::string>& names,
                                       const std::vector<std::string>& localizations);
