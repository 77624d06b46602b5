// qvdrive ntfs: the NTFS engine on a volume inside a disk image.
#include "tools/qvdrive/NtfsCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/text_conv.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "base/HVUsedBitmap.h"
#include "libntfs/attr.h"
#include "libntfs/bitmap.h"
#include "libntfs/check.h"
#include "libntfs/file.h"
#include "libntfs/format.h"
#include "libntfs/index.h"
#include "libntfs/resize.h"
#include "libntfs/volume.h"
#include "tools/qvdrive/HostFile.h"
#include "tools/qvdrive/ImageFile.h"
#include "tools/qvdrive/JSONWriter.h"

namespace {

constexpr uint64_t kRootDirectory = 5;

int usage() {
    std::fprintf(stderr,
                 "usage: qvdrive ntfs info IMAGE [--offset BLOCKS]\n"
                 "       qvdrive ntfs ls IMAGE PATH [--offset BLOCKS]\n"
                 "       qvdrive ntfs cat IMAGE PATH[:STREAM] [--offset BLOCKS]\n"
                 "       qvdrive ntfs put IMAGE PATH[:STREAM] FILE [--offset BLOCKS]\n"
                 "       qvdrive ntfs check IMAGE [--repair] [--offset BLOCKS]\n"
                 "       qvdrive ntfs used IMAGE [--offset BLOCKS]\n"
                 "       qvdrive ntfs limits IMAGE [--offset BLOCKS]\n"
                 "       qvdrive ntfs resize IMAGE --size BLOCKS [--offset BLOCKS]\n"
                 "       qvdrive ntfs format IMAGE --size BLOCKS [--name NAME] [--offset BLOCKS]\n"
                 "offsets in 512-byte blocks\n");
    return 2;
}

struct Image : ImageFile {
    ntfs_volume* volume = nullptr;

    Image() : ImageFile("qvdrive ntfs") {}
    // After a refused resize or format: the image takes its old size back.
    void undo_extension() {
        close();
        restore_size();
    }

    // The image and its block cache; a regular image shorter than
    // `need_end` bytes is extended first.
    bool attach(const char* path, uint64_t offset_blocks, bool writable, uint64_t need_end = 0,
                bool new_volume = false) {
        if (!ImageFile::open(path, offset_blocks, writable, need_end, new_volume ? kNewVolume : 0)) return false;
        volume = ntfs_volume_alloc();
        return volume != nullptr;
    }

    bool open(const char* path, uint64_t offset_blocks, const char* mode, uint64_t need_end = 0) {
        if (!attach(path, offset_blocks, std::strchr(mode, 'w') != nullptr, need_end)) return false;
        if (ntfs_volume_open(volume, disk(), offset(), size(), mode) != 0) {
            const int code = ntfs_volume_last_error(volume);
            if (code == kNTFSErrorDirty)
                std::fprintf(stderr, "qvdrive ntfs: the volume at block %llu of %s is dirty (its log is not clean)\n",
                             static_cast<unsigned long long>(offset_blocks), path);
            else
                std::fprintf(stderr, "qvdrive ntfs: no NTFS volume at block %llu of %s (error %d)\n",
                             static_cast<unsigned long long>(offset_blocks), path, code);
            ntfs_volume_free(volume);
            volume = nullptr;
            return false;
        }
        return true;
    }
    // 0 when everything written reached the image.
    int close() {
        if (volume) ntfs_volume_close(volume);
        volume = nullptr;
        return ImageFile::close();
    }
    ~Image() { close(); }
};

// The MFT reference of a '/'-separated path from the root, or -1.
int64_t lookup(ntfs_volume* v, const std::string& path) {
    uint64_t ref = kRootDirectory;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty()) continue;
        const int64_t next = ntfs_dir_lookup(v, ntfs_ref_lo(ref), ntfs_ref_hi(ref), part.c_str());
        if (next < 0) return -1;
        ref = uint64_t(next);
    }
    return int64_t(ref);
}

int not_found(ntfs_volume* v, const std::string& path) {
    const int code = ntfs_volume_last_error(v);
    if (code)
        std::fprintf(stderr, "qvdrive ntfs: %s: the volume is damaged (error %d)\n", path.c_str(), code);
    else
        std::fprintf(stderr, "qvdrive ntfs: %s: no such file or directory\n", path.c_str());
    return 1;
}

int info(Image& img) {
    ntfs_volume* v = img.volume;
    char name[1024];
    char version[16];
    if (ntfs_volume_get_name(v, name, sizeof name) != 0 || !ntfs_volume_get_version(v, version)) {
        std::fprintf(stderr, "qvdrive ntfs: cannot read $Volume (error %d)\n", ntfs_volume_last_error(v));
        return 1;
    }
    const uint32_t flags = ntfs_volume_get_flags(v);
    static const char* const states[] = {"clean", "empty", "dirty"};
    JSONWriter w;
    w.beginObject();
    w.member("name", std::string(name));
    w.member("version", std::string(version));
    w.member("flags", flags);
    w.member("cluster_size", ntfs_volume_cluster_size(v));
    w.member("cluster_count", ntfs_volume_num_clusters(v));
    w.member("log_state", std::string(states[v->log_state]));
    w.endObject();
    std::printf("%s\n", w.str().c_str());
    return 0;
}

struct Listing {
    JSONWriter* w;
};

int list_entry(void* data, uint64_t reference, const uint8_t* key, uint32_t) {
    auto* l = static_cast<Listing*>(data);
    if (key[65] == 2) return 0;  // the DOS name of an entry listed under its long name
    const uint32_t units = key[64];
    uint16_t name[255];
    std::memcpy(name, key + 66, 2 * units);
    char utf8[1024];
    utf16_to_utf8(name, units, utf8, sizeof utf8, 1);
    const uint32_t attributes = ntfs_le32(key + 56);
    l->w->beginObject();
    l->w->member("name", std::string(utf8));
    l->w->member("record", uint64_t(reference & 0xFFFFFFFFFFFFull));
    l->w->member("directory", (attributes & 0x10000000) != 0);
    l->w->endObject();
    return 0;
}

int ls(Image& img, const std::string& path) {
    const int64_t ref = lookup(img.volume, path);
    if (ref < 0) return not_found(img.volume, path);
    JSONWriter w;
    Listing l{&w};
    w.beginObject();
    w.key("entries");
    w.beginArray();
    if (ntfs_index_walk(img.volume, uint64_t(ref), list_entry, &l) != 0) {
        if (ntfs_volume_last_error(img.volume) == kNTFSErrorNoAttribute)
            std::fprintf(stderr, "qvdrive ntfs: %s: not a directory\n", path.c_str());
        else
            std::fprintf(stderr, "qvdrive ntfs: %s: the directory is damaged (error %d)\n", path.c_str(),
                         ntfs_volume_last_error(img.volume));
        return 1;
    }
    w.endArray();
    w.endObject();
    std::printf("%s\n", w.str().c_str());
    return 0;
}

// The $DATA stream PATH[:STREAM] names, or NULL with a message.
ntfs_stream* open_data(Image& img, const std::string& target) {
    std::string path = target, stream;
    const size_t slash = target.rfind('/');
    const size_t colon = target.find(':', slash == std::string::npos ? 0 : slash);
    if (colon != std::string::npos) {
        path = target.substr(0, colon);
        stream = target.substr(colon + 1);
    }
    const int64_t ref = lookup(img.volume, path);
    if (ref < 0) {
        not_found(img.volume, path);
        return nullptr;
    }
    ntfs_stream* s =
        ntfs_stream_open(img.volume, ntfs_ref_lo(uint64_t(ref)), ntfs_ref_hi(uint64_t(ref)), kNTFSAttrData,
                         stream.c_str());
    if (!s)
        std::fprintf(stderr, "qvdrive ntfs: %s: no such stream (error %d)\n", target.c_str(),
                     ntfs_volume_last_error(img.volume));
    return s;
}

int cat(Image& img, const std::string& target) {
    ntfs_stream* s = open_data(img, target);
    if (!s) return 1;
    const uint64_t size = ntfs_stream_size(s);
    std::vector<char> buf(1 << 16);
    int rc = 0;
    for (uint64_t at = 0; at < size;) {
        const int32_t n = ntfs_stream_read(s, at, buf.data(), uint32_t(buf.size()));
        if (n <= 0) {
            std::fprintf(stderr, "qvdrive ntfs: %s: read failed (error %d)\n", target.c_str(),
                         ntfs_volume_last_error(img.volume));
            rc = 1;
            break;
        }
        if (std::fwrite(buf.data(), 1, size_t(n), stdout) != size_t(n)) {
            rc = 1;
            break;
        }
        at += uint64_t(n);
    }
    ntfs_stream_close(s);
    if (std::fflush(stdout) != 0) rc = 1;
    return rc;
}

int put(Image& img, const std::string& target, const char* source) {
    std::vector<char> data;
    if (!read_host_file("qvdrive ntfs", source, &data)) return 1;
    ntfs_stream* s = open_data(img, target);
    if (!s) {
        std::fprintf(stderr, "qvdrive ntfs: put rewrites existing files only\n");
        return 1;
    }
    int rc = 0;
    if (ntfs_stream_set_size(s, data.size()) != 0) rc = 1;
    for (uint64_t at = 0; rc == 0 && at < data.size();) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(data.size() - at, 1u << 20));
        if (ntfs_stream_write(s, at, data.data() + at, piece) != int32_t(piece)) rc = 1;
        at += piece;
    }
    if (rc)
        std::fprintf(stderr, "qvdrive ntfs: %s: write failed (error %d)\n", target.c_str(),
                     ntfs_volume_last_error(img.volume));
    ntfs_stream_close(s);
    return rc;
}

// With repair, what the check can mend is written back first (clusters
// marked that no file uses or the reverse, filler bits, $MFTMirr and the
// boot sector's idea of its place); the answer is the check after it.
int check(Image& img, bool repair) {
    if (repair) ntfs_volume_check(img.volume, 1);
    const int result = ntfs_volume_check(img.volume, 0);
    JSONWriter w;
    w.beginObject();
    w.member("consistent", result == 0);
    w.member("used_clusters", uint64_t(img.volume->used_clusters));
    w.endObject();
    std::printf("%s\n", w.str().c_str());
    return result == 0 ? 0 : 1;
}

int used(Image& img) {
    used_bitmap bits{};
    if (ntfs_volume_get_used_bitmap(img.volume, &bits) != 0) {
        std::fprintf(stderr, "qvdrive ntfs: the used clusters cannot be counted (error %d)\n",
                     ntfs_volume_last_error(img.volume));
        return 1;
    }
    JSONWriter w;
    w.beginObject();
    w.member("cluster_size", ntfs_volume_cluster_size(img.volume));
    w.member("cluster_count", ntfs_volume_num_clusters(img.volume));
    w.member("used_clusters", uint64_t(bits.length - bits.free));
    w.key("ranges");
    w.beginArray();
    for (uint64_t c = 0; c < bits.length;) {
        if (!(bits.bitmap[c / 8] & (0x80 >> (c % 8)))) {
            ++c;
            continue;
        }
        const uint64_t start = c;
        while (c < bits.length && (bits.bitmap[c / 8] & (0x80 >> (c % 8)))) ++c;
        w.beginArray();
        w.value(uint64_t(start));
        w.value(uint64_t(c - start));
        w.endArray();
    }
    w.endArray();
    w.endObject();
    std::free(bits.bitmap);
    std::printf("%s\n", w.str().c_str());
    return 0;
}

int limits(Image& img) {
    if (ntfs_volume_check(img.volume, 0) != 0) {
        std::fprintf(stderr, "qvdrive ntfs: the volume is not consistent; its limits are unknown\n");
        return 1;
    }
    const uint64_t cs = ntfs_volume_cluster_size(img.volume), sector = ntfs_volume_sector_size(img.volume);
    const uint64_t minimum = ntfs_volume_minimum_size(img.volume);
    const uint64_t maximum = 0xFFFFFFFFull * cs + sector;
    JSONWriter w;
    w.beginObject();
    // Rounded up: a resize to the minimum reaches it.
    w.member("minimum_blocks", uint64_t((minimum + 511) / 512));
    w.member("maximum_blocks", uint64_t(maximum / 512));
    w.member("minimum_bytes", minimum);
    w.member("maximum_bytes", maximum);
    w.endObject();
    std::printf("%s\n", w.str().c_str());
    return 0;
}

void show_progress(int phase, uint32_t value, void* data) {
    auto* last = static_cast<int64_t*>(data);
    const int64_t key = int64_t(phase) * 1000 + (value == 0xFFFFFFFF ? 999 : value / 100);
    if (key == *last) return;
    *last = key;
    const char* name = phase == 1 ? "relocating data" : phase == 0 ? "resizing volume" : "working";
    if (value == 0xFFFFFFFF) std::fprintf(stderr, "%s\n", name);
    else std::fprintf(stderr, "%s: %u%%\n", name, value / 100);
}

const char* resize_failure(int code) {
    switch (code) {
    case kNTFSErrorTooFragmented:
        return "no room below the new end for the data to move; defragment the volume or choose a larger size";
    case kNTFSErrorIO: return "a disk error";
    case kNTFSErrorCorrupt: return "the volume is not consistent; repair it first";
    case kNTFSErrorDirty: return "the volume is dirty (its log is not clean)";
    default: return "the new size is not possible";
    }
}

int resize(const char* image, uint64_t offset_blocks, uint64_t size_blocks) {
    Image img;
    const uint64_t size = size_blocks * 512;
    if (!img.open(image, offset_blocks, "w", offset_blocks * 512 + size)) {
        img.undo_extension();
        return 1;
    }
    if (img.size() < size) {
        std::fprintf(stderr, "qvdrive ntfs: %s is smaller than the new size\n", image);
        return 1;
    }
    int64_t last = -1;
    if (ntfs_volume_resize(img.volume, size, show_progress, &last) != 0) {
        const int code = ntfs_volume_last_error(img.volume);
        std::fprintf(stderr, "qvdrive ntfs: resize failed (error %d): %s; the volume keeps its size\n", code,
                     resize_failure(code));
        img.undo_extension();
        return 1;
    }
    if (img.close() != 0) {
        std::fprintf(stderr, "qvdrive ntfs: writing %s failed\n", image);
        return 1;
    }
    return 0;
}

int format(const char* image, uint64_t offset_blocks, uint64_t size_blocks, const std::string& name) {
    Image img;
    const uint64_t size = size_blocks * 512;
    if (!img.attach(image, offset_blocks, true, offset_blocks * 512 + size, true)) {
        img.undo_extension();
        return 1;
    }
    if (img.size() < size) {
        std::fprintf(stderr, "qvdrive ntfs: %s is smaller than the volume\n", image);
        return 1;
    }
    std::fprintf(stderr, "formatting\n");
    if (ntfs_volume_format(img.volume, img.disk(), img.offset(), size, name.c_str()) != 0) {
        std::fprintf(stderr, "qvdrive ntfs: format failed (error %d)\n", ntfs_volume_last_error(img.volume));
        ntfs_volume_free(img.volume);
        img.volume = nullptr;
        img.undo_extension();
        return 1;
    }
    if (img.close() != 0) {
        std::fprintf(stderr, "qvdrive ntfs: writing %s failed\n", image);
        return 1;
    }
    std::fprintf(stderr, "done\n");
    return 0;
}

}  // namespace

int cmdNtfs(const std::vector<std::string>& argv, const DriveOptions&) {
    std::vector<std::string> args;
    uint64_t offset = 0, size = 0;
    bool have_size = false;
    std::string name;
    bool repair = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (argv[i] == "--repair") {
            repair = true;
        } else if (argv[i] == "--name" && i + 1 < argv.size()) {
            name = argv[++i];
        } else if ((argv[i] == "--offset" || argv[i] == "--size") && i + 1 < argv.size()) {
            const bool is_size = argv[i] == "--size";
            const char* value = argv[++i].c_str();
            char* end = nullptr;
            errno = 0;
            const uint64_t n = std::strtoull(value, &end, 10);
            if (!*value || *end || errno || *value == '-') return usage();
            if (is_size) size = n, have_size = true;
            else offset = n;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.size() < 2) return usage();
    const std::string& command = args[0];
    if (repair && command != "check") return usage();
    if (command == "resize" || command == "format") {
        if (args.size() != 2 || !have_size || size > (~0ull >> 9) || offset > (~0ull >> 10)) return usage();
        return command == "resize" ? resize(args[1].c_str(), offset, size)
                                   : format(args[1].c_str(), offset, size, name);
    }
    if (!((command == "info" && args.size() == 2) || (command == "ls" && args.size() == 3) ||
          (command == "cat" && args.size() == 3) || (command == "put" && args.size() == 4) ||
          (command == "check" && args.size() == 2) || (command == "used" && args.size() == 2) ||
          (command == "limits" && args.size() == 2)))
        return usage();
    if (command == "check") ntfs_set_debug_flags(1);  // the check's findings go to standard error
    Image img;
    // info and check report a log that is not clean; files need a clean one.
    const char* mode = command == "put" || repair ? "w" : command == "info" || command == "check" ? "r!" : "r";
    if (!img.open(args[1].c_str(), offset, mode)) return 1;
    int rc = command == "info"    ? info(img)
             : command == "ls"    ? ls(img, args[2])
             : command == "cat"   ? cat(img, args[2])
             : command == "put"   ? put(img, args[2], args[3].c_str())
             : command == "check" ? check(img, repair)
             : command == "limits" ? limits(img)
                                  : used(img);
    if (img.close() != 0) {
        std::fprintf(stderr, "qvdrive ntfs: writing %s failed\n", args[1].c_str());
        rc = 1;
    }
    return rc;
}
