// Back-traces of C++ throws. This library defines __cxa_throw, so every
// throw of a program linked with it passes here first, the standard
// library's own throws (vector::at, std::stoi, ...) included: the thrower's
// return addresses are copied into a locked table and the throw goes on to
// the C++ runtime unchanged. It also defines __cxa_free_exception, which
// drops an exception's record when the runtime frees the object, so the
// table holds the live exceptions; past kCapacity of them the oldest record
// makes room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <typeinfo>
#include <vector>

namespace HVThrowRecorder {

constexpr size_t kCapacity = 64;    // live exceptions kept
constexpr size_t kMaxFrames = 256;  // return addresses kept per throw

struct Record {
    const void* object = nullptr;          // the thrown object
    const std::type_info* type = nullptr;  // its static type at the throw
    std::thread::id thread;                // the throwing thread
    uint64_t sequence = 0;                 // 1 for the process's first throw
    std::vector<uintptr_t> frames;         // innermost first, the thrower's frame first
};

// The newest record of a thrown object, if the table still holds it.
std::optional<Record> recordFor(const void* object);
// The record of the exception an exception_ptr holds.
std::optional<Record> recordFor(const std::exception_ptr& exception);

// The thrown object an exception_ptr holds (null for an empty one).
const void* thrownObject(const std::exception_ptr& exception);

// How many throws passed through the hook since the process started.
uint64_t throwCount();

}  // namespace HVThrowRecorder
