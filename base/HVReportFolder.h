// Report documents: text made safe for HTML, and a report saved as a folder
// holding "report.html" and its attachment files.
#pragma once

#include <string>
#include <vector>

#include "base/HVError.h"

// Text as HTML character data: &, <, >, " and ' escaped.
std::string hv_html_escape(const std::string& text);
// The same with each line break as <br>.
std::string hv_html_lines(const std::string& text);

namespace HVReportFolder {

inline constexpr const char* kDocumentName = "report.html";

// Writes the folder `path` with kDocumentName holding `html` and a copy of
// each attachment under its own file name. The folder appears whole or not
// at all: it is written beside its place and renamed there. An existing
// folder at `path` is replaced only when it holds nothing but a report
// (kDocumentName and ".gz" files); anything else there is left alone and
// the save fails. On failure answers false with a POSIX-domain error whose
// text names the cause.
bool write(const std::string& path, const std::string& html, const std::vector<std::string>& attachments,
           HVError* error);

}  // namespace HVReportFolder
