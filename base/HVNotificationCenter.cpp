#include "base/HVNotificationCenter.h"

#include <algorithm>

HVNotificationCenter& HVNotificationCenter::defaultCenter() {
    static HVNotificationCenter center;
    return center;
}

HVNotificationCenter::Token HVNotificationCenter::addObserver(const std::string& name, const void* object,
                                                              Observer observer) {
    std::lock_guard<std::mutex> g(lock_);
    Token t = next_++;
    entries_.push_back({t, name, object, std::make_shared<Observer>(std::move(observer))});
    return t;
}

void HVNotificationCenter::removeObserver(Token token) {
    std::lock_guard<std::mutex> g(lock_);
    std::erase_if(entries_, [&](const Entry& e) { return e.token == token; });
}

void HVNotificationCenter::post(const std::string& name, const void* object, Value userInfo) {
    post(HVNotification{name, object, std::move(userInfo)});
}

void HVNotificationCenter::post(const HVNotification& n) {
    std::vector<std::pair<Token, std::shared_ptr<Observer>>> targets;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const Entry& e : entries_)
            if ((e.name.empty() || e.name == n.name) && (!e.object || e.object == n.object))
                targets.emplace_back(e.token, e.observer);
    }
    for (auto& [tok, obs] : targets) {
        const auto token = tok;  // lambdas capture no structured binding before clang 16
        bool stillRegistered;
        {
            std::lock_guard<std::mutex> g(lock_);
            stillRegistered = std::any_of(entries_.begin(), entries_.end(),
                                          [&](const Entry& e) { return e.token == token; });
        }
        if (stillRegistered) (*obs)(n);
    }
}
