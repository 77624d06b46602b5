// Process-wide notification centre: observers register for a name (and,
// optionally, one sender) and are called synchronously, on the posting
// thread, in registration order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Value.h"

struct HVNotification {
    std::string name;
    const void* object = nullptr;  // the sender's identity; not owned
    Value userInfo;
};

class HVNotificationCenter {
public:
    using Observer = std::function<void(const HVNotification&)>;
    using Token = uint64_t;

    static HVNotificationCenter& defaultCenter();

    // object == nullptr observes every sender of the name; an empty name every name.
    Token addObserver(const std::string& name, const void* object, Observer observer);
    void removeObserver(Token token);
    void post(const std::string& name, const void* object = nullptr, Value userInfo = {});
    void post(const HVNotification& n);

private:
    struct Entry {
        Token token;
        std::string name;
        const void* object;
        std::shared_ptr<Observer> observer;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;
    Token next_ = 1;
};

// Removes its observer when it goes out of scope.
class HVObserverRegistration {
public:
    HVObserverRegistration() = default;
    HVObserverRegistration(HVNotificationCenter& c, HVNotificationCenter::Token t) : center_(&c), token_(t) {}
    HVObserverRegistration(HVObserverRegistration&& o) noexcept { *this = std::move(o); }
    HVObserverRegistration& operator=(HVObserverRegistration&& o) noexcept {
        reset();
        center_ = o.center_;
        token_ = o.token_;
        o.center_ = nullptr;
        return *this;
    }
    ~HVObserverRegistration() { reset(); }
    void reset() {
        if (center_) center_->removeObserver(token_);
        center_ = nullptr;
    }

private:
    HVNotificationCenter* center_ = nullptr;
    HVNotificationCenter::Token token_ = 0;
};
