// Splits one command line into words the way a POSIX shell splits them,
// without running anything: blanks separate words; single quotes keep
// everything literally; double quotes keep everything but a backslash before
// one of $ ` " \ or a newline; a backslash outside quotes keeps the next
// character. Nothing is expanded: $, ` and globs are plain characters.
#pragma once

#include <string>
#include <vector>

// False with `error` set for an unterminated quote or a trailing backslash.
bool hv_split_shell_words(const std::string& line, std::vector<std::string>* words, std::string* error);
