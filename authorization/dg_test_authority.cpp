// The test build's authority: a table of decisions handed to the test
// program, and a line on standard error for every check so that tests can
// count them. Linked only into the test build, which is never installed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "authorization/dg_authority.h"

#ifndef DISKGRANT_TEST_BUILD
#error "the test authority belongs to the test build only"
#endif

// Rules, one per ';': "UID ACTION DEVICE VERDICT", "*" for any UID, ACTION
// or DEVICE, DEVICE "-" for none, VERDICT yes, no or cancel. The first
// rule that fits decides; none refuses.
static char* g_rules;

void dg_authority_init(void) {
    const char* rules = getenv("DISKGRANT_TEST_RULES");
    g_rules = strdup(rules ? rules : "");
}

dg_verdict dg_authority_check(const dg_caller* caller, const char* action, const char* device, int interactive) {
    dg_verdict verdict = DG_REFUSED;
    if (caller->known && dg_caller_still_valid(caller) && g_rules) {
        char* copy = strdup(g_rules);
        char* save = nullptr;
        for (char* rule = strtok_r(copy, ";", &save); rule; rule = strtok_r(nullptr, ";", &save)) {
            char uid[32], act[256], dev[4096], what[16];
            if (sscanf(rule, " %31s %255s %4095s %15s", uid, act, dev, what) != 4) continue;
            if (strcmp(uid, "*") != 0 && strtol(uid, nullptr, 10) != static_cast<long>(caller->uid)) continue;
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
