#include "authorization/dg_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static int path_is_plain(const char* path) {
    const size_t n = strnlen(path, PATH_MAX);
    if (n == 0 || n >= PATH_MAX) return 0;
    if (strncmp(path, "/dev/", 5) != 0) return 0;
    // Every part after "/dev/" is a real name.
    const char* p = path + 5;
    for (;;) {
        const char* slash = strchr(p, '/');
        const size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
        if (len == 0) return 0;
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return 0;
        if (!slash) return 1;
        p = slash + 1;
    }
}

int dg_device_name(dev_t rdev, char* out, size_t size) {
    char uevent[64];
    snprintf(uevent, sizeof uevent, "/sys/dev/block/%u:%u/uevent", major(rdev), minor(rdev));
    FILE* f = fopen(uevent, "re");
    if (!f) return ENODEV;
    char line[512];
    int found = ENODEV;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "DEVNAME=", 8) != 0) continue;
        char* name = line + 8;
        name[strcspn(name, "\n")] = '\0';
        if (*name == '\0' || strstr(name, "..") || snprintf(out, size, "/dev/%s", name) >= static_cast<int>(size))
            break;
        found = 0;
        break;
    }
    fclose(f);
    return found;
}

int dg_device_check(const char* path, dg_device* out) {
    if (!path_is_plain(path)) return ENOTBLK;
    struct stat st;
    if (lstat(path, &st) != 0) return errno;
    if (!S_ISBLK(st.st_mode)) return ENOTBLK;
    out->rdev = st.st_rdev;
    return dg_device_name(st.st_rdev, out->canonical, sizeof out->canonical);
}

int dg_device_open(const char* path, const dg_device* device, int writable) {
    const int fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device->rdev) {
        close(fd);
        errno = ENOTBLK;
        return -1;
    }
    return fd;
}
