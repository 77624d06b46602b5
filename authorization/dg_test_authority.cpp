// The test build's authority: a table of decisions handed to the test
// program, and a line on standard error for every check so that tests can
// count them. Linked only into the test build, which is never installed.
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "authorization/dg_authority.h"

#ifndef DISKGRANT_TEST_BUILD
#error "the test authority belongs to the test build only"
#endif

// Rules, one per ';' or line: "UID ACTION DEVICE VERDICT", "*" for any UID,
// ACTION or DEVICE, DEVICE "-" for none, VERDICT yes, no or cancel. The
// first rule that fits decides; none refuses. A rules file is read again
// for every check, so a test can change its decisions during a session.
static char* g_rules;
static char* g_rules_file;
static int g_root_only;

// The first line of a rules file.
static const char kRulesHeader[] = "# diskgrant test rules\n";
static const off_t kRulesLimit = 64 * 1024;

// The rules in the file `path`; with `root_only`, only from a plain file that
// root alone may read or write and that starts with the header, so that
// nobody but root can choose what a set-uid copy grants.
static char* read_rules_file(const char* path, int root_only) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    char* text = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < kRulesLimit &&
        (!root_only || (st.st_uid == 0 && (st.st_mode & 077) == 0))) {
        text = static_cast<char*>(calloc(1, static_cast<size_t>(st.st_size) + 1));
        size_t got = 0;
        while (text && got < static_cast<size_t>(st.st_size)) {
            const ssize_t n = read(fd, text + got, static_cast<size_t>(st.st_size) - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (text && (got != static_cast<size_t>(st.st_size) || strncmp(text, kRulesHeader, strlen(kRulesHeader)) != 0)) {
            free(text);
            text = nullptr;
        }
    }
    close(fd);
    return text;
}

void dg_authority_init(void) {
    // DISKGRANT_TEST_RULES_FILE names a rules file, DISKGRANT_TEST_RULES
    // holds the rules themselves. Set-uid, the environment is the caller's:
    // only a root-only file counts, and without one the tool does not run.
    const char* file = getenv("DISKGRANT_TEST_RULES_FILE");
    g_root_only = getauxval(AT_SECURE) != 0;
    if (g_root_only) {
        g_rules = file ? read_rules_file(file, 1) : nullptr;
        if (!g_rules) {
            fprintf(stderr, "diskgrant: the test build runs set-uid only with a root-only rules file.\n");
            _exit(1);
        }
    } else if (file) {
        g_rules = read_rules_file(file, 0);
    } else {
        const char* rules = getenv("DISKGRANT_TEST_RULES");
        g_rules = strdup(rules ? rules : "");
    }
    if (file) g_rules_file = strdup(file);
}

dg_verdict dg_authority_check(const dg_caller* caller, const char* action, const dg_device* disk, int interactive) {
    const char* device = disk ? disk->canonical : nullptr;
    dg_verdict verdict = DG_REFUSED;
    if (g_rules_file) {
        // Checked as at the start; a file that no longer passes refuses all.
        free(g_rules);
        g_rules = read_rules_file(g_rules_file, g_root_only);
    }
    if (caller->known && dg_caller_still_valid(caller) && g_rules) {
        char* copy = strdup(g_rules);
        char* save = nullptr;
        for (char* rule = strtok_r(copy, ";\n", &save); rule; rule = strtok_r(nullptr, ";\n", &save)) {
            char uid[32], act[256], dev[4096], what[16];
            if (rule[0] == '#' || sscanf(rule, " %31s %255s %4095s %15s", uid, act, dev, what) != 4) continue;
            char* end = nullptr;
            if (strcmp(uid, "*") != 0 && (strtol(uid, &end, 10) != static_cast<long>(caller->uid) || *end)) continue;
            if (strcmp(act, "*") != 0 && strcmp(act, action) != 0) continue;
            if (strcmp(dev, "*") != 0 && strcmp(dev, device ? device : "-") != 0) continue;
            verdict = strcmp(what, "yes") == 0 ? DG_GRANTED : strcmp(what, "cancel") == 0 ? DG_DISMISSED : DG_REFUSED;
            break;
        }
        free(copy);
    }
    fprintf(stderr, "diskgrant: test authority: %s %s uid %ld%s: %s\n", action, device ? device : "-",
            caller->known ? static_cast<long>(caller->uid) : -1L, interactive ? " interactive" : "",
            verdict == DG_GRANTED ? "yes" : verdict == DG_DISMISSED ? "cancel" : "no");
    return verdict;
}
