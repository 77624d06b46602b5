#include "platform/diskarbitration/MountTable.h"

#include <cerrno>
#include <memory>

#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {
struct TableFree {
    void operator()(libmnt_table* t) const { mnt_unref_table(t); }
};
struct IterFree {
    void operator()(libmnt_iter* i) const { mnt_free_iter(i); }
};

dev_t blockDevno(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
    return st.st_rdev;
}
}  // namespace

std::optional<HVMountTable> HVMountTable::read(const std::string& mountinfo, const std::string& swaps,
                                               HVError* error) {
    HVMountTable out;
    std::unique_ptr<libmnt_table, TableFree> tb(mnt_new_table());
    std::unique_ptr<libmnt_iter, IterFree> it(mnt_new_iter(MNT_ITER_FORWARD));
    if (!tb || !it) {
        if (error) *error = hv_posix_error(ENOMEM);
        return std::nullopt;
    }
    int rc = mnt_table_parse_file(tb.get(), mountinfo.c_str());
    if (rc != 0) {
        if (error) *error = hv_posix_error(rc < 0 ? -rc : EIO);
        return std::nullopt;
    }
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(tb.get(), it.get(), &fs) == 0) {
        HVMountEntry e;
        e.devno = mnt_fs_get_devno(fs);
        if (const char* s = mnt_fs_get_source(fs)) e.source = s;
        if (const char* t = mnt_fs_get_target(fs)) e.target = t;
        if (const char* t = mnt_fs_get_fstype(fs)) e.fstype = t;
        if (major(e.devno) == 0 && !e.source.empty() && e.source[0] == '/') {
            if (dev_t d = blockDevno(e.source.c_str())) e.devno = d;
        }
        out.mounts.push_back(std::move(e));
    }
    std::unique_ptr<libmnt_table, TableFree> sw(mnt_new_table());
    if (sw && mnt_table_parse_swaps(sw.get(), swaps.c_str()) == 0) {
        mnt_reset_iter(it.get(), MNT_ITER_FORWARD);
        while (mnt_table_next_fs(sw.get(), it.get(), &fs) == 0) {
            HVSwapEntry s;
            if (const char* p = mnt_fs_get_source(fs)) s.path = p;
            s.devno = blockDevno(s.path.c_str());
            out.swaps.push_back(std::move(s));
        }
    }
    return out;
}
