// Symmetric ciphers and RSA on OpenSSL 3. The old ciphers live in OpenSSL's
// legacy provider; it is loaded into a library context of our own so the rest
// of the process keeps the default algorithm set.
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "update/HVCrypto.h"

const char* const HVCipherKeyKey = "HVCipherKey";
const char* const HVCipherInitializationVectorKey = "HVCipherInitializationVector";
const char* const HV3DESKeyCountKey = "HV3DESKeyCount";
const char* const HVRSAModeKey = "HVRSAMode";
const char* const HVRSAModePublic = "HVRSAModePublic";
const char* const HVRSAModePrivate = "HVRSAModePrivate";
const char* const HVRSAPEMKeyKey = "HVRSAPEMKey";
const char* const HVRSABinaryPublicKeyKey = "HVRSABinaryPublicKey";

namespace {

struct LibraryContext {
    OSSL_LIB_CTX* ctx = nullptr;
    LibraryContext() {
        ctx = OSSL_LIB_CTX_new();
        if (!ctx) return;
        OSSL_PROVIDER_load(ctx, "default");
        OSSL_PROVIDER_load(ctx, "legacy");  // absent legacy provider: the old ciphers answer none
    }
};

OSSL_LIB_CTX* libraryContext() {
    static LibraryContext context;  // providers stay loaded for the process's life
    return context.ctx;
}

struct CipherDeleter {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX* k) const { EVP_PKEY_CTX_free(k); }
    void operator()(OSSL_DECODER_CTX* d) const { OSSL_DECODER_CTX_free(d); }
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(BIGNUM* b) const { BN_free(b); }
};
template <class T>
using Owned = std::unique_ptr<T, CipherDeleter>;

const ValueData* dataOption(const ValueDict& options, const char* key) {
    auto it = options.find(key);
    return it == options.end() ? nullptr : it->second.dataIf();
}

// The OpenSSL name of a cipher and mode, or empty when there is none.
std::string cipherName(int cipher, int mode, const ValueDict& options) {
    const char* suffix = nullptr;
    switch (mode) {
        case HVCipherModeDefault:
        case HVCipherModeCBC: suffix = "-CBC"; break;
        case HVCipherModeECB: suffix = "-ECB"; break;
        case HVCipherModeCFB: suffix = "-CFB"; break;
        case HVCipherModeOFB: suffix = "-OFB"; break;
        default: break;
    }
    switch (cipher) {
        case HVCipherNone: return "NULL";
        case HVCipherRC4: return "RC4";
        case HVCipherDESX: return mode == HVCipherModeDefault || mode == HVCipherModeCBC ? "DESX-CBC" : "";
        default: break;
    }
    if (!suffix) return "";
    std::string s = suffix;
    switch (cipher) {
        case HVCipherDES: return "DES" + s;
        case HVCipherTripleDES: {
            auto it = options.find(HV3DESKeyCountKey);
            bool twoKey = it != options.end() && it->second.isNumber() && it->second.int64Value() == 2;
            std::string base = twoKey ? "DES-EDE" : "DES-EDE3";
            return mode == HVCipherModeECB ? base : base + s;  // the ECB forms carry no suffix
        }
        case HVCipherRC2: return "RC2" + s;
        case HVCipherBlowfish: return "BF" + s;
        case HVCipherCAST5: return "CAST5" + s;
        case HVCipherRC5: return "RC5" + s;
        default: return "";
    }
}

std::optional<ValueData> symmetric(const ValueData& data, int cipher, int mode, const ValueDict& options,
                                   bool encrypt) {
    std::string name = cipherName(cipher, mode, options);
    if (name.empty()) return std::nullopt;
    Owned<EVP_CIPHER> algorithm(EVP_CIPHER_fetch(libraryContext(), name.c_str(), nullptr));
    if (!algorithm) return std::nullopt;
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), algorithm.get(), nullptr, nullptr, encrypt, nullptr) != 1)
        return std::nullopt;

    const ValueData* key = dataOption(options, HVCipherKeyKey);
    const ValueData* iv = dataOption(options, HVCipherInitializationVectorKey);
    int keyLength = EVP_CIPHER_CTX_get_key_length(ctx.get());
    if (keyLength > 0) {
        if (!key || key->empty()) return std::nullopt;
        if (int(key->size()) != keyLength) {
            bool variable = (EVP_CIPHER_get_flags(algorithm.get()) & EVP_CIPH_VARIABLE_LENGTH) != 0;
            if (!variable || EVP_CIPHER_CTX_set_key_length(ctx.get(), int(key->size())) != 1)
                return std::nullopt;
        }
    }
    int ivLength = EVP_CIPHER_CTX_get_iv_length(ctx.get());
    ValueData zeroIV(size_t(ivLength > 0 ? ivLength : 0), 0);
    if (iv && ivLength > 0 && int(iv->size()) != ivLength) return std::nullopt;
    const uint8_t* ivBytes = ivLength > 0 ? (iv ? iv->data() : zeroIV.data()) : nullptr;
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, key && keyLength > 0 ? key->data() : nullptr, ivBytes, encrypt,
                           nullptr) != 1)
        return std::nullopt;
    if (data.size() > size_t(INT32_MAX) - 64) return std::nullopt;

    int block = EVP_CIPHER_CTX_get_block_size(ctx.get());
    ValueData out(data.size() + size_t(block > 0 ? block : 1));
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), int(data.size())) != 1) return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return std::nullopt;
    out.resize(size_t(n) + size_t(tail));
    return out;
}

bool publicMode(const ValueDict& options) {
    auto it = options.find(HVRSAModeKey);
    const std::string* mode = it == options.end() ? nullptr : it->second.stringIf();
    return mode && *mode == HVRSAModePublic;
}

Owned<EVP_PKEY> pemKey(const ValueDict& options, bool publicKey) {
    auto it = options.find(HVRSAPEMKeyKey);
    if (it == options.end()) return nullptr;
    std::string pem;
    if (const std::string* s = it->second.stringIf()) pem = *s;
    else if (const ValueData* d = it->second.dataIf()) pem.assign(d->begin(), d->end());
    else return nullptr;
    EVP_PKEY* key = nullptr;
    // The decoder takes SubjectPublicKeyInfo as well as PKCS #1 structures.
    int selection = publicKey ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR;
    Owned<OSSL_DECODER_CTX> dctx(
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", selection, libraryContext(), nullptr));
    if (!dctx) return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pem.data());
    size_t left = pem.size();
    if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Owned<EVP_PKEY>(key);
}

Owned<EVP_PKEY> binaryPublicKey(const ValueDict& options) {
    const ValueData* blob = dataOption(options, HVRSABinaryPublicKeyKey);
    if (!blob || blob->size() < 2) return nullptr;
    Owned<BIGNUM> e(BN_bin2bn(blob->data(), 1, nullptr));
    Owned<BIGNUM> n(BN_bin2bn(blob->data() + 1, int(blob->size() - 1), nullptr));
    Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!e || !n || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(libraryContext(), "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Owned<EVP_PKEY>(key);
}

std::optional<ValueData> rsa(const ValueData& data, const ValueDict& options, bool encrypt) {
    bool pub = publicMode(options);
    Owned<EVP_PKEY> key = pemKey(options, pub);
    if (!key && pub) key = binaryPublicKey(options);
    if (!key) return std::nullopt;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(libraryContext(), key.get(), nullptr));
    if (!ctx) return std::nullopt;
    size_t keySize = size_t(EVP_PKEY_get_size(key.get()));
    if (keySize == 0) return std::nullopt;
    // Public encryption and private decryption are the encryption pair; the
    // private "encryption" is a raw PKCS #1 signature, undone by recovering it
    // with the public key.
    int ok = 0;
    if (encrypt && pub) ok = EVP_PKEY_encrypt_init(ctx.get());
    else if (encrypt) ok = EVP_PKEY_sign_init(ctx.get());
    else if (pub) ok = EVP_PKEY_verify_recover_init(ctx.get());
    else ok = EVP_PKEY_decrypt_init(ctx.get());
    if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return std::nullopt;
    if (encrypt ? data.size() > keySize - 11 || keySize < 11 : data.size() != keySize) return std::nullopt;

    ValueData out(keySize);
    size_t outLength = out.size();
    if (encrypt && pub) ok = EVP_PKEY_encrypt(ctx.get(), out.data(), &outLength, data.data(), data.size());
    else if (encrypt) ok = EVP_PKEY_sign(ctx.get(), out.data(), &outLength, data.data(), data.size());
    else if (pub) ok = EVP_PKEY_verify_recover(ctx.get(), out.data(), &outLength, data.data(), data.size());
    else ok = EVP_PKEY_decrypt(ctx.get(), out.data(), &outLength, data.data(), data.size());
    if (ok != 1 || outLength > out.size()) return std::nullopt;
    out.resize(outLength);
    return out;
}

}  // namespace

std::optional<ValueData> HVCrypto::dataEncryptedWithCipher(const ValueData& data, int cipher, int mode,
                                                           const ValueDict& options) {
    if (cipher == HVCipherRSA) return rsa(data, options, true);
    return symmetric(data, cipher, mode, options, true);
}

std::optional<ValueData> HVCrypto::dataDecryptedWithCipher(const ValueData& data, int cipher, int mode,
                                                           const ValueDict& options) {
    if (cipher == HVCipherRSA) return rsa(data, options, false);
    return symmetric(data, cipher, mode, options, false);
}
