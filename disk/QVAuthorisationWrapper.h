// An authorization reference of the program, and the object that owns one.
// On Linux the reference is only the 32 bytes diskgrant's requests carry:
// the tool takes the caller's identity from the socket and asks polkit, so
// the bytes grant nothing; each reference gets random ones of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

struct QVAuthorizationRef {
    std::array<uint8_t, 32> externalForm{};
    // A new reference with no rights; none when no random bytes came.
    static std::optional<QVAuthorizationRef> create();
};

class QVAuthorisationWrapper {
public:
    static std::shared_ptr<QVAuthorisationWrapper> wrapperFromAuthRef(const QVAuthorizationRef& ref) {
        return std::make_shared<QVAuthorisationWrapper>(ref);
    }
    explicit QVAuthorisationWrapper(const QVAuthorizationRef& ref) : authRef_(ref) {}
    const QVAuthorizationRef& authRef() const { return authRef_; }

private:
    QVAuthorizationRef authRef_;
};
