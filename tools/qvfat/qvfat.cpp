// qvfat: the FAT engine on a disk image, for developers.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/HVUsedBitmap.h"
#include "libfat/fat_codepage.h"
#include "libfat/fat_file.h"
#include "libfat/fat_volume.h"
#include "libfat/fatbuf.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"

namespace {

// Printed to stderr, so the stdout that carries JSON or file contents stays clean. The status 2
// tells a wrong call from a failed operation, which gives 1.
int usage() {
    std::fprintf(stderr,
                 "usage: qvfat info IMAGE [--offset BLOCKS]\n"
                 "       qvfat cat IMAGE PATH [--offset BLOCKS]\n"
                 "       qvfat put IMAGE PATH FILE [--offset BLOCKS]\n"
                 "options: --codepage N, --codepages DIR\n");
    return 2;
}

// Set at most once, by main, before any path is converted or label printed. Null means that no
// codepage was asked for, and both text functions below then treat only ASCII as known.
const fat_codepage* g_codepage = nullptr;

// The one place where a UTF-8 path becomes the volume's short-name bytes.
bool volume_path(const std::string& utf8, std::string* out) {
    // FAT short names are stored in upper case. The program never sets a locale, so toupper
    // changes ASCII letters only and leaves the bytes of UTF-8 sequences whole. The cast matters
    // because toupper is undefined for negative char values.
    std::string upper;
    for (char c : utf8) upper += char(std::toupper(static_cast<unsigned char>(c)));
    if (!g_codepage) {
        for (unsigned char c : upper)
            if (c >= 0x80) return false;
        *out = upper;
        return true;
    }
    // Room for four output bytes per input byte plus a terminator: an 11-byte path gets 48 bytes.
    std::vector<char> buf(upper.size() * 4 + 4);
    if (fat_codepage_from_utf8(g_codepage, upper.c_str(), int(upper.size()), buf.data(), uint32_t(buf.size()),
                               nullptr, FAT_CP_FAIL) != 0)
        return false;
    *out = buf.data();
    return true;
}

// Names and labels are codepage bytes: shown as UTF-8 through the codepage,
// else non-ASCII bytes become \u00XX.
std::string json_text(const char* bytes) {
    std::string text = bytes;
    if (g_codepage) {
        std::vector<char> buf(text.size() * 4 + 4);
        if (fat_codepage_to_utf8(g_codepage, text.c_str(), int(text.size()), buf.data(), uint32_t(buf.size()),
                                 nullptr, FAT_CP_REPLACE) == 0)
            text = buf.data();
    }
    std::string out = "\"";
    for (unsigned char c : text) {
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || (!g_codepage && c >= 0x80)) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Owns the chain from descriptor to handle to cache to volume, each built on the one before. A
// failed open leaves the finished links in place, and close or the destructor releases them.
struct Image {
    int fd = -1;
    hv_fd* handle = nullptr;
    cache* disk = nullptr;
    fat_volume* volume = nullptr;

    bool open(const char* path, uint64_t offset_blocks, bool write) {
        fd = ::open(path, write ? O_RDWR : O_RDONLY);
        if (fd < 0) {
            std::fprintf(stderr, "qvfat: %s: %s\n", path, std::strerror(errno));
            return false;
        }
        handle = hv_fd_create(fd);
        uint32_t sector = 0;
        uint64_t size = 0;
        if (!handle || hv_fd_geometry(handle, &sector, &size) != 0) {
            std::fprintf(stderr, "qvfat: %s: cannot read its size\n", path);
            return false;
        }
        // Offsets count 512-byte blocks whatever sector size the image reports: block 63 is byte
        // 32256.
        const uint64_t offset = offset_blocks * 512;
        // Also keeps size - offset below from wrapping around, as both are unsigned.
        if (offset >= size) {
            std::fprintf(stderr, "qvfat: offset beyond the end of %s\n", path);
            return false;
        }
        disk = simple_cache_create(handle, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
        if (!disk) return false;
        // The volume is given everything from the offset to the end of the image, since no
        // partition table is read here.
        volume = fat_fs_open(disk, offset, size - offset, write ? "w" : "r");
        if (!volume) {
            std::fprintf(stderr, "qvfat: no FAT volume at block %llu of %s (error %d)\n",
                         static_cast<unsigned long long>(offset_blocks), path, fat_last_error());
            return false;
        }
        return true;
    }
    // 0 when everything reached the image.
    int close() {
        int r = 0;
        // Teardown runs in the reverse order of open, because the volume works through the cache
        // and the cache through the handle.
        if (volume) fat_fs_close(volume);
        volume = nullptr;
        if (disk) {
            // A failed flush is remembered but does not stop the teardown, so the cache and the
            // descriptor are still released.
            if (cache_flush(disk) != 0) r = -1;
            if (cache_close(disk) != 0) r = -1;
        }
        disk = nullptr;
        // Once a handle exists the descriptor is closed through it, and closing both would close
        // it twice. The bare close serves an open that got no handle.
        if (handle) hv_fd_close(handle);
        else if (fd >= 0) ::close(fd);
        handle = nullptr;
        fd = -1;
        return r;
    }
    // Every member is reset by close, so running it again after main's explicit call does nothing.
    ~Image() { close(); }
};

// Prints the volume's boot sector values and cluster counts as one JSON object. The allocation
// table is read before the first brace, so a failure there leaves stdout empty instead of holding
// half an object.
int info(Image& img) {
    fat_volume* v = img.volume;
    const fat_bpb* b = fat_fs_get_bpb(v);
    used_bitmap bits{};
    if (fat_fs_get_used_bitmap(v, &bits, nullptr) != 0) {
        std::fprintf(stderr, "qvfat: cannot read the allocation table (error %d)\n", fat_last_error());
        return 1;
    }
    // Only the two counters, free and length, are used below, so the bitmap itself can go at once.
    std::free(bits.bitmap);
    const int type = fat_fs_type(v);
    std::printf("{\n");
    std::printf("  \"type\": \"%s\",\n", type == FAT12 ? "FAT12" : type == FAT16 ? "FAT16" : "FAT32");
    std::printf("  \"oem_name\": %s,\n", json_text(b->oem_name).c_str());
    std::printf("  \"label\": %s,\n", json_text(b->label).c_str());
    std::printf("  \"fs_type\": %s,\n", json_text(b->fs_type).c_str());
    // Widening each value to uint32_t lets one loop print them all with the same format.
    const struct {
        const char* key;
        uint32_t value;
    } fields[] = {
        {"bytes_per_sector", b->bytes_per_sector}, {"sectors_per_cluster", b->sectors_per_cluster},
        {"reserved_sectors", b->reserved_sectors}, {"fat_count", b->fat_count},
        {"root_entries", b->root_entries},         {"total_sectors", b->total_sectors},
        {"media", b->media},                       {"fat_size", b->fat_size},
        {"sectors_per_track", b->sectors_per_track}, {"heads", b->heads},
        {"hidden_sectors", b->hidden_sectors},     {"drive_number", b->drive_number},
        {"ext_flags", b->ext_flags},               {"fs_version", b->fs_version},
        {"root_cluster", b->root_cluster},         {"fsinfo_sector", b->fsinfo_sector},
        {"backup_boot_sector", b->backup_boot_sector}, {"root_dir_sectors", b->root_dir_sectors},
        {"cluster_count", b->cluster_count},       {"first_data_sector", b->first_data_sector},
    };
    // Each row ends in a comma because more keys follow; used_clusters must stay last, as it is
    // printed without one.
    for (const auto& f : fields) std::printf("  \"%s\": %u,\n", f.key, f.value);
    // An unset count is printed as null so that it cannot be mistaken for a real zero.
    if (b->free_count == FAT_UNSET)
        std::printf("  \"fsinfo_free_count\": null,\n");
    else
        std::printf("  \"fsinfo_free_count\": %u,\n", b->free_count);
    if (b->next_free == FAT_UNSET)
        std::printf("  \"next_free\": null,\n");
    else
        std::printf("  \"next_free\": %u,\n", b->next_free);
    std::printf("  \"data_offset\": %llu,\n", static_cast<unsigned long long>(fat_fs_data_offset(v)));
    std::printf("  \"free_clusters\": %llu,\n", static_cast<unsigned long long>(bits.free));
    // Derived from the table and not from the stored free count: 1000 clusters with 400 free give
    // 600 used.
    std::printf("  \"used_clusters\": %llu\n", static_cast<unsigned long long>(bits.length - bits.free));
    std::printf("}\n");
    return 0;
}

// Copies the file to stdout in pieces of up to 64 KiB. With full reads, 150000 bytes go out as
// 65536, 65536 and 18928. An empty file skips the loop and succeeds.
int cat(Image& img, const std::string& path) {
    fat_file* f = fat_file_open(img.volume, path.c_str(), "r");
    if (!f) {
        std::fprintf(stderr, "qvfat: %s: no such file\n", path.c_str());
        return 1;
    }
    std::vector<char> buf(1 << 16);
    int rc = 0;
    for (uint64_t at = 0; at < fat_file_size(f);) {
        const int32_t n = fat_file_read(f, at, buf.data(), uint32_t(buf.size()));
        // Zero is an error too: the position is still below the file size, and without progress
        // the loop would never end.
        if (n <= 0) {
            std::fprintf(stderr, "qvfat: %s: read failed (error %d)\n", path.c_str(), fat_last_error());
            rc = 1;
            break;
        }
        if (std::fwrite(buf.data(), 1, size_t(n), stdout) != size_t(n)) {
            rc = 1;
            break;
        }
        // Advances by what was really read, so a short read is continued from the right place.
        at += uint64_t(n);
    }
    fat_file_close(f);
    return rc;
}

// Replaces the contents of an existing file. The source is loaded whole before the target is
// opened, so a source that cannot be opened or is too large leaves the volume's file alone.
int put(Image& img, const std::string& path, const char* source) {
    FILE* in = std::fopen(source, "rb");
    if (!in) {
        std::fprintf(stderr, "qvfat: %s: %s\n", source, std::strerror(errno));
        return 1;
    }
    std::vector<char> data;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(in);
    // FAT keeps a file's size in 32 bits, so 4294967295 bytes is the most it can record.
    if (data.size() > 0xFFFFFFFFull) {
        std::fprintf(stderr, "qvfat: %s: too large for FAT\n", source);
        return 1;
    }
    fat_file* f = fat_file_open(img.volume, path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "qvfat: %s: no such file (qvfat rewrites existing files only)\n", path.c_str());
        return 1;
    }
    int rc = 0;
    // The size is set first, so the new length holds whether the file grows or shrinks. An empty
    // source stops there, with no write.
    if (fat_file_set_size(f, data.size()) != 0 ||
        (!data.empty() && fat_file_write(f, 0, data.data(), uint32_t(data.size())) != int32_t(data.size()))) {
        std::fprintf(stderr, "qvfat: %s: write failed (error %d)\n", path.c_str(), fat_last_error());
        rc = 1;
    }
    // Closing can fail by itself, and that counts as a failed put even when the write succeeded.
    if (fat_file_close(f) != 0) rc = 1;
    return rc;
}

}  // namespace

// Options may stand anywhere among the words; the rest are collected in order as command, image,
// path and source file. The path is converted before the image is opened, so a bad name never
// touches it.
int main(int argc, char** argv) {
    std::vector<std::string> args;
    uint64_t offset = 0;
    long codepage = 0;
    std::string codepages = QV_CODEPAGE_DIR_DEFAULT;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--offset" || a == "--codepage" || a == "--codepages") && i + 1 < argc) {
            const char* value = argv[++i];
            char* end = nullptr;
            if (a == "--codepages") {
                codepages = value;
                continue;
            }
            const unsigned long long n = std::strtoull(value, &end, 10);
            // Rejects an empty value and trailing characters: 63k stops at the k.
            if (!*value || *end) return usage();
            if (a == "--offset") offset = n;
            else codepage = long(n);
        } else {
            args.push_back(a);
        }
    }
    if (args.size() < 2) return usage();
    // Zero means no codepage, the same as leaving the option out, and the directory is then not
    // loaded.
    if (codepage) {
        fat_codepage_load_directory(codepages.c_str());
        g_codepage = fat_codepage_find(uint32_t(codepage));
        if (!g_codepage) {
            std::fprintf(stderr, "qvfat: codepage %ld not found in %s\n", codepage, codepages.c_str());
            return 1;
        }
    }
    const std::string& command = args[0];
    // Also decides how the image is opened: info and cat get it read-only, put gets it for
    // writing.
    const bool write = command == "put";
    if (!((command == "info" && args.size() == 2) || (command == "cat" && args.size() == 3) ||
          (write && args.size() == 4)))
        return usage();
    std::string path;
    if (args.size() >= 3 && !volume_path(args[2], &path)) {
        std::fprintf(stderr, "qvfat: %s: not representable in the volume's codepage\n", args[2].c_str());
        return 1;
    }
    Image img;
    if (!img.open(args[1].c_str(), offset, write)) return 1;
    int rc = command == "info" ? info(img) : command == "cat" ? cat(img, path) : put(img, path, args[3].c_str());
    // Closed by hand because the destructor drops the result. A put that returned 0 can still fail
    // when the cache is flushed, and the exit status must show it.
    if (img.close() != 0) {
        std::fprintf(stderr, "qvfat: writing %s failed\n", args[1].c_str());
        rc = 1;
    }
    return rc;
}
