// A dictionary with nested scopes: lookups search from the innermost scope
// outwards; changes go to the innermost one. Holds at least one scope.
#pragma once

#include <map>
#include <string>
#include <vector>

class HVScopedMap {
public:
    HVScopedMap() : scopeList_(1) {}

    void pushScope() { scopeList_.emplace_back(); }
    void popScope() {
        if (!scopeList_.empty()) scopeList_.pop_back();
        if (scopeList_.empty()) scopeList_.emplace_back();  // a map always has a scope to write to
    }
    void popAllScopes() { scopeList_.assign(1, {}); }
    void setObject(const std::string& object, const std::string& key) { scopeList_.back()[key] = object; }
    void removeObjectForKey(const std::string& key) { scopeList_.back().erase(key); }
    // The value in the innermost scope that holds the key, or nullptr.
    const std::string* objectForKey(const std::string& key) const {
        for (auto it = scopeList_.rbegin(); it != scopeList_.rend(); ++it) {
            auto found = it->find(key);
            if (found != it->end()) return &found->second;
        }
        return nullptr;
    }
    size_t scopeCount() const { return scopeList_.size(); }
    // One line per scope, innermost first: "index: {key = value; ...}".
    std::string description() const {
        std::string out;
        for (size_t i = scopeList_.size(); i-- > 0;) {
            out += std::to_string(i) + ": {";
            for (const auto& [k, v] : scopeList_[i]) out += k + " = " + v + "; ";
            out += "}\n";
        }
        return out;
    }

private:
    std::vector<std::map<std::string, std::string>> scopeList_;
};
