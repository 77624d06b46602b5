// Byte encodings and cipher helpers of the update framework: Base64 text in
// both alphabets, the library's symmetric ciphers and RSA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"

// Cipher choices (first argument of the cipher helpers).
enum HVCipherChoice {
    HVCipherNone = 0,
    HVCipherDES = 1,
    HVCipherTripleDES = 2,
    HVCipherDESX = 3,
    HVCipherRC4 = 4,
    HVCipherRC2 = 5,
    HVCipherBlowfish = 6,
    HVCipherCAST5 = 7,
    HVCipherRC5 = 8,  // RC5-32/12/16; absent from Debian's OpenSSL, so it answers none
    HVCipherRSA = 9,
};

// Cipher modes (second argument); RC4 and the null cipher ignore it, DESX is CBC only.
enum HVCipherModeChoice {
    HVCipherModeDefault = 0,  // CBC
    HVCipherModeCBC = 1,
    HVCipherModeECB = 2,
    HVCipherModeCFB = 3,  // 64-bit feedback
    HVCipherModeOFB = 4,
};

// Option keys; each value is its own name without the trailing "Key".
extern const char* const HVCipherKeyKey;                   // data
extern const char* const HVCipherInitializationVectorKey;  // data
extern const char* const HV3DESKeyCountKey;                // number; 2 selects two-key triple DES
extern const char* const HVRSAModeKey;                     // HVRSAModePublic or HVRSAModePrivate
extern const char* const HVRSAModePublic;
extern const char* const HVRSAModePrivate;
extern const char* const HVRSAPEMKeyKey;           // PEM text, as a string or data
extern const char* const HVRSABinaryPublicKeyKey;  // data: exponent byte, then the modulus

struct HVCrypto {
    // Decodes Base64 in either alphabet; characters outside them (padding,
    // blanks, line breaks) are skipped. Never fails; the result may be empty.
    static ValueData dataWithBase64(std::string_view text);

    // Lines of at most 72 characters, no newline at the end.
    static std::string base64(const ValueData& data);
    static std::string urlSafeBase64(const ValueData& data);
    static std::string base64WithMaximumWidth(const ValueData& data, size_t width);
    static std::string urlSafeBase64WithMaximumWidth(const ValueData& data, size_t width);
    static std::string encodeData(const uint8_t* bytes, size_t count, bool urlSafe, size_t width);

    // Symmetric ciphers with PKCS padding, or RSA with PKCS #1 v1.5 padding.
    // None on any failure: unknown cipher or mode, a key or IV of the wrong
    // length, a library error, or a cipher this system's library lacks.
    static std::optional<ValueData> dataEncryptedWithCipher(const ValueData& data, int cipher, int mode,
                                                            const ValueDict& options);
    static std::optional<ValueData> dataDecryptedWithCipher(const ValueData& data, int cipher, int mode,
                                                            const ValueDict& options);
};
