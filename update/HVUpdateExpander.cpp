#include "update/HVUpdateExpander.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

namespace {

struct Source {
    int fd = -1;
    std::vector<char> buffer = std::vector<char>(HVUpdateExpander::kPieceSize);
    const HVUpdateExpander::Progress* progress = nullptr;
};

la_ssize_t readPiece(struct archive* a, void* context, const void** out) {
    auto* s = static_cast<Source*>(context);
    for (;;) {
        ssize_t n = ::read(s->fd, s->buffer.data(), s->buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            archive_set_error(a, errno, "cannot read the archive");
            return -1;
        }
        *out = s->buffer.data();
        if (n > 0 && s->progress && *s->progress) (*s->progress)(static_cast<uint64_t>(n));
        return n;
    }
}

// Zip archives are read through their central directory, which holds the
// entries' modes; tar streams never seek.
la_int64_t seekTo(struct archive*, void* context, la_int64_t offset, int whence) {
    auto* s = static_cast<Source*>(context);
    off_t at = ::lseek(s->fd, static_cast<off_t>(offset), whence);
    return at < 0 ? ARCHIVE_FATAL : static_cast<la_int64_t>(at);
}

la_int64_t skipOver(struct archive*, void* context, la_int64_t request) {
    auto* s = static_cast<Source*>(context);
    off_t here = ::lseek(s->fd, 0, SEEK_CUR);
    if (here < 0 || ::lseek(s->fd, static_cast<off_t>(request), SEEK_CUR) < 0) return 0;
    if (s->progress && *s->progress) (*s->progress)(static_cast<uint64_t>(request));
    return request;
}

struct ReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string dirName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

using Pieces = std::vector<std::string>;
// The archive's symbolic links: where each is (its pieces joined by "/")
// and what it names.
using Links = std::map<std::string, std::string>;

Pieces split(const std::string& path) {
    Pieces out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        out.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

std::string join(const Pieces& pieces) {
    std::string out;
    for (const auto& p : pieces) out += (out.empty() ? "" : "/") + p;
    return out;
}

// An entry's place inside the folder, as pieces ("a//./b" is a, b).
Pieces placeOf(const std::string& relative) {
    Pieces at;
    for (const auto& piece : split(relative)) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!at.empty()) at.pop_back();
        } else {
            at.push_back(piece);
        }
    }
    return at;
}

// Walks `target` from the folder `at` as the kernel resolves a path,
// following the archive's own links; `at` ends where the walk ends. False
// when any step leaves the top of the folder, or after too many links.
bool walk(const Links& links, Pieces& at, const std::string& target, int& hops) {
    if (target.empty() || target[0] == '/') return false;
    for (const auto& piece : split(target)) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(piece);
        auto link = links.find(join(at));
        if (link == links.end()) continue;
        if (++hops > 40) return false;
        at.pop_back();
        if (!walk(links, at, link->second, hops)) return false;
    }
    return true;
}

// True when the link at `place` to `target` resolves inside the folder.
bool linkStaysInside(const Links& links, const Pieces& place, const std::string& target) {
    Pieces at(place.begin(), place.end() - (place.empty() ? 0 : 1));
    int hops = 0;
    return walk(links, at, target, hops);
}

}  // namespace

bool HVUpdateExpander::staysInside(const std::string& relative) {
    if (relative.empty() || relative[0] == '/') return false;
    int depth = 0;
    size_t i = 0;
    while (i <= relative.size()) {
        size_t end = relative.find('/', i);
        if (end == std::string::npos) end = relative.size();
        std::string piece = relative.substr(i, end - i);
        if (piece == "..") {
            if (--depth < 0) return false;
        } else if (!piece.empty() && piece != ".") {
            ++depth;
        }
        i = end + 1;
    }
    return true;
}

bool HVUpdateExpander::expand(const std::string& archivePath, HVUpdateArchiveKind kind, const std::string& folder,
                              const Progress& progress, std::string* error, const HVUpdateExpanderLimits& limits) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<struct archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out) return fail("out of memory");
    switch (kind) {
    case HVUpdateArchiveKind::TarBzip2: archive_read_support_filter_bzip2(in.get()); break;
    case HVUpdateArchiveKind::TarGzip: archive_read_support_filter_gzip(in.get()); break;
    case HVUpdateArchiveKind::TarXz: archive_read_support_filter_xz(in.get()); break;
    case HVUpdateArchiveKind::Tar: break;
    case HVUpdateArchiveKind::Zip: break;
    case HVUpdateArchiveKind::None: return fail("unrecognised archive kind");
    }
    if (kind == HVUpdateArchiveKind::Zip)
        archive_read_support_format_zip(in.get());
    else
        archive_read_support_format_tar(in.get());

    // Our own check refuses absolute entry paths; the paths written are the
    // folder's, absolute by design.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);

    Source source;
    source.progress = &progress;
    source.fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (source.fd < 0) return fail("cannot open the archive");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{source.fd};
    archive_read_set_read_callback(in.get(), readPiece);
    archive_read_set_callback_data(in.get(), &source);
    if (kind == HVUpdateArchiveKind::Zip) {
        archive_read_set_seek_callback(in.get(), seekTo);
        archive_read_set_skip_callback(in.get(), skipOver);
    }
    if (archive_read_open1(in.get()) != ARCHIVE_OK)
        return fail(archive_error_string(in.get()) ? archive_error_string(in.get()) : "unreadable archive");

    uint64_t entries = 0, expanded = 0;
    Links links;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return fail(archive_error_string(in.get()) ? archive_error_string(in.get()) : "unreadable archive");
        if (++entries > limits.maxEntries) return fail("too many entries");

        const char* rawName = archive_entry_pathname(entry);
        std::string name = rawName ? rawName : "";
        if (!staysInside(name)) return fail("entry leaves the folder: " + name);
        mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            Pieces top;
            int hops = 0;
            if (!staysInside(hardlink) || !walk(links, top, hardlink, hops))
                return fail("link leaves the folder: " + name);
            archive_entry_set_hardlink(entry, (folder + "/" + hardlink).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            std::string where = dirName(name);
            std::string joined = where.empty() ? std::string(target ? target : "") : where + "/" + (target ? target : "");
            if (!target || !staysInside(joined)) return fail("link leaves the folder: " + name);
            Pieces place = placeOf(name);
            links[join(place)] = target;
            if (!linkStaysInside(links, place, target)) return fail("link leaves the folder: " + name);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail("entry of a refused type: " + name);
        }
        if (archive_entry_size_is_set(entry)) {
            int64_t size = archive_entry_size(entry);
            if (size < 0 || static_cast<uint64_t>(size) > limits.maxExpandedBytes - expanded)
                return fail("archive expands too far");
        }
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (folder + "/" + name).c_str());

        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return fail(archive_error_string(out.get()) ? archive_error_string(out.get()) : "cannot write an entry");
        if (!hardlink && type == AE_IFREG) {
            const void* block = nullptr;
            size_t length = 0;
            la_int64_t offset = 0;
            for (;;) {
                int d = archive_read_data_block(in.get(), &block, &length, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK)
                    return fail(archive_error_string(in.get()) ? archive_error_string(in.get()) : "unreadable entry");
                if (length > limits.maxExpandedBytes - expanded) return fail("archive expands too far");
                expanded += length;
                if (archive_write_data_block(out.get(), block, length, offset) != ARCHIVE_OK)
                    return fail(archive_error_string(out.get()) ? archive_error_string(out.get())
                                                                : "cannot write an entry");
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return fail(archive_error_string(out.get()) ? archive_error_string(out.get()) : "cannot finish an entry");
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return fail("cannot finish the folder");
    // A link made later can change where an earlier one leads: every link
    // is resolved again through all of them.
    for (const auto& [place, target] : links)
        if (!linkStaysInside(links, placeOf(place), target)) return fail("link leaves the folder: " + place);
    return true;
}
