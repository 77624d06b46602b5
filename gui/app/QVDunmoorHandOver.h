// The hand-over from the start-up disc to the maker's defragmenter Dunmoor:
// a file of two lines that the start-up disc's launcher runs in turn once
// this program has quit: Dunmoor, then this program again, each given the
// user's language list as a property-list array after -AppleLanguages.
//
// The launcher runs the lines as shell commands, as root: every word is
// single-quoted, only language tags of letters, digits and "_@.-" are
// written (others are left out), and the file is made afresh, never through
// a link, with its mode set on the open file.
#pragma once

#include <string>
#include <vector>

namespace QVDunmoorHandOver {

// Whether a language goes into the list ("en", "pt-BR", "zh_Hant", "sr@latin").
bool isAcceptableLanguage(const std::string& language);
// "<array><string>en</string><string>de</string></array>"; "" for no language.
std::string languageArray(const std::vector<std::string>& languages);
// The two lines. `refused` receives the languages left out.
std::string contents(const std::string& dunmoorPath, const std::string& programPath,
                     const std::vector<std::string>& languages, std::vector<std::string>* refused = nullptr);

// Writes the file at `path`, owned by this process's user with mode 0755.
// A file already there is replaced only when it is a regular file of this
// user with one link; anything else (a link, another user's file, a folder)
// is left as it is and the write refused. False with the reason in `error`;
// nothing is left at `path` by a write that failed.
bool write(const std::string& path, const std::string& contents, std::string* error);

}  // namespace QVDunmoorHandOver
