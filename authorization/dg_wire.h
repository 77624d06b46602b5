// Framing of diskgrant's request stream and its replies.
#pragma once

#include <cstddef>

// Longest piece of a request line taken by one read (a longer line is split).
inline constexpr size_t kDGLineLimit = 4095;
// Bytes of the authorization form behind a request line.
inline constexpr size_t kDGFormSize = 32;

// One buffered reader over the request stream: lines and the raw form bytes
// that follow them come out of the same buffer, so bytes sent in one message
// are never lost between the two.
struct dg_reader {
    int fd;
    char buf[8192];
    size_t start;
    size_t end;
};

void dg_reader_init(dg_reader* r, int fd);
// Reads one line piece (at most kDGLineLimit bytes) into line, NUL-ended,
// without its newline. Answers 1 with a piece, 0 at the end of the input.
// had_newline tells whether the piece ended with a newline.
int dg_read_line(dg_reader* r, char* line, size_t* length, int* had_newline);
// Reads exactly n bytes; 0 when they came, else -1 with errno (0 at the end).
int dg_read_exact(dg_reader* r, void* out, size_t n);
// Bytes read from the stream but not yet taken.
size_t dg_reader_pending(const dg_reader* r);

// The system text for an error number; the authentication errors, which
// Linux does not number, have texts of their own.
const char* dg_error_text(int error);

// Sends "0\tOK\n" or "%d\t%s\n" as one message on fd out, with fd (when
// not -1) riding on it as SCM_RIGHTS, then closes fd.
void send_reply(int out, int fd, int error);
