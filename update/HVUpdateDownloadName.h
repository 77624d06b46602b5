// What a downloaded update is called: the archive kind its suggested name
// names, and the one name it is saved under. The name a server suggests
// (Content-Disposition, else the last piece of the address's path) only
// chooses the kind; it never becomes a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class HVUpdateArchiveKind { None, TarBzip2, TarGzip, TarXz, Tar, Zip };

// The kind by suffix, tested in the order ".tar.bz2", ".tbz", ".tar.gz",
// ".tgz", ".tar.xz", ".txz", ".tar", ".zip" (case matters). Disk images
// (".dmg") and anything else answer None.
HVUpdateArchiveKind hv_update_archive_kind(std::string_view name);

// The suffix the kind is saved with (".tar.gz" ...); empty for None.
const char* hv_update_archive_suffix(HVUpdateArchiveKind kind);

// The file name a server suggests: the Content-Disposition parameter
// "filename*" (RFC 5987, UTF-8 or ISO-8859-1) or else "filename", else the
// last piece of the URL path (percent-decoded). None when the header cannot
// be read, or the name is empty, ".", "..", longer than 255 bytes, or holds
// "/", "\", a control character or a NUL: such a name is refused, not
// mended.
std::optional<std::string> hv_update_suggested_name(const std::string& contentDisposition,
                                                    const std::string& urlPath);
