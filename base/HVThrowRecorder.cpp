#include "base/HVThrowRecorder.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <mutex>

namespace {

struct Slot {
    const void* object;
    const std::type_info* type;
    std::thread::id thread;
    uint64_t sequence;  // 0: empty
    size_t count;
    uintptr_t frames[HVThrowRecorder::kMaxFrames];
};

// Fixed storage: recording allocates nothing, so a std::bad_alloc is
// recorded like any other throw.
struct Table {
    std::mutex lock;
    uint64_t next = 1;
    Slot slots[HVThrowRecorder::kCapacity];
};

Table& table() {
    static Table* t = new Table();  // lives to the end of the process
    return *t;
}

std::atomic<uint64_t> gThrows{0};

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));
using FreeFunction = void (*)(void*);

ThrowFunction realThrow() {
    static const ThrowFunction real = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
    return real;
}

FreeFunction realFree() {
    static const FreeFunction real = reinterpret_cast<FreeFunction>(dlsym(RTLD_NEXT, "__cxa_free_exception"));
    return real;
}

// An empty slot, else the oldest record's.
Slot& slotForNewRecord(Table& t) {
    Slot* oldest = &t.slots[0];
    for (Slot& s : t.slots) {
        if (s.sequence == 0) return s;
        if (s.sequence < oldest->sequence) oldest = &s;
    }
    return *oldest;
}

// `thrower` is the hook's return address: the trace starts at it.
void record(void* object, std::type_info* type, void* const* frames, int n, void* thrower) {
    int first = 0;
    while (first < n && frames[first] != thrower) first++;
    if (first == n) first = n > 0 ? 1 : 0;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    const uint64_t sequence = t.next++;
    Slot& s = slotForNewRecord(t);
    s.object = object;
    s.type = type;
    s.thread = std::this_thread::get_id();
    s.sequence = sequence;
    s.count = 0;
    for (int i = first; i < n && s.count < HVThrowRecorder::kMaxFrames; i++)
        s.frames[s.count++] = reinterpret_cast<uintptr_t>(frames[i]);
    gThrows.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The compiler declares the type argument as void*.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destructor)(void*)) {
    // The trace holds this function (and, in sanitised builds, the
    // sanitiser's own frames) before the thrower's.
    void* frames[HVThrowRecorder::kMaxFrames + 4];
    const int n = backtrace(frames, int(HVThrowRecorder::kMaxFrames + 4));
    record(object, static_cast<std::type_info*>(type), frames, n, __builtin_return_address(0));
    const ThrowFunction real = realThrow();
    if (!real) std::abort();
    real(object, static_cast<std::type_info*>(type), destructor);
    std::abort();  // the runtime's throw does not return
}

// The runtime frees every exception object here, also those an
// exception_ptr held: the object's records go with it.
extern "C" void __cxa_free_exception(void* object) noexcept {
    {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        for (Slot& s : t.slots)
            if (s.sequence && s.object == object) s.sequence = 0;
    }
    const FreeFunction real = realFree();
    if (!real) std::abort();
    real(object);
}

namespace HVThrowRecorder {

std::optional<Record> recordFor(const void* object) {
    if (!object) return std::nullopt;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    const Slot* best = nullptr;
    for (const Slot& s : t.slots)
        if (s.sequence && s.object == object && (!best || s.sequence > best->sequence)) best = &s;
    if (!best) return std::nullopt;
    Record r;
    r.object = best->object;
    r.type = best->type;
    r.thread = best->thread;
    r.sequence = best->sequence;
    r.frames.assign(best->frames, best->frames + best->count);
    return r;
}

std::optional<Record> recordFor(const std::exception_ptr& exception) {
    return recordFor(thrownObject(exception));
}

const void* thrownObject(const std::exception_ptr& exception) {
    // The C++ runtime's exception_ptr is one pointer to the thrown object.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const void* object = nullptr;
    std::memcpy(&object, &exception, sizeof object);
    return object;
}

uint64_t throwCount() { return gThrows.load(std::memory_order_relaxed); }

}  // namespace HVThrowRecorder
