#include <gtest/gtest.h>

#include <random>

#include "update/HVCrypto.h"
#include "update/TestSupport.h"

using namespace update_test;

namespace {

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& c : b) c = uint8_t(rng());
    return b;
}

TEST(HVCryptoBase64, AgreesWithCoreutilsBothAlphabets) {
    if (!(haveTool("base64") && haveTool("basenc"))) GTEST_SKIP() << "base64/basenc (coreutils) are needed as judges";
    TempDir dir;
    std::mt19937 rng(1234);
    for (size_t n : {0, 1, 2, 3, 4, 5, 31, 32, 53, 54, 55, 100, 1000}) {
        std::vector<uint8_t> data = randomBytes(rng, n);
        std::string in = dir.file("in.bin");
        writeFile(in, data);
        auto standard = run("base64 -w 72 " + in);
        auto urlSafe = run("basenc --base64url -w 72 " + in);
        ASSERT_TRUE(standard && urlSafe);
        std::string nl = n ? "\n" : "";
        EXPECT_EQ(HVCrypto::base64(data) + nl, *standard) << n;
        EXPECT_EQ(HVCrypto::urlSafeBase64(data) + nl, *urlSafe) << n;
        // The tool decodes our text, and we decode the tool's (line breaks included).
        writeFile(dir.file("ours.txt"), HVCrypto::base64(data));
        auto decoded = run("base64 -d " + dir.file("ours.txt") + " | od -An -v -tx1 | tr -d ' \\n'");
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, hex(data)) << n;
        EXPECT_EQ(HVCrypto::dataWithBase64(*standard), data) << n;
        EXPECT_EQ(HVCrypto::dataWithBase64(*urlSafe), data) << n;
    }
}

TEST(HVCryptoBase64, EncodingAndLenientDecodingRules) {
    EXPECT_EQ(HVCrypto::base64(bytes("")), "");
    EXPECT_EQ(HVCrypto::base64(bytes("f")), "Zg==");
    EXPECT_EQ(HVCrypto::base64(bytes("fo")), "Zm8=");
    EXPECT_EQ(HVCrypto::base64(bytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(HVCrypto::urlSafeBase64({0xfb, 0xff}), "-_8=");
    EXPECT_EQ(HVCrypto::base64({0xfb, 0xff}), "+/8=");
    EXPECT_EQ(HVCrypto::base64(std::vector<uint8_t>(32, 0)).size(), 44u);  // one line
    EXPECT_EQ(HVCrypto::base64WithMaximumWidth(bytes("foobar"), 3), "\nZm9v\nYmFy");
    EXPECT_EQ(HVCrypto::base64WithMaximumWidth(bytes("foobar"), 0), "\nZm9v\nYmFy");
    EXPECT_EQ(HVCrypto::base64WithMaximumWidth(bytes("foobarbaz"), 8), "Zm9vYmFy\nYmF6");
    EXPECT_EQ(HVCrypto::dataWithBase64("Zm9v\r\nYm Fy"), bytes("foobar"));
    EXPECT_EQ(HVCrypto::dataWithBase64("Zm8"), bytes("fo"));
    EXPECT_EQ(HVCrypto::dataWithBase64("Zg"), bytes("f"));
    EXPECT_EQ(HVCrypto::dataWithBase64("Zm9vY"), bytes("foo"));  // a single trailing character is dropped
    EXPECT_EQ(HVCrypto::dataWithBase64("-_8="), (std::vector<uint8_t>{0xfb, 0xff}));
    EXPECT_EQ(HVCrypto::dataWithBase64("!!!\xc3\xa9"), std::vector<uint8_t>{});
}

struct CipherRow {
    int cipher, mode;
    const char* openssl;  // name for `openssl enc`
    size_t keyLength, ivLength;
    int keyCount = 0;  // HV3DESKeyCountKey, 0 for none
};

TEST(HVCryptoCiphers, AgreeWithOpensslEnc) {
    if (!haveTool("openssl")) GTEST_SKIP() << "openssl is needed as the judge";
    const CipherRow rows[] = {
        {HVCipherDES, HVCipherModeDefault, "des-cbc", 8, 8},
        {HVCipherDES, HVCipherModeCBC, "des-cbc", 8, 8},
        {HVCipherDES, HVCipherModeECB, "des-ecb", 8, 0},
        {HVCipherDES, HVCipherModeCFB, "des-cfb", 8, 8},
        {HVCipherDES, HVCipherModeOFB, "des-ofb", 8, 8},
        {HVCipherTripleDES, HVCipherModeCBC, "des-ede3-cbc", 24, 8},
        {HVCipherTripleDES, HVCipherModeECB, "des-ede3", 24, 0},
        {HVCipherTripleDES, HVCipherModeCFB, "des-ede3-cfb", 24, 8},
        {HVCipherTripleDES, HVCipherModeOFB, "des-ede3-ofb", 24, 8},
        {HVCipherTripleDES, HVCipherModeCBC, "des-ede3-cbc", 24, 8, 3},
        {HVCipherTripleDES, HVCipherModeCBC, "des-ede-cbc", 16, 8, 2},
        {HVCipherTripleDES, HVCipherModeECB, "des-ede", 16, 0, 2},
        {HVCipherTripleDES, HVCipherModeOFB, "des-ede-ofb", 16, 8, 2},
        {HVCipherDESX, HVCipherModeCBC, "desx", 24, 8},
        {HVCipherRC4, HVCipherModeECB, "rc4", 16, 0},
        {HVCipherRC2, HVCipherModeCBC, "rc2-cbc", 16, 8},
        {HVCipherRC2, HVCipherModeECB, "rc2-ecb", 16, 0},
        {HVCipherRC2, HVCipherModeCFB, "rc2-cfb", 16, 8},
        {HVCipherRC2, HVCipherModeOFB, "rc2-ofb", 16, 8},
        {HVCipherBlowfish, HVCipherModeCBC, "bf-cbc", 16, 8},
        {HVCipherBlowfish, HVCipherModeECB, "bf-ecb", 16, 0},
        {HVCipherBlowfish, HVCipherModeCFB, "bf-cfb", 16, 8},
        {HVCipherBlowfish, HVCipherModeOFB, "bf-ofb", 16, 8},
        {HVCipherCAST5, HVCipherModeCBC, "cast5-cbc", 16, 8},
        {HVCipherCAST5, HVCipherModeECB, "cast5-ecb", 16, 0},
        {HVCipherCAST5, HVCipherModeCFB, "cast5-cfb", 16, 8},
        {HVCipherCAST5, HVCipherModeOFB, "cast5-ofb", 16, 8},
        {HVCipherRC5, HVCipherModeCBC, "rc5-cbc", 16, 8},
    };
    TempDir dir;
    std::mt19937 rng(99);
    size_t judgedRows = 0;
    for (const auto& row : rows) {
        for (size_t n : {0, 5, 8, 37}) {
            std::vector<uint8_t> plain = randomBytes(rng, n), key = randomBytes(rng, row.keyLength),
                                 iv = randomBytes(rng, row.ivLength);
            writeFile(dir.file("plain"), plain);
            std::string cmd = std::string("openssl enc -e -provider legacy -provider default -") + row.openssl +
                              " -K " + hex(key) + (row.ivLength ? " -iv " + hex(iv) : "") + " -in " +
                              dir.file("plain") + " -out " + dir.file("sealed") + " 2>/dev/null";
            std::optional<std::string> judged;
            if (run(cmd)) judged = hex(readFile(dir.file("sealed")));
            ValueDict options{{HVCipherKeyKey, Value(key)}};
            if (row.ivLength) options[HVCipherInitializationVectorKey] = Value(iv);
            if (row.keyCount) options[HV3DESKeyCountKey] = Value(row.keyCount);
            auto ours = HVCrypto::dataEncryptedWithCipher(plain, row.cipher, row.mode, options);
            if (!judged) {
                // The system's library lacks this cipher: so do we (RC5 on Debian).
                EXPECT_FALSE(ours) << row.openssl;
                continue;
            }
            ASSERT_TRUE(ours) << row.openssl << " " << n;
            ++judgedRows;
            EXPECT_EQ(hex(*ours), *judged) << row.openssl << " " << n;
            auto back = HVCrypto::dataDecryptedWithCipher(*ours, row.cipher, row.mode, options);
            ASSERT_TRUE(back) << row.openssl;
            EXPECT_EQ(*back, plain) << row.openssl;
        }
    }
    // Every row but RC5 reached the judge (the legacy provider is present).
    EXPECT_EQ(judgedRows, (std::size(rows) - 1) * 4);
}

TEST(HVCryptoCiphers, RefusesBadRequests) {
    std::vector<uint8_t> plain = bytes("some plain text"), key8(8, 1), iv8(8, 2);
    ValueDict des{{HVCipherKeyKey, Value(key8)}, {HVCipherInitializationVectorKey, Value(iv8)}};
    EXPECT_FALSE(HVCrypto::dataEncryptedWithCipher(plain, 10, 0, des));
    EXPECT_FALSE(HVCrypto::dataEncryptedWithCipher(plain, -1, 0, des));
    EXPECT_FALSE(HVCrypto::dataEncryptedWithCipher(plain, HVCipherDES, 5, des));
    EXPECT_FALSE(HVCrypto::dataEncryptedWithCipher(plain, HVCipherDESX, HVCipherModeECB, des));
    EXPECT_FALSE(HVCrypto::dataEncryptedWithCipher(plain, HVCipherDES, 0, {}));  // no key
    ValueDict shortKey{{HVCipherKeyKey, Value(std::vector<uint8_t>(7, 1))}};
    EXPECT_FALSE(HVCrypto::dataEncryptedWithCipher(plain, HVCipherDES, HVCipherModeECB, shortKey));
    ValueDict badIV{{HVCipherKeyKey, Value(key8)}, {HVCipherInitializationVectorKey, Value(std::vector<uint8_t>(3))}};
    EXPECT_FALSE(HVCrypto::dataEncryptedWithCipher(plain, HVCipherDES, HVCipherModeCBC, badIV));
    // A ciphertext of the wrong length or padding does not decrypt.
    auto sealed = HVCrypto::dataEncryptedWithCipher(plain, HVCipherDES, HVCipherModeCBC, des);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 16u);
    std::vector<uint8_t> cut(sealed->begin(), sealed->end() - 1);
    EXPECT_FALSE(HVCrypto::dataDecryptedWithCipher(cut, HVCipherDES, HVCipherModeCBC, des));
    // The null cipher passes bytes through.
    EXPECT_EQ(HVCrypto::dataEncryptedWithCipher(plain, HVCipherNone, 0, {}), plain);
    EXPECT_FALSE(HVCrypto::dataEncryptedWithCipher(plain, HVCipherRSA, 0, {}));  // no key
}

TEST(HVCryptoRSA, AgreesWithOpensslPkeyutl) {
    if (!haveTool("openssl")) GTEST_SKIP() << "openssl is needed as the judge";
    TempDir dir;
    std::string k = dir.file("key.pem");
    ASSERT_TRUE(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 -out " +
                    k + " 2>/dev/null"));
    ASSERT_TRUE(run("openssl pkey -in " + k + " -pubout -out " + dir.file("spki.pem")));
    ASSERT_TRUE(run("openssl rsa -in " + k + " -RSAPublicKey_out -out " + dir.file("pkcs1.pem") + " 2>/dev/null"));
    auto modulus = run("openssl rsa -in " + k + " -noout -modulus");
    ASSERT_TRUE(modulus && modulus->rfind("Modulus=", 0) == 0);
    std::vector<uint8_t> binaryKey{3};
    for (size_t i = 8; i + 1 < modulus->size(); i += 2)
        binaryKey.push_back(uint8_t(std::stoi(modulus->substr(i, 2), nullptr, 16)));
    auto text = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };
    std::string privatePEM = text(readFile(k));
    ValueDict privateKey{{HVRSAModeKey, HVRSAModePrivate}, {HVRSAPEMKeyKey, privatePEM}};
    std::vector<ValueDict> publicKeys = {
        {{HVRSAModeKey, HVRSAModePublic}, {HVRSAPEMKeyKey, text(readFile(dir.file("spki.pem")))}},
        {{HVRSAModeKey, HVRSAModePublic}, {HVRSAPEMKeyKey, Value(readFile(dir.file("pkcs1.pem")))}},
        {{HVRSAModeKey, HVRSAModePublic}, {HVRSABinaryPublicKeyKey, Value(binaryKey)}},
    };
    std::vector<uint8_t> message = bytes("the archive digest goes here");
    writeFile(dir.file("msg"), message);

    // Private-key "encryption" is the raw PKCS #1 type 1 block that pkeyutl -sign makes.
    auto signedByUs = HVCrypto::dataEncryptedWithCipher(message, HVCipherRSA, 0, privateKey);
    auto signedByTool = run("openssl pkeyutl -sign -inkey " + k + " -in " + dir.file("msg") +
                            " | od -An -v -tx1 | tr -d ' \\n'");
    ASSERT_TRUE(signedByUs && signedByTool);
    EXPECT_EQ(signedByUs->size(), 128u);
    EXPECT_EQ(hex(*signedByUs), *signedByTool);

    for (const auto& pub : publicKeys) {
        // Public decryption undoes the private encryption.
        EXPECT_EQ(HVCrypto::dataDecryptedWithCipher(*signedByUs, HVCipherRSA, 0, pub), message);
        // Our public encryption is random; the tool decrypts it with the private key.
        auto sealed = HVCrypto::dataEncryptedWithCipher(message, HVCipherRSA, 0, pub);
        ASSERT_TRUE(sealed);
        writeFile(dir.file("sealed"), *sealed);
        auto opened = run("openssl pkeyutl -decrypt -inkey " + k + " -in " + dir.file("sealed"));
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, text(message));
        // At most the key size minus 11 bytes go in; one key-sized block comes out of decryption.
        EXPECT_TRUE(HVCrypto::dataEncryptedWithCipher(std::vector<uint8_t>(117, 7), HVCipherRSA, 0, pub));
        EXPECT_FALSE(HVCrypto::dataEncryptedWithCipher(std::vector<uint8_t>(118, 7), HVCipherRSA, 0, pub));
        EXPECT_FALSE(HVCrypto::dataDecryptedWithCipher(message, HVCipherRSA, 0, pub));
    }
    // The tool's public encryption opens with our private decryption.
    ASSERT_TRUE(run("openssl pkeyutl -encrypt -pubin -inkey " + dir.file("spki.pem") + " -in " + dir.file("msg") +
                    " -out " + dir.file("byTool")));
    EXPECT_EQ(HVCrypto::dataDecryptedWithCipher(readFile(dir.file("byTool")), HVCipherRSA, 0, privateKey), message);
    // A public key cannot serve as the private one, nor garbage as a key.
    ValueDict wrong{{HVRSAModeKey, HVRSAModePrivate}, {HVRSAPEMKeyKey, text(readFile(dir.file("spki.pem")))}};
    EXPECT_FALSE(HVCrypto::dataEncryptedWithCipher(message, HVCipherRSA, 0, wrong));
    ValueDict garbage{{HVRSAModeKey, HVRSAModePublic}, {HVRSAPEMKeyKey, "-----BEGIN PUBLIC KEY-----\nAAAA\n"}};
    EXPECT_FALSE(HVCrypto::dataEncryptedWithCipher(message, HVCipherRSA, 0, garbage));
}

}  // namespace
