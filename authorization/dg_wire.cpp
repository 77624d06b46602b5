#include "authorization/dg_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "authorization/dg_errors.h"

void dg_reader_init(dg_reader* r, int fd) {
    r->fd = fd;
    r->start = 0;
    r->end = 0;
}

size_t dg_reader_pending(const dg_reader* r) { return r->end - r->start; }

// Moves the unread bytes to the front and reads more; answers the count read
// (0 at the end of input, -1 on error).
static ssize_t fill(dg_reader* r) {
    if (r->start > 0) {
        memmove(r->buf, r->buf + r->start, r->end - r->start);
        r->end -= r->start;
        r->start = 0;
    }
    if (r->end == sizeof r->buf) return -1;
    for (;;) {
        ssize_t n = read(r->fd, r->buf + r->end, sizeof r->buf - r->end);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) r->end += static_cast<size_t>(n);
        return n;
    }
}

int dg_read_line(dg_reader* r, char* line, size_t* length, int* had_newline) {
    size_t scanned = 0;
    for (;;) {
        const size_t avail = r->end - r->start;
        const size_t limit = avail < kDGLineLimit ? avail : kDGLineLimit;
        for (; scanned < limit; scanned++) {
            if (r->buf[r->start + scanned] == '\n') {
                memcpy(line, r->buf + r->start, scanned);
                line[scanned] = '\0';
                *length = scanned;
                *had_newline = 1;
                r->start += scanned + 1;
                return 1;
            }
        }
        if (scanned == kDGLineLimit) break;
        const ssize_t n = fill(r);
        if (n <= 0) {
            if (scanned == 0) return 0;
            break;  // a last line without a newline
        }
    }
    memcpy(line, r->buf + r->start, scanned);
    line[scanned] = '\0';
    *length = scanned;
    *had_newline = 0;
    r->start += scanned;
    return 1;
}

int dg_read_exact(dg_reader* r, void* out, size_t n) {
    while (r->end - r->start < n) {
        const ssize_t got = fill(r);
        if (got <= 0) {
            if (got == 0) errno = 0;
            return -1;
        }
    }
    memcpy(out, r->buf + r->start, n);
    r->start += n;
    return 0;
}

const char* dg_error_text(int error) {
    if (error == DG_EAUTH) return "Authentication error";
    if (error == DG_ENEEDAUTH) return "Need authenticator";
    return strerror(error);
}

void send_reply(int out, int fd, int error) {
    char text[256];
    if (error == 0)
        snprintf(text, sizeof text, "0\tOK\n");
    else
        snprintf(text, sizeof text, "%d\t%s\n", error, dg_error_text(error));

    struct iovec iov = {text, strlen(text)};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n;
    do n = sendmsg(out, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // Standard output that is no socket (a manual run) still gets the text.
    if (n < 0 && errno == ENOTSOCK && fd < 0) (void)!write(out, text, strlen(text));
    if (fd >= 0 && close(fd) != 0) fprintf(stderr, "diskgrant: close of fd %d failed (errno %d)\n", fd, errno);
}
