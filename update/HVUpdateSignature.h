// The signature that an update feed carried for the archive it offers, and
// the one check that may call a downloaded archive genuine.
//
// A feed entry's signature is only a claim; nothing about the feed makes a
// download trusted. Every feed form carries it the same way: the Base64
// own-namespace attribute "signature" (else "signature2") on the enclosure
// of an RSS item or an Atom entry, and the string "productSignature" of a
// property-list description.
//
// The signature is RSA PKCS #1 v1.5 over SHA-256 of the archive's bytes
// followed by "\n", the bundle identifier the entry names, "\n" and the
// version text the feed offers it under, so that an archive signed for one
// version or application cannot be offered as another:
//     { cat q.tgz; printf '\n%s\n%s' "$bundle" "$version"; } |
//         openssl dgst -sha256 -sign key.pem | base64 -w0
// Keys are RSA of at least 2048 bits.
//
// Only the verdict Verified may lead to an install (hv_update_may_install);
// the verdict's zero value is Invalid, so a verdict never set refuses.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/Value.h"

class HVUpdateSignature {
public:
    HVUpdateSignature() = default;  // the entry carried no signature
    // What the entry carried, with the bundle identifier and the version text
    // it offered the archive under.
    HVUpdateSignature(ValueData bytes, std::string bundleIdentifier, std::string offeredVersion)
        : present_(true),
          bytes_(std::move(bytes)),
          bundleIdentifier_(std::move(bundleIdentifier)),
          offeredVersion_(std::move(offeredVersion)) {}

    // True when the entry carried a signature, even one whose text decoded
    // to no bytes (such a signature never verifies).
    bool isPresent() const { return present_; }
    const ValueData& bytes() const { return bytes_; }
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    const std::string& offeredVersion() const { return offeredVersion_; }

private:
    bool present_ = false;
    ValueData bytes_;
    std::string bundleIdentifier_;
    std::string offeredVersion_;
};

enum class HVUpdateVerdict {
    Invalid = 0,  // a signature that does not match, or no usable key
    Unsigned,     // the entry carried no signature: not verified
    Verified,     // the key confirmed the signature over the archive and its offer
};

// The installer's only test: true for Verified alone.
constexpr bool hv_update_may_install(HVUpdateVerdict verdict) { return verdict == HVUpdateVerdict::Verified; }

class HVUpdateArchiveVerifier {
public:
    static constexpr int kMinimumKeyBits = 2048;

    HVUpdateArchiveVerifier();
    ~HVUpdateArchiveVerifier();
    HVUpdateArchiveVerifier(const HVUpdateArchiveVerifier&) = delete;
    HVUpdateArchiveVerifier& operator=(const HVUpdateArchiveVerifier&) = delete;

    // Adds downloaded bytes to the digest.
    void update(const void* bytes, size_t length);
    // The verdict on the bytes added so far and the offer the signature
    // names, under an RSA public key in PEM form (SubjectPublicKeyInfo or
    // PKCS #1) of at least kMinimumKeyBits. Ends the verifier.
    HVUpdateVerdict finish(const HVUpdateSignature& signature, const std::string& publicKeyPEM);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
