/*
 * Raises the named exceptions for missing overrides and failed assertions, or aborts the process
 * for engines that stop instead. The replaceable handler is shared state, read and written under
 * one mutex.
 */
#include "base/HVException.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/Format.h"

namespace {
std::mutex g_handler_lock;
HVAssertionHandler& handler() {
    static HVAssertionHandler h;
    return h;
}
}  // namespace

void hv_unimplemented(const char* className, const char* method) {
    throw HVException("UnimplementedMethod",
                      hv::format("%s does not implement %s", className, method));
}

void hv_set_assertion_handler(HVAssertionHandler h) {
    std::lock_guard<std::mutex> lock(g_handler_lock);
    handler() = std::move(h);
}

void hv_assertion_failed(const char* expr, const char* function, const char* file, unsigned line) {
    HVAssertionHandler h;
    {
        std::lock_guard<std::mutex> lock(g_handler_lock);
        // Calling a copy after the lock is released lets a handler install another one without
        // deadlock.
        h = handler();
    }
    if (h) h(expr, function, file, line);
    // Reached even when a handler returns, since callers rely on this function not returning.
    throw HVException("NSInternalInconsistencyException",
                      hv::format("Assertion %s failed in %s (%s:%u)", expr, function, file, line));
}

void hv_stop_assertion(const char* file, unsigned line, const char* expr) {
    std::fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expr);
    std::fflush(stderr);
    std::abort();
}
