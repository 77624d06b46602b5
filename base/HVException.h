// The one exception base of the system, and the assertion machinery.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

// A named exception: `name` is the exception's name ("UnimplementedMethod",
// "NSInternalInconsistencyException", ...), what() its reason.
class HVException : public std::runtime_error {
public:
    HVException(std::string name, const std::string& reason)
        : std::runtime_error(reason), name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    std::string reason() const { return what(); }

private:
    std::string name_;
};

// Raised by abstract methods that a subclass must provide.
[[noreturn]] void hv_unimplemented(const char* className, const char* method);

// Assertion handler used by the engines that raise on a broken invariant.
// The default handler throws HVException("NSInternalInconsistencyException")
// with the message "Assertion %s failed in %s (%s:%u)". Tests may replace it.
using HVAssertionHandler =
    std::function<void(const char* expr, const char* function, const char* file, unsigned line)>;
void hv_set_assertion_handler(HVAssertionHandler handler);
[[noreturn]] void hv_assertion_failed(const char* expr, const char* function, const char* file,
                                      unsigned line);

#define HV_ASSERT(cond)                                                        \
    do {                                                                       \
        if (!(cond)) hv_assertion_failed(#cond, __func__, __FILE__, __LINE__); \
    } while (0)

// Engines that stop on a broken invariant print "%s:%u: failed assertion `%s'\n"
// to standard error and abort.
[[noreturn]] void hv_stop_assertion(const char* file, unsigned line, const char* expr);

#define HV_STOP_ASSERT(cond)                                           \
    do {                                                               \
        if (!(cond)) hv_stop_assertion(__FILE__, __LINE__, #cond);     \
    } while (0)
