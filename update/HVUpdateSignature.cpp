#include "update/HVUpdateSignature.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

struct HVUpdateArchiveVerifier::Impl {
    EVP_MD_CTX* digest = nullptr;
    bool failed = false;
    bool finished = false;
};

HVUpdateArchiveVerifier::HVUpdateArchiveVerifier() : impl_(std::make_unique<Impl>()) {
    impl_->digest = EVP_MD_CTX_new();
    if (!impl_->digest || EVP_DigestInit_ex2(impl_->digest, EVP_sha256(), nullptr) != 1) impl_->failed = true;
}

HVUpdateArchiveVerifier::~HVUpdateArchiveVerifier() { EVP_MD_CTX_free(impl_->digest); }

void HVUpdateArchiveVerifier::update(const void* bytes, size_t length) {
    if (impl_->failed || impl_->finished || length == 0) return;
    if (EVP_DigestUpdate(impl_->digest, bytes, length) != 1) impl_->failed = true;
}

HVUpdateVerdict HVUpdateArchiveVerifier::finish(const HVUpdateSignature& signature, const std::string& pem) {
    if (!signature.isPresent()) return HVUpdateVerdict::Unsigned;
    if (impl_->failed || impl_->finished || signature.bytes().empty()) return HVUpdateVerdict::Invalid;
    impl_->finished = true;
    // The offer is appended after a newline each; neither may hold one, so
    // no bytes can move between the archive and the offer.
    const std::string& bundle = signature.bundleIdentifier();
    const std::string& version = signature.offeredVersion();
    if (bundle.empty() || version.empty() || bundle.find('\n') != std::string::npos ||
        version.find('\n') != std::string::npos)
        return HVUpdateVerdict::Invalid;
    std::string offer = "\n" + bundle + "\n" + version;
    if (EVP_DigestUpdate(impl_->digest, offer.data(), offer.size()) != 1) return HVUpdateVerdict::Invalid;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (EVP_DigestFinal_ex(impl_->digest, md, &mdLength) != 1) return HVUpdateVerdict::Invalid;

    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* dctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pem.data());
    size_t left = pem.size();
    bool decoded = dctx && OSSL_DECODER_from_data(dctx, &p, &left) == 1 && key;
    OSSL_DECODER_CTX_free(dctx);
    if (!decoded) {
        EVP_PKEY_free(key);
        return HVUpdateVerdict::Invalid;
    }
    if (!EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_bits(key) < kMinimumKeyBits) {
        EVP_PKEY_free(key);
        return HVUpdateVerdict::Invalid;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    int ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
             EVP_PKEY_verify(ctx, signature.bytes().data(), signature.bytes().size(), md, mdLength) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok ? HVUpdateVerdict::Verified : HVUpdateVerdict::Invalid;
}
