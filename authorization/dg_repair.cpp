#include "authorization/dg_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

void dg_self_repair(void) {
    if (getuid() != 0) {
        fprintf(stderr, "diskgrant: self-repair needs root; reinstall the package instead.\n");
        return;
    }
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "diskgrant: unable to open file for self-repair (%d).\n", errno);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "diskgrant: unable to stat file for self-repair (%d).\n", errno);
        close(fd);
        return;
    }
    if (st.st_uid != 0 && fchown(fd, 0, static_cast<gid_t>(-1)) != 0) {
        fprintf(stderr, "diskgrant: unable to self-repair UID (%d).\n", errno);
        close(fd);
        return;
    }
    if (fchmod(fd, ((st.st_mode & 07777) & ~static_cast<mode_t>(022)) | 04000) != 0) {
        fprintf(stderr, "diskgrant: unable to self-repair permissions (%d).\n", errno);
        close(fd);
        return;
    }
    close(fd);
    fprintf(stderr, "diskgrant: self-repair complete.\n");
}
