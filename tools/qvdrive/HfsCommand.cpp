// qvdrive hfs: the HFS engine on a volume inside a disk image.
#include "tools/qvdrive/HfsCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "libhfs/hfs.h"
#include "tools/qvdrive/JSONWriter.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qvdrive hfs header IMAGE [--offset BLOCKS]\n"
                 "offsets in 512-byte blocks\n");
    return 2;
}

// The image, its block cache and a volume handle whose header is parsed.
struct Image {
    int fd = -1;
    hv_fd* handle = nullptr;
    cache* disk = nullptr;
    hfs_volume* volume = nullptr;

    bool open(const char* path, uint64_t offset_blocks) {
        fd = ::open(path, O_RDONLY);
        if (fd < 0) {
            std::fprintf(stderr, "qvdrive hfs: %s: %s\n", path, std::strerror(errno));
            return false;
        }
        handle = hv_fd_create(fd);
        uint32_t sector = 0;
        uint64_t total = 0;
        if (!handle || hv_fd_geometry(handle, &sector, &total) != 0) {
            std::fprintf(stderr, "qvdrive hfs: %s: cannot read its size\n", path);
            return false;
        }
        const uint64_t offset = offset_blocks * 512;
        if (offset_blocks > (~0ull >> 9) || offset + HFS_HEADER_OFFSET + HFS_HEADER_SIZE > total) {
            std::fprintf(stderr, "qvdrive hfs: offset beyond the end of %s\n", path);
            return false;
        }
        disk = simple_cache_create(handle, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
        volume = disk ? hfs_volume_alloc() : nullptr;
        if (!volume) return false;
        volume->cache = disk;
        if (cache_read(disk, offset + HFS_HEADER_OFFSET, volume->header, HFS_HEADER_SIZE) != 0) {
            std::fprintf(stderr, "qvdrive hfs: %s: %s\n", path, std::strerror(errno));
            return false;
        }
        hfs_clear_errors();
        if (!hfs_parse_volume_header(volume, offset, total - offset)) {
            const hfs_error_entry& e = hfs_error_ring()[hfs_error_ring_index()];
            std::fprintf(stderr, "qvdrive hfs: no HFS volume at block %llu of %s (error %u: %s)\n",
                         static_cast<unsigned long long>(offset_blocks), path, e.code, hfs_error_message(e).c_str());
            return false;
        }
        return true;
    }

    ~Image() {
        hfs_volume_free(volume);
        if (disk) cache_close(disk);
        if (handle)
            hv_fd_close(handle);
        else if (fd >= 0)
            ::close(fd);
    }
};

std::string signature_text(uint16_t sig) {
    std::string s;
    for (char c : {char(sig >> 8), char(sig)}) s += (c >= 0x20 && c < 0x7F) ? c : '?';
    return s;
}

int header(const Image& img) {
    const hfs_volume* v = img.volume;
    JSONWriter json;
    json.beginObject();
    json.member("signature", signature_text(v->signature));
    json.member("version", uint32_t(v->version));
    json.member("attributes", v->attributes);
    json.member("block_size", v->blockSize);
    json.member("total_blocks", v->totalBlocks);
    json.member("free_blocks", v->freeBlocks);
    // Seconds since 1904-01-01, as on disk.
    json.member("create_date", v->createDate);
    json.member("modify_date", v->modifyDate);
    json.member("backup_date", v->backupDate);
    json.member("checked_date", v->checkedDate);
    json.member("file_count", v->fileCount);
    json.member("folder_count", v->folderCount);
    json.member("journal_info_block", v->journalInfoBlock);
    json.key("embedded_extent");
    if (hfs_is_wrapped(v)) {
        const hfs_extent e = hfs_embedded_extent(v);
        json.beginObject();
        json.member("start_block", e.startBlock);
        json.member("block_count", e.blockCount);
        json.endObject();
    } else {
        json.null();
    }
    json.endObject();
    std::printf("%s\n", json.str().c_str());
    return 0;
}

}  // namespace

int cmdHfs(const std::vector<std::string>& argv, const DriveOptions&) {
    std::vector<std::string> args;
    uint64_t offset = 0;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (argv[i] == "--offset" && i + 1 < argv.size()) {
            const char* value = argv[++i].c_str();
            char* end = nullptr;
            errno = 0;
            offset = std::strtoull(value, &end, 10);
            if (!*value || *end || errno || *value == '-') return usage();
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.size() != 2 || args[0] != "header") return usage();
    Image img;
    if (!img.open(args[1].c_str(), offset)) return 1;
    return header(img);
}
