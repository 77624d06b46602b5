#include "authorization/dg_device.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Reads a small file of the kernel's (sysfs, udev's database) into buf,
// without its trailing white space; -1 when it cannot be read.
ssize_t read_small(const char* path, char* buf, size_t size) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    while (got < size - 1) {
        const ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    while (got > 0 && (buf[got - 1] == '\n' || buf[got - 1] == ' ' || buf[got - 1] == '\t')) got--;
    buf[got] = '\0';
    return static_cast<ssize_t>(got);
}

// "/sys/dev/block/M:m" and a part behind it.
void block_path(char* out, size_t size, const char* sys, dev_t rdev, const char* part) {
    snprintf(out, size, "%s/dev/block/%u:%u%s%s", sys, major(rdev), minor(rdev), part[0] ? "/" : "", part);
}

// A value from the outside world made fit for a detail: printable ASCII,
// runs of blanks kept single, nothing at either end.
void clean_text(const char* in, char* out, size_t size) {
    size_t n = 0;
    bool blank = false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p && n + 1 < size; p++) {
        if (*p == ' ' || *p == '\t') {
            blank = n > 0;
            continue;
        }
        if (*p < 0x21 || *p > 0x7e) continue;
        if (blank && n + 2 < size) out[n++] = ' ';
        blank = false;
        out[n++] = static_cast<char>(*p);
    }
    out[n] = '\0';
}

}  // namespace

int dg_device_name(dev_t rdev, char* out, size_t size) { return dg_device_name_at("/sys", rdev, out, size); }

int dg_device_name_at(const char* sys, dev_t rdev, char* out, size_t size) {
    char uevent[PATH_MAX];
    block_path(uevent, sizeof uevent, sys, rdev, "uevent");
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

dev_t dg_whole_disk(const char* sys, dev_t rdev) {
    char path[PATH_MAX], text[64];
    block_path(path, sizeof path, sys, rdev, "partition");
    if (access(path, F_OK) != 0) return rdev;
    // A partition's folder sits in its disk's.
    block_path(path, sizeof path, sys, rdev, "../dev");
    unsigned maj, min;
    if (read_small(path, text, sizeof text) <= 0 || sscanf(text, "%u:%u", &maj, &min) != 2) return rdev;
    return makedev(maj, min);
}

uint64_t dg_disk_seq(const char* sys, dev_t rdev) {
    char path[PATH_MAX], text[64];
    block_path(path, sizeof path, sys, dg_whole_disk(sys, rdev), "diskseq");
    if (read_small(path, text, sizeof text) <= 0) return 0;
    char* end;
    errno = 0;
    const unsigned long long seq = strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' ? seq : 0;
}

void dg_drive_details(const char* sys, const char* udev, dev_t rdev, dg_drive* out) {
    memset(out, 0, sizeof *out);
    const dev_t disk = dg_whole_disk(sys, rdev);
    char path[PATH_MAX], text[512];
    block_path(path, sizeof path, sys, disk, "removable");
    out->removable = read_small(path, text, sizeof text) > 0 && strcmp(text, "1") == 0;
    block_path(path, sizeof path, sys, disk, "");
    if (char* real = realpath(path, nullptr)) {
        if (strstr(real, "/usb") || strstr(real, "/firewire") || strstr(real, "/fw")) out->removable = 1;
        free(real);
    }
    // udev's database first, as udisks names drives; then what the driver shows.
    char serial[512] = "";
    snprintf(path, sizeof path, "%s/b%u:%u", udev, major(disk), minor(disk));
    if (FILE* f = fopen(path, "re")) {
        char line[512], full[512] = "";
        while (fgets(line, sizeof line, f)) {
            line[strcspn(line, "\n")] = '\0';
            if (strncmp(line, "E:ID_SERIAL_SHORT=", 18) == 0) snprintf(serial, sizeof serial, "%s", line + 18);
            if (strncmp(line, "E:ID_SERIAL=", 12) == 0) snprintf(full, sizeof full, "%s", line + 12);
            if (strcmp(line, "E:ID_BUS=usb") == 0 || strcmp(line, "E:ID_BUS=ieee1394") == 0) out->removable = 1;
        }
        fclose(f);
        if (!serial[0]) snprintf(serial, sizeof serial, "%s", full);
    }
    for (const char* part : {"serial", "device/serial"}) {
        if (serial[0]) break;
        block_path(path, sizeof path, sys, disk, part);
        if (read_small(path, text, sizeof text) > 0) snprintf(serial, sizeof serial, "%s", text);
    }
    clean_text(serial, out->serial, sizeof out->serial);
}

int dg_device_resolve(const char* path, dg_device* out) {
    out->node = -1;
    const size_t n = strnlen(path, PATH_MAX);
    if (n <= 5 || n >= PATH_MAX || strncmp(path, "/dev/", 5) != 0) return ENOTBLK;
    const int dev = open("/dev", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dev < 0) return ENOTBLK;
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
    const int node = static_cast<int>(syscall(SYS_openat2, dev, path + 5, &how, sizeof how));
    close(dev);
    if (node < 0) return ENOTBLK;
    struct stat st;
    // Only the node the kernel itself names for this device number.
    if (fstat(node, &st) != 0 || !S_ISBLK(st.st_mode) ||
        dg_device_name(st.st_rdev, out->canonical, sizeof out->canonical) != 0 || strcmp(out->canonical, path) != 0) {
        close(node);
        return ENOTBLK;
    }
    out->rdev = st.st_rdev;
    out->diskseq = dg_disk_seq("/sys", st.st_rdev);
    out->node = node;
    return 0;
}

void dg_device_release(dg_device* device) {
    if (device->node >= 0) close(device->node);
    device->node = -1;
}

int dg_device_open(const dg_device* device, int flags) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", device->node);
    const int fd = open(self, flags | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device->rdev) {
        close(fd);
        errno = ENOTBLK;
        return -1;
    }
    return fd;
}
