// The signature that an update feed carried for the archive it offers, and
// the one check that may call a downloaded archive genuine.
//
// A feed entry's signature is only a claim; nothing about the feed makes a
// download trusted. HVUpdateArchiveVerifier hashes the archive as it arrives
// and answers Verified only for a present, non-empty signature that the
// configured public key confirms (RSA PKCS #1 v1.5 over SHA-256). An entry
// without a signature answers Unsigned, which an installer must refuse.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/Value.h"

class HVUpdateSignature {
public:
    HVUpdateSignature() = default;  // the entry carried no signature
    explicit HVUpdateSignature(ValueData bytes) : present_(true), bytes_(std::move(bytes)) {}

    // True when the entry carried a signature attribute, even one whose text
    // decoded to no bytes (such a signature never verifies).
    bool isPresent() const { return present_; }
    const ValueData& bytes() const { return bytes_; }

private:
    bool present_ = false;
    ValueData bytes_;
};

enum class HVUpdateVerdict {
    Unsigned,  // the entry carried no signature: not verified
    Verified,  // the key confirmed the signature over the whole archive
    Invalid,   // a signature that does not match, or no usable key
};

class HVUpdateArchiveVerifier {
public:
    HVUpdateArchiveVerifier();
    ~HVUpdateArchiveVerifier();
    HVUpdateArchiveVerifier(const HVUpdateArchiveVerifier&) = delete;
    HVUpdateArchiveVerifier& operator=(const HVUpdateArchiveVerifier&) = delete;

    // Adds downloaded bytes to the digest.
    void update(const void* bytes, size_t length);
    // The verdict on the bytes added so far, under a public key in PEM form
    // (SubjectPublicKeyInfo or PKCS #1). Ends the verifier.
    HVUpdateVerdict finish(const HVUpdateSignature& signature, const std::string& publicKeyPEM);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
